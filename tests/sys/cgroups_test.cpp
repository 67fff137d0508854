// Trees held in cgroups of their own, and the last net at the process's exit for orphans
// that cleared their environment, with real processes. The cgroup cases need a cgroup v2
// hierarchy this test may write (root, or a delegated cgroup of its own) and are skipped
// elsewhere.
#include "sys/cgroups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/processes.hpp"
#include "../support/temp_dir.hpp"
#include "../support/time_scale.hpp"
#include "sys/orphans.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::parent_of;
using test_support::running;
using test_support::wait_until;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid a daemon wrote to `file`, once it is there.
pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  wait_until([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

// A shell line that starts `program` with `args` as a daemon under `env -i` (when `clear`):
// a subshell starts it in a session of its own and exits at once, so it is re-parented to
// this process (the subreaper). Its pid goes to `pid_file`.
std::string daemon_line(const fs::path& pid_file, const std::string& program, bool clear) {
  const std::string file = pid_file.string();
  return std::string("(") + (clear ? "env -i " : "") + "setsid /bin/sh -c 'echo $$ > \"" + file +
         ".tmp\"; mv \"" + file + ".tmp\" \"" + file + "\"; exec " + program +
         "' 0</dev/null 1>/dev/null 2>&1 &)";
}

// Runs `script` in /bin/sh with this process's environment; with `group_entry`, the shell
// enters that group first. The shell's pid (a child of this process).
pid_t start_shell(const std::string& script, int group_entry = -1) {
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (group_entry >= 0 && ::write(group_entry, "0", 1) != 1) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::execve(argv[0], const_cast<char**>(argv), environ);
    ::_exit(127);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A cgroup of this test's own below its cgroup, removed (with everything in it killed) at
// the end; empty where cgroup v2 cannot be written here.
class Area {
 public:
  Area() {
    const auto own = sys::cgroups::own_cgroup();
    if (!own) return;
    static int next = 0;
    const fs::path path =
        *own / ("qvx-sys-" + std::to_string(::getpid()) + "-" + std::to_string(++next));
    if (::mkdir(path.c_str(), 0755) != 0) return;
    path_ = path;
  }
  ~Area() {
    if (path_.empty()) return;
    std::ofstream(path_ / "cgroup.kill") << "1";
    wait_until([&] {
      return read_file(path_ / "cgroup.events").find("populated 0") != std::string::npos;
    });
    remove(path_);
  }
  explicit operator bool() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  static void remove(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory()) remove(entry.path());
    }
    ::rmdir(dir.c_str());
  }
  fs::path path_;
};

// A group of the test's own in an area below the test's cgroup, and a folder for the pid
// files of what runs in it; skipped where cgroup v2 cannot be written here.
class CgroupGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!area) GTEST_SKIP() << "no cgroup v2 hierarchy this test may write";
    auto base = sys::cgroups::Base::open(area.path());
    ASSERT_TRUE(base) << base.error();
    auto made = sys::cgroups::Group::create(*base);
    ASSERT_TRUE(made) << made.error();
    group.emplace(std::move(*made));
  }

  Area area;
  test_support::TempDir dir;
  std::optional<sys::cgroups::Group> group;
};

TEST(Cgroups, DelegationIsTheMarkOnTheCgroup) {
  Area area;
  if (!area) GTEST_SKIP() << "no cgroup v2 hierarchy this test may write";
  EXPECT_FALSE(sys::cgroups::delegated(area.path()));
  ASSERT_EQ(::setxattr(area.path().c_str(), "user.delegate", "1", 1, 0), 0) << std::strerror(errno);
  EXPECT_TRUE(sys::cgroups::delegated(area.path()));
  ASSERT_EQ(::setxattr(area.path().c_str(), "user.delegate", "0", 1, 0), 0);
  EXPECT_FALSE(sys::cgroups::delegated(area.path()));
  EXPECT_FALSE(sys::cgroups::delegated("/nonexistent"));
}

// A root in its group starts a daemon under `env -i`, which leaves the root's session and
// parent: the group still holds it, and killing the group ends both. The group's folder goes
// once they have gone.
TEST_F(CgroupGroup, KillEndsADaemonThatClearedItsEnvironment) {
  const fs::path folder = group->path();
  EXPECT_EQ(folder.parent_path(), area.path());

  const pid_t root = start_shell(
      daemon_line(dir / "daemon", "sleep 300", true) + "; exec sleep 300", group->entry());
  const pid_t daemon = read_pid(dir / "daemon");
  ASSERT_GT(daemon, 0);
  // On its own: neither the root's child nor in its session.
  ASSERT_TRUE(wait_until([&] { return parent_of(daemon) != root; }));
  EXPECT_EQ(::getsid(daemon), daemon);
  // The daemon's own helpers (its "mv") end a moment after its pid file is there.
  const std::vector<pid_t> expected{std::min(root, daemon), std::max(root, daemon)};
  std::vector<pid_t> members;
  EXPECT_TRUE(wait_until([&] {
    members = group->members();
    std::sort(members.begin(), members.end());
    return members == expected;
  })) << testing::PrintToString(members);

  group->kill();
  EXPECT_TRUE(WIFSIGNALED(wait_for(root)));
  EXPECT_TRUE(wait_until([&] { return !running(daemon); }));
  group.reset();
  EXPECT_TRUE(wait_until([&] {
    sys::cgroups::collect();
    return !fs::exists(folder);
  }));
}

// "kill" of a terminal: everything in the group but its root ends; the root keeps running
// and may start more, the group being thawed again.
TEST_F(CgroupGroup, KillExceptSparesTheRootOnly) {
  const fs::path go = dir / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // The root waits on the pipe without a child of its own running meanwhile.
  const pid_t root =
      start_shell(daemon_line(dir / "first", "sleep 300", true) + "; sleep 300 & echo $! > '" +
                      (dir / "child").string() + "'; read line < '" + go.string() + "'; " +
                      daemon_line(dir / "second", "sleep 300", true) + "; exec sleep 300",
                  group->entry());
  const pid_t first = read_pid(dir / "first");
  const pid_t child = read_pid(dir / "child");
  ASSERT_GT(first, 0);
  ASSERT_GT(child, 0);
  const auto holds = [&](pid_t pid) {
    const auto members = group->members();
    return std::find(members.begin(), members.end(), pid) != members.end();
  };
  ASSERT_TRUE(holds(root) && holds(first) && holds(child));

  group->kill_except(root);
  EXPECT_TRUE(wait_until([&] { return !running(first) && !running(child); }));
  EXPECT_TRUE(running(root));
  EXPECT_NE(read_file(group->path() / "cgroup.events").find("frozen 0"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return group->members() == std::vector<pid_t>{root}; }));
  // Thawed: the root goes on and starts another daemon, in the group.
  std::ofstream(go) << "go\n";
  const pid_t later = read_pid(dir / "second");
  ASSERT_GT(later, 0);
  EXPECT_TRUE(wait_until([&] { return holds(later); }));

  group->kill();
  wait_for(root);
  EXPECT_TRUE(wait_until([&] { return !running(later); }));
}

TEST_F(CgroupGroup, SignalReachesEveryMember) {
  const pid_t root = start_shell(
      daemon_line(dir / "daemon", "sleep 300", true) + "; exec sleep 300", group->entry());
  const pid_t daemon = read_pid(dir / "daemon");
  ASSERT_GT(daemon, 0);
  group->signal(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(wait_for(root)));
  EXPECT_TRUE(wait_until([&] { return !running(daemon); }));
}

TEST(Cgroups, ABaseMustBeWritable) {
  EXPECT_FALSE(sys::cgroups::Base::open("/nonexistent/cgroup"));
  test_support::TempDir dir;
  // A folder that is no cgroup has no "cgroup.procs".
  EXPECT_FALSE(sys::cgroups::Base::open(dir.path()));
}

// The other half of Orphans.ExitEndsOrphansThatClearedTheirEnvironmentOnly, in a process of
// its own (this binary again): it becomes the subreaper as the application does, starts three
// daemons that are re-parented to it, writes "ready" and ends through exit(), whose handler
// is the net under test.
TEST(Orphans, ExitHelper) {
  const char* folder = std::getenv("QVX_ORPHANS_HELPER_DIR");
  if (folder == nullptr)
    GTEST_SKIP() << "run by Orphans.ExitEndsOrphansThatClearedTheirEnvironmentOnly";
  const fs::path dir(folder);
  ASSERT_TRUE(sys::orphans::become_subreaper());
  sys::orphans::end_all_at_exit();
  const fs::path helper = dir / "webkit2gtk-4.1" / "WebKitNetworkProcess";
  const std::string script = daemon_line(dir / "cleared", "sleep 300", true) + "; " +
                             daemon_line(dir / "marked", "sleep 300", false) + "; " +
                             daemon_line(dir / "helper", helper.string() + " 300", true);
  wait_for(start_shell(script));
  // Each one adopted by this process and running its program (it writes its pid before its
  // exec).
  for (const auto& [name, program] : {std::pair{"cleared", "sleep"}, std::pair{"marked", "sleep"},
                                      std::pair{"helper", "WebKitNetworkProcess"}}) {
    const pid_t pid = read_pid(dir / name);
    ASSERT_GT(pid, 0) << name;
    ASSERT_TRUE(wait_until([&, program = program] {
      std::error_code ec;
      const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      return parent_of(pid) == ::getpid() && exe.filename() == program;
    })) << name;
  }
  std::ofstream(dir / "ready") << "";
}

// At the exit, an orphan that cleared its environment ends; one that kept the host's mark (a
// program the host opened for the user) and one running a program of WebKit's stay.
TEST(Orphans, ExitEndsOrphansThatClearedTheirEnvironmentOnly) {
  test_support::TempDir dir;
  fs::create_directories(dir / "webkit2gtk-4.1");
  fs::copy_file("/bin/sleep", dir / "webkit2gtk-4.1" / "WebKitNetworkProcess");
  const std::string variable = "QVX_ORPHANS_HELPER_DIR=" + dir.path().string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=Orphans.ExitHelper", nullptr};
  const pid_t helper = ::fork();
  if (helper == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(argv[0], const_cast<char**>(argv), env.data());
    ::_exit(127);
  }
  const int status = wait_for(helper);
  ASSERT_TRUE(fs::exists(dir / "ready")) << "helper status " << status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const pid_t cleared = read_pid(dir / "cleared");
  const pid_t marked = read_pid(dir / "marked");
  const pid_t web = read_pid(dir / "helper");
  EXPECT_TRUE(wait_until([&] { return !running(cleared); }));
  EXPECT_TRUE(running(marked));
  EXPECT_TRUE(running(web));
  for (const pid_t pid : {cleared, marked, web}) {
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(Orphans, HostEntriesAreTheTokenAndTheMark) {
  EXPECT_TRUE(sys::orphans::host_entry("QVX_SESSION_TOKEN=abc"));
  EXPECT_TRUE(sys::orphans::host_entry("QVX_HOST_INSTANCE=abc"));
  EXPECT_TRUE(sys::orphans::host_entry("QVX_HOST_INSTANCE="));
  EXPECT_FALSE(sys::orphans::host_entry("QVX_HOST_INSTANCES=abc"));
  EXPECT_FALSE(sys::orphans::host_entry("QVX_SESSION_TOKEN"));
  EXPECT_FALSE(sys::orphans::host_entry("PATH=/bin"));
}

}  // namespace
