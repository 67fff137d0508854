// Whole-file writes on a real full disk (a small tmpfs) and under SIGKILL: the file holds its
// old content or its new content, never anything else, and failed work leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "contents.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "paths/directory_access.hpp"
#include "paths/files.hpp"
#include "skills/step.hpp"
#include "skills/transfers.hpp"
#include "small_disk.hpp"

namespace {

namespace fs = std::filesystem;
using full_disk::contents;
using full_disk::read_whole;
using full_disk::SmallDisk;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// On Linux, error 28 is ENOSPC. The tests search for this text inside a longer message, so a write
// that failed for another reason does not pass as a full disk.
const std::string kNoSpace = "(os error 28)";

// Writes straight into the file, replacing what it held. The stream is a temporary, so it is
// flushed and closed before the function returns.
void write_plain(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The names in `folder` other than the filler.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != ".filler") out.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted to compare equal to a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// What the runtime's file actions need in order to run on one root. The folder must exist before
// construction, because fs::canonical throws on a missing path.
class Session {
 public:
  explicit Session(fs::path root) : root_(fs::canonical(root)) {
    // The scope is registered under the same id that context() passes on, so the two strings must
    // change together.
    EXPECT_TRUE(access_.register_scope("conn:s", std::make_shared<std::atomic<bool>>(true)));
  }
  node_runtime::files::Context context() { return {root_, state_, access_, "conn:s"}; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  node_runtime::sessions::RuntimeState state_;
  paths::directory_access::DirectoryAccessState access_;
};

// One whole-file write of the runtime that needs more room than the disk has left.
struct FullDiskCase {
  const char* name;
  // The file before the write ("" when there is none).
  std::size_t old_bytes;
  // Room left on the disk for the write.
  std::size_t spare;
  // Runs the write of `file` (a name in the root).
  common::Status (*run)(Session&, const std::string& file, const std::string& old_content);
};

// Drops the value and keeps only the error, so that every case fits the one function pointer type
// of FullDiskCase::run.
common::Status status_of(const common::Result<boost::json::value>& r) {
  if (r) return {};
  return common::fail(r.error());
}

const FullDiskCase kFullDiskCases[] = {
    // 16 MiB over 8 MiB with 2 MiB left: cutting the file first would free room for 10 MiB.
    {"write_text", 8 * kMiB, 2 * kMiB,
     [](Session& s, const std::string& file, const std::string&) {
       return status_of(node_runtime::files::write_text(
           s.context(), {.path = file, .content = contents('B', 16 * kMiB)}));
     }},
    // A 3 MB file that grows by 900 KB with 256 KiB left.
    {"growing edit", 3000000, 256 * 1024,
     [](Session& s, const std::string& file, const std::string&) {
       // The 7 bytes of the head become 7 + 900000, so the file grows by 900000 bytes while only
       // 262144 are free. It cannot fit, even if written in place.
       return status_of(node_runtime::files::edit(
           s.context(), {.path = file,
                         .old_text = "state-A",
                         .new_text = "state-B" + std::string(900000, 'g')}));
     }},
    // A new 1 MiB file with 256 KiB left.
    {"new write", 0, 256 * 1024,
     [](Session& s, const std::string& file, const std::string&) {
       return status_of(
           node_runtime::files::write(s.root(), {.path = file, .bytes = contents('B', kMiB)}));
     }},
    // The same file rewritten whole (bytes) with 2 MiB left.
    {"rewrite", 8 * kMiB, 2 * kMiB,
     [](Session& s, const std::string& file, const std::string&) {
       return status_of(
           node_runtime::files::write(s.root(), {.path = file, .bytes = contents('B', 16 * kMiB)}));
     }},
};

// Each case runs the same write twice: first with the disk filled, where it must fail and change
// nothing, then with the filler removed, where it must succeed.
TEST(FullDisk, RuntimeWritesAnswerTheErrorAndKeepTheOldContent) {
  for (const auto& c : kFullDiskCases) {
    SCOPED_TRACE(c.name);
    // The size leaves room for the retry even when old and new content exist side by side: 8 MiB +
    // 16 MiB = 24 MiB, below 32 MiB.
    SmallDisk disk(32 * kMiB);
    if (!disk.available()) GTEST_SKIP() << SmallDisk::kSkipReason;
    const fs::path root = disk.path() / "project";
    fs::create_directories(root);
    Session session(root);
    const std::string old_content = c.old_bytes != 0 ? contents('A', c.old_bytes) : std::string();
    const std::string file = "notes.txt";
    if (c.old_bytes != 0) write_plain(root / file, old_content);
    // Must come after the old file is written, since the filler takes all the space that remains
    // except the spare bytes.
    ASSERT_TRUE(disk.fill_leaving(c.spare));

    const common::Status written = c.run(session, file, old_content);
    ASSERT_FALSE(written) << "the write fitted: the case proves nothing";
    EXPECT_NE(written.error().find(kNoSpace), std::string::npos) << written.error();
    if (c.old_bytes != 0) {
      const std::string now = read_whole(root / file);
      // The sizes are compared separately and the contents only as a bool, so a failure prints two
      // numbers and not megabytes of text.
      EXPECT_EQ(now.size(), old_content.size());
      EXPECT_TRUE(now == old_content) << "the old content was lost";
      EXPECT_EQ(names_in(root), std::vector<std::string>{file}) << "a temporary stayed behind";
    } else {
      EXPECT_EQ(names_in(root), std::vector<std::string>{})
          << "a new file appeared though its write failed";
    }

    // Once there is room again, the same write goes through.
    disk.empty();
    // For the edit case this also depends on the failed run having left the "state-A" head in
    // place, because that is the text it replaces.
    ASSERT_TRUE(c.run(session, file, old_content));
    EXPECT_TRUE(read_whole(root / file).starts_with("state-B"));
    EXPECT_EQ(names_in(root), std::vector<std::string>{file});
  }
}

TEST(FullDisk, AnAppendKeepsWritingInPlace) {
  SmallDisk disk(8 * kMiB);
  if (!disk.available()) GTEST_SKIP() << SmallDisk::kSkipReason;
  const fs::path root = disk.path() / "project";
  fs::create_directories(root);
  Session session(root);
  write_plain(root / "log.txt", "first\n");
  const auto before = fs::status(root / "log.txt");
  ASSERT_TRUE(node_runtime::files::write_text(
      session.context(), {.path = "log.txt", .content = "second\n", .append = true}));
  EXPECT_EQ(read_whole(root / "log.txt"), "first\nsecond\n");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"log.txt"});
  (void)before;
}

TEST(FullDisk, SettingsWriteKeepsTheFileAndLeavesNoTemporary) {
  SmallDisk disk(4 * kMiB);
  if (!disk.available()) GTEST_SKIP() << SmallDisk::kSkipReason;
  const fs::path file = disk.path() / "config/projects.json";
  // The test does not create the config folder, so this first write has to succeed without it.
  ASSERT_TRUE(paths::files::write_json(file, boost::json::object{{"directory", "/old"}}));
  // Read back from disk, so the later comparison does not depend on how the JSON is formatted.
  const std::string before = read_whole(file);
  // With nothing left over, the 64 KiB value below has no room anywhere on the disk. The filler
  // lies in the disk's root, outside the config folder whose names are checked.
  ASSERT_TRUE(disk.fill_leaving(0));
  const auto written = paths::files::write_json(
      file, boost::json::object{{"directory", std::string(64 * 1024, 'x')}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find(kNoSpace), std::string::npos) << written.error();
  EXPECT_EQ(read_whole(file), before);
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"projects.json"});
}

// A skill chunk that does not fit: the archive keeps the chunks before it (so the same chunk can
// be sent again) and the space the failed chunk took is free.
TEST(FullDisk, ASkillChunkThatDoesNotFitIsTakenBack) {
  SmallDisk disk(8 * kMiB);
  if (!disk.available()) GTEST_SKIP() << SmallDisk::kSkipReason;
  const fs::path skills_dir = disk.path() / "skills";
  const skills::Dependencies app{
      .skills_directory = [skills_dir]() -> common::Result<fs::path> { return skills_dir; }};
  const std::string owner = "owner-full-disk";
  const std::string transfer = "6f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f1";
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Builds one request. A probe passes no offset and so carries neither offset nor data; a chunk
  // carries both, with the data in base64.
  auto step = [&](const char* action, std::optional<std::uint64_t> offset, std::string data) {
    boost::json::object params{{"action", action},
                               {"directory_name", "Report"},
                               {"skill_id", "skill-1"},
                               {"transfer", transfer},
                               {"zip_fid", "zip-1"}};
    // Tests whether an offset was given, not its value: the first chunk's offset 0 still counts as
    // present.
    if (offset) {
      params["offset"] = *offset;
      params["data"] = common::base64_encode(data);
    }
    return skills::read_step(params);
  };
  ASSERT_TRUE(skills::register_transfer(owner, step("probe", {}, {})));
  ASSERT_TRUE(skills::prepare(app, owner, step("probe", {}, {}), alive, cancelled, nullptr));
  const std::string first(256 * 1024, 'z');
  ASSERT_TRUE(skills::prepare(app, owner, step("chunk", 0, first), alive, cancelled, nullptr));
  const fs::path archive = skills::owner_directory(skills_dir, owner) / transfer / "skill.zip";
  ASSERT_EQ(fs::file_size(archive), first.size());

  // Leaves 64 KiB for a chunk of 512 KiB, so the chunk may be written in part before space runs
  // out.
  ASSERT_TRUE(disk.fill_leaving(64 * 1024));
  const auto failed =
      skills::prepare(app, owner, step("chunk", first.size(), std::string(512 * 1024, 'y')), alive,
                      cancelled, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(kNoSpace), std::string::npos) << failed.error();
  // The size must be back at 262144, which is the offset the repeated chunk below uses.
  EXPECT_EQ(fs::file_size(archive), first.size())
      << "the failed chunk's bytes stayed in the archive";

  disk.empty();
  EXPECT_TRUE(skills::prepare(app, owner, step("chunk", first.size(), std::string(512 * 1024, 'y')),
                              alive, cancelled, nullptr))
      << "the same chunk could not be sent again";
  skills::stop_connection(app, owner);
}

// ---- kills ------------------------------------------------------------------------------

struct Writer {
  // -1 means no child is running, and a null `out` means there is no pipe to read.
  pid_t pid = -1;
  FILE* out = nullptr;

  static Writer start(const fs::path& root, const std::string& action, const std::string& file,
                      std::size_t body) {
    Writer w;
    int pipe_fds[2];
    // Close-on-exec keeps both original pipe ends out of the child. The dup2 onto descriptor 1
    // clears the flag for that copy, so standard output is the child's only hold on the pipe, and
    // reading reports the end once it dies.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return w;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    const std::string program =
        (fs::path(QVX_BINARY_DIR) / "tests/full_disk/full_disk_writer").string();
    const std::string size = std::to_string(body);
    std::vector<std::string> args{program, root.string(), action, file, size};
    std::vector<char*> argv;
    // These pointers refer into `args`, which must therefore be complete by now and stay unchanged
    // until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&w.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
      w.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    // The stream takes over the read end, so fclose in kill_and_reap() closes the descriptor too.
    w.out = ::fdopen(pipe_fds[0], "r");
    return w;
  }
  // Waits for the writer's next "begin" (it is then writing, or about to). False when it ended.
  bool next_begin() {
    char line[64];
    // "begin" and its newline fit in the buffer, so one call consumes exactly one announcement.
    return std::fgets(line, sizeof line, out) != nullptr;
  }
  void kill_and_reap() {
    // The guard matters because kill() with -1 would signal every process the caller may signal.
    // Waiting after the kill ensures the child is gone before the test reads the file. Resetting
    // both fields makes the destructor's second call harmless.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (out != nullptr) ::fclose(out);
    out = nullptr;
  }
  ~Writer() { kill_and_reap(); }
};

// Starts a writer per round, kills it at a random moment and compares the file with both full
// contents. The file carries over between rounds, and the writer picks its direction from the head
// it finds.
TEST(Kills, AWriteKilledAtAnyMomentLeavesTheOldOrTheNewContent) {
  struct Case {
    const char* action;
    std::size_t body;
  };
  const Case cases[] = {{"write_text", 4 * kMiB}, {"edit", 2000000}, {"write", 2 * kMiB}};
  constexpr int kRounds = 24;
  std::mt19937 random(std::random_device{}());
  // On a tmpfs when one can be mounted (the flushes cost nothing there), else in the temporary
  // folder.
  SmallDisk disk(64 * kMiB);
  const fs::path base = disk.available() ? disk.path() : fs::temp_directory_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // mkdtemp replaces the X's in this buffer, so it has to be a modifiable string.
    std::string pattern = (base / "qvx-kills-XXXXXX").string();
    const fs::path root = fs::canonical(::mkdtemp(pattern.data()));
    const std::string file = "big.txt";
    const std::string a = contents('A', c.body);
    // Both contents have the same length and differ only in the letter of the head, so swapping
    // the head, as the edit action does, turns one exactly into the other.
    const std::string b = contents('B', c.body);
    write_plain(root / file, a);
    int torn = 0;
    for (int round = 0; round < kRounds; ++round) {
      Writer writer = Writer::start(root, c.action, file, c.body);
      ASSERT_GT(writer.pid, 0);
      // Some rounds first let a whole write go by; the kill lands 0 to 4 ms into a write.
      const int skip = static_cast<int>(random() % 2);
      // With `skip` 0 the first "begin" is enough. With 1 the loop waits for the second, which the
      // writer prints only after its first write succeeded.
      for (int i = 0; i <= skip; ++i) ASSERT_TRUE(writer.next_begin()) << "the writer ended";
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
      writer.kill_and_reap();
      const std::string now = read_whole(root / file);
      if (now != a && now != b) {
        ++torn;
        ADD_FAILURE() << "round " << round << ": the file holds " << now.size()
                      << " bytes, neither content";
        // Restores a known content, so one torn write is not counted again in later rounds.
        write_plain(root / file, a);
      }
    }
    EXPECT_EQ(torn, 0);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(root, ec);
  }
}

}  // namespace
