// A skill update killed at any moment (SIGKILL to the process group of a child running the real
// upload) leaves, after the next start's sweep, the old version or the new one whole under the
// skill's folder name, and nothing of the swap besides.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <string>
#include <vector>

#include "../support/time_scale.hpp"
#include "common/crypto.hpp"
#include "skills/cache.hpp"
#include "skills/transfers.hpp"
#include "support.hpp"
#include "zip_builder.hpp"

namespace {

using namespace skills_test;
using boost::json::object;

constexpr int kOldFiles = 2000;

std::string version(const std::string& name, int files) {
  std::vector<ZipEntry> entries{ZipEntry::file("SKILL.md", "# " + name + "\n")};
  for (int i = 0; i < files; ++i) {
    entries.push_back(ZipEntry::file("d/f" + std::to_string(i), name + std::to_string(i)));
  }
  return zip(entries);
}

object request(const std::string& action, const std::string& zip_fid) {
  return object{{"action", action},
                {"directory_name", "Report"},
                {"skill_id", "skill-1"},
                {"transfer", "4f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1"},
                {"zip_fid", zip_fid}};
}

// Registers, probes and sends `bytes` as the one and last chunk of version `zip_fid`. With
// `started`, writes a byte to it once the probe is done.
common::Result<skills::StepAnswer> upload(const skills::Dependencies& app,
                                          const std::string& zip_fid, const std::string& bytes,
                                          int started = -1) {
  const std::string owner = "connection-1";
  auto alive = std::make_shared<std::atomic<bool>>(true);
  const auto probe = skills::read_step(request("probe", zip_fid));
  if (auto registered = skills::register_transfer(owner, probe); !registered)
    return common::fail(registered.error());
  const auto cancelled = skills::transfer_flag(owner, probe);
  if (auto probed = skills::prepare(app, owner, probe, alive, cancelled, nullptr); !probed)
    return probed;
  if (started >= 0) (void)!::write(started, "s", 1);
  auto last = request("chunk", zip_fid);
  last["offset"] = 0;
  last["data"] = common::base64_encode(bytes);
  last["final"] = true;
  return skills::prepare(app, owner, skills::read_step(last), alive, cancelled, nullptr);
}

// Reads what inotify has queued; how many events it held.
int drain(int watch) {
  alignas(inotify_event) char buffer[65536];
  int events = 0;
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return events;
    for (ssize_t at = 0; at < n; ++events) {
      at += static_cast<ssize_t>(sizeof(inotify_event) +
                                 reinterpret_cast<const inotify_event*>(buffer + at)->len);
    }
  }
}

// Runs the update from `old_bytes` to `new_bytes` in a child of its own process group and kills
// the group once `events` changes were seen in the skills directory and the old version's
// folders (0: as soon as the update begins), or once the child is done.
void update_and_kill(const skills::Dependencies& app, const fs::path& skills_dir,
                     const std::string& new_bytes, int events) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  constexpr std::uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  for (const fs::path& folder : {skills_dir, skills_dir / "Report", skills_dir / "Report/package",
                                 skills_dir / "Report/package/d"}) {
    ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), kChanges), 0);
  }
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setpgid(0, 0);
    auto done = upload(app, "v2", new_bytes, started[1]);
    ::_exit(done ? 0 : 1);
  }
  ::setpgid(child, child);
  ::close(started[1]);
  char byte = 0;
  ASSERT_EQ(::read(started[0], &byte, 1), 1);
  (void)drain(watch);
  const auto deadline =
      std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(60));
  for (int seen = 0; seen < events && std::chrono::steady_clock::now() < deadline;) {
    pollfd fds[2] = {{watch, POLLIN, 0}, {started[0], POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0) continue;
    seen += drain(watch);
    // The child has ended (its end of the pipe closed): nothing more to wait for.
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) break;
  }
  ::killpg(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(started[0]);
  ::close(watch);
}

TEST(UpdateKilled, KeepsTheOldOrTheNewVersionWhole) {
  const std::string old_bytes = version("v1", kOldFiles);
  const std::string new_bytes = version("v2", 40);
  // The trees the two versions unpack to.
  std::set<std::string> trees[2];
  {
    TempDir dir;
    const auto skills_dir = dir / "skills";
    const skills::Dependencies app{
        .skills_directory = [skills_dir]() -> common::Result<fs::path> { return skills_dir; }};
    ASSERT_TRUE(upload(app, "v1", old_bytes));
    trees[0] = tree(skills_dir / "Report");
    ASSERT_TRUE(upload(app, "v2", new_bytes));
    trees[1] = tree(skills_dir / "Report");
  }
  // Kills from the start of the update to the last of the old version's files.
  const std::vector<int> kill_after = {0,   1,   2,   3,   4,    6,    8,    12,
                                       16,  24,  32,  48,  64,   96,   128,  192,
                                       256, 384, 512, 768, 1024, 1300, 1600, 2100};
  int kept[2] = {0, 0};
  for (const int events : kill_after) {
    SCOPED_TRACE("killed after " + std::to_string(events) + " changes");
    TempDir dir;
    const auto skills_dir = dir / "skills";
    const skills::Dependencies app{
        .skills_directory = [skills_dir]() -> common::Result<fs::path> { return skills_dir; }};
    ASSERT_TRUE(upload(app, "v1", old_bytes));
    update_and_kill(app, skills_dir, new_bytes, events);

    skills::sweep_leftovers(app);
    const auto zip_fid = read_file(skills_dir / "Report/zip_fid");
    ASSERT_TRUE(zip_fid == "v1" || zip_fid == "v2") << "the skill's folder is gone";
    const int which = zip_fid == "v1" ? 0 : 1;
    ++kept[which];
    EXPECT_EQ(tree(skills_dir / "Report"), trees[which]);
    auto skill = skills::ready(skills_dir / "Report", true);
    ASSERT_TRUE(skill) << skill.error();
    EXPECT_EQ(*skill->instructions, "# " + zip_fid + "\n");
    EXPECT_EQ(read_file(skills_dir / "Report/package/d/f7"), zip_fid + "7");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(skills_dir))
      names.insert(entry.path().filename());
    EXPECT_EQ(names, std::set<std::string>{"Report"}) << "left besides the skill";
  }
  testing::Test::RecordProperty("kept_old", kept[0]);
  testing::Test::RecordProperty("kept_new", kept[1]);
}

}  // namespace
