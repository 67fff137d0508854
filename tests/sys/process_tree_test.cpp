// Process trees through /proc, and their termination, with real child processes.
#include "sys/process_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "../host_environment/fixtures.hpp"

extern char** environ;

namespace {

namespace tree = sys::process_tree;
using env_test::TempDir;

TEST(ProcessTree, DescendantsDepthFirst) {
  using tree::Entry;
  const std::vector<Entry> snapshot = {{10, 1, 10, 10, 5},  {11, 10, 10, 10, 6},
                                       {12, 11, 10, 10, 7}, {13, 10, 13, 10, 7},
                                       {14, 1, 10, 10, 8},  {15, 14, 15, 15, 9}};
  std::vector<pid_t> out;
  tree::descendants(snapshot, 10, out);
  EXPECT_EQ(out, (std::vector<pid_t>{12, 11, 13}));
  // Members: descendants, then the orphaned session member 14 after its own child.
  EXPECT_EQ(tree::members(snapshot, 10, tree::Anchor()), (std::vector<pid_t>{12, 11, 13, 15, 14}));
}

TEST(ProcessTree, SnapshotSeesThisProcess) {
  const auto snapshot = tree::snapshot();
  const auto self = std::find_if(snapshot.begin(), snapshot.end(),
                                 [](const tree::Entry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(self, snapshot.end());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->pgrp, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_GT(self->start, 0u);
}

TEST(ProcessTree, AnchorsMatchTheirOwnFileOnly) {
  int first[2];
  int second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const auto anchor = tree::Anchor::pipe(first[0]);
  ASSERT_TRUE(anchor);
  struct stat st {};
  ASSERT_EQ(::fstat(first[1], &st), 0);
  EXPECT_TRUE(anchor.matches(st));  // the other end of the same pipe
  ASSERT_EQ(::fstat(second[0], &st), 0);
  EXPECT_FALSE(anchor.matches(st));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(tree::Anchor::pipe(null_fd));
  ::close(null_fd);
  EXPECT_FALSE(tree::Anchor::terminal(0));
  EXPECT_FALSE(tree::Anchor());
  for (const int fd : {first[0], first[1], second[0], second[1]}) ::close(fd);
}

// A shell leading its own session, with standard output on a pipe of this process.
class Leader {
 public:
  explicit Leader(const std::string& script) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const int rc =
        ::posix_spawn(&pid_, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("spawn");
  }
  ~Leader() {
    tree::kill_tree(pid_, anchor());
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(read_);
  }
  pid_t pid() const { return pid_; }
  tree::Anchor anchor() const { return tree::Anchor::pipe(read_); }
  // Reads the leader's output until it holds `word`; false at its end.
  bool says(const std::string& word) {
    std::string seen;
    char buffer[256];
    while (seen.find(word) == std::string::npos) {
      const ssize_t n = ::read(read_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
};

// A shell line that starts `command` as a daemon: a subshell starts it in a session of its
// own and exits at once (double fork and setsid), so it is neither a descendant of the
// leader nor in its session or group. Its pid goes to `pid_file`.
std::string daemon_line(const std::filesystem::path& pid_file, const std::string& command) {
  const std::string file = pid_file.string();
  return "(setsid sh -c 'echo $$ > \"" + file + ".tmp\"; mv \"" + file + ".tmp\" \"" + file +
         "\"; exec " + command + "' &)";
}

// What SIGHUP would do to a program, by its disposition and by the masks of its threads.
TEST(ProcessTree, SignalEffectFollowsDispositionAndEveryThreadsMask) {
  struct Case {
    const char* name;
    const char* setup;  // Python statements
    tree::SignalEffect effect;
  };
  const Case cases[] = {
      {"default", "pass", tree::SignalEffect::ends},
      {"ignored", "signal.signal(signal.SIGHUP, signal.SIG_IGN)", tree::SignalEffect::none},
      {"handled", "signal.signal(signal.SIGHUP, lambda *a: None)", tree::SignalEffect::handled},
      {"handled while blocked",
       "signal.signal(signal.SIGHUP, lambda *a: None); signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})",
       tree::SignalEffect::handled},
      {"blocked", "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})", tree::SignalEffect::none},
      {"blocked by one thread of two",
       "threading.Thread(target=time.sleep, args=(300,), daemon=True).start(); "
       "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})",
       tree::SignalEffect::ends},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leader leader(std::string("exec /usr/bin/python3 -c \"import signal, threading, time; ") + c.setup +
                  "; print('ready', flush=True); time.sleep(300)\"");
    ASSERT_TRUE(leader.says("ready"));
    EXPECT_EQ(tree::signal_effect(leader.pid(), SIGHUP), c.effect);
  }
  EXPECT_EQ(tree::signal_effect(0, SIGHUP), tree::SignalEffect::none);
}

TEST(ProcessTree, DaemonisedGrandchildIsFoundAndKilled) {
  TempDir dir;
  Leader leader(daemon_line(dir / "daemon", "sleep 300") + "; exec sleep 300");
  // A daemon of another tree, started later, on a pipe of its own: not a member.
  Leader bystander(daemon_line(dir / "bystander", "sleep 300") + "; exec sleep 300");
  const pid_t daemon = env_test::read_pid(dir / "daemon");
  const pid_t other = env_test::read_pid(dir / "bystander");
  ASSERT_GT(daemon, 0);
  ASSERT_GT(other, 0);

  const auto snapshot = tree::snapshot();
  std::vector<pid_t> descendants;
  tree::descendants(snapshot, leader.pid(), descendants);
  EXPECT_EQ(std::count(descendants.begin(), descendants.end(), daemon), 0) << "not daemonised";
  EXPECT_EQ(::getsid(daemon), daemon);

  const auto members = tree::members(snapshot, leader.pid(), leader.anchor());
  EXPECT_EQ(std::count(members.begin(), members.end(), daemon), 1);
  EXPECT_EQ(std::count(members.begin(), members.end(), other), 0);
  EXPECT_EQ(std::count(members.begin(), members.end(), leader.pid()), 0);
  EXPECT_EQ(std::count(members.begin(), members.end(), bystander.pid()), 0);

  tree::kill_tree(leader.pid(), leader.anchor());
  EXPECT_TRUE(test_support::ended_within(daemon));
  EXPECT_EQ(::kill(other, 0), 0) << "a process of another tree was killed";
  EXPECT_EQ(::kill(leader.pid(), 0), 0) << "the leader itself is not signalled";
}

}  // namespace
