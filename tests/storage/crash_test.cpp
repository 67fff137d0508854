// A writer killed at random points never leaves a damaged database or a partial batch, and
// never loses a batch it was answered for; that holds too when each batch is followed by the
// exit's flush. A start killed while it migrates an older store leaves the store untouched and
// either no database or the whole one, and the next start finishes the migration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "../support/crash_children.hpp"
#include "helpers.hpp"
#include "storage/record.hpp"


namespace {

using namespace storage_test;

struct Outcome {
  int last_answered = -1;  // highest batch number the child reported
};

using Child = test_support::CrashChild;
using test_support::kill_and_collect;

// Starts the child (crash_child.cpp) with `root`, `trial` and `mode` (none when empty) as its
// arguments.
Child start_child(const fs::path& root, int trial, const std::string& mode) {
  std::vector<std::string> args{root.string(), std::to_string(trial)};
  if (!mode.empty()) args.push_back(mode);
  return test_support::start_crash_child(QVX_STORAGE_CRASH_CHILD, std::move(args));
}

// Runs the child in `mode` (see crash_child.cpp), kills it with SIGKILL `run_for` after its
// start (or after its first answer when `after_first_answer`), and collects what it reported.

Outcome run_and_kill(const fs::path& root, int trial, const char* mode, bool after_first_answer,
                     std::chrono::microseconds run_for) {
  const Child child = start_child(root, trial, mode);
  const int from_child = child.out;

  std::string seen;
  char buf[4096];
  if (after_first_answer) {
    pollfd p{from_child, POLLIN, 0};
    if (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::read(from_child, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + run_for;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{from_child, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(from_child, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  kill_and_collect(child, seen);

  Outcome out;
  std::size_t start = 0;
  for (auto end = seen.find('\n'); end != std::string::npos; end = seen.find('\n', start)) {
    out.last_answered = std::stoi(seen.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Kills the writer in `mode` 60 times and checks the database after each kill.
void kill_writer_repeatedly(const char* mode) {
  TempDir root;
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> run_us(0, 40'000);
  std::uniform_int_distribution<int> start_us(0, 80'000);
  constexpr int kTrials = 60;
  int answered_total = 0;
  fs::create_directories(root / "data");
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Most kills hit the stream of batches; every fourth may also hit start-up and the open.
    const bool streaming = trial % 4 != 0;
    const Outcome outcome =
        run_and_kill(root.path(), trial, mode, streaming,
                     std::chrono::microseconds(streaming ? run_us(rng) : start_us(rng)));
    answered_total += outcome.last_answered + 1;

    // The next opener (with recovery of the write-ahead log) finds a sound database.
    auto db = storage::connect(root / "data" / "quorvane.sqlite3");
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(storage::verify(*db));
    auto stmt = db->prepare("SELECT id FROM messages WHERE session_id=?1");
    ASSERT_TRUE(stmt);
    const std::string session = "t" + std::to_string(trial);
    ASSERT_TRUE(stmt->bind(1, session));
    std::map<int, int> rows_per_batch;
    for (;;) {
      auto row = stmt->step();
      ASSERT_TRUE(row) << row.error();
      if (!*row) break;
      const std::string id(stmt->column_text(0));
      const auto b = id.find("-b") + 2;
      ++rows_per_batch[std::stoi(id.substr(b, id.find('-', b) - b))];
    }
    for (int batch = 0; batch <= outcome.last_answered; ++batch) {
      EXPECT_EQ(rows_per_batch[batch], 8) << "answered batch " << batch << " lost";
    }
    for (const auto& [batch, rows] : rows_per_batch) {
      EXPECT_EQ(rows, 8) << "batch " << batch << " partly stored";
      // Only the batch in flight when the child died may be stored without its answer
      // having been read.
      EXPECT_LE(batch, outcome.last_answered + 1) << "batch " << batch << " stored unsent";
    }
  }
  testing::Test::RecordProperty("answered_batches", answered_total);
}

TEST(CrashConsistency, KilledWriterKeepsEveryAnsweredBatch) {
  kill_writer_repeatedly("");
}

TEST(CrashConsistency, KilledWriterFlushingAfterEachBatchKeepsEveryAnsweredBatch) {
  kill_writer_repeatedly("flush");
}

// The older store: a database of `messages` chat rows of 1 KiB in `dir`.
void make_old_store(const fs::path& dir, int messages) {
  fs::create_directories(dir);
  auto db = storage::connect(dir / storage::kDatabaseFile);
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->exec("BEGIN"));
  const std::string filler(1024, 'm');
  for (int i = 0; i < messages; ++i) {
    const std::string record =
        R"({"id":"m)" + std::to_string(i) + R"(","session_id":"s","text":")" + filler + "\"}";
    auto id = storage::write_record(*db, "chat", record, true);
    ASSERT_TRUE(id) << id.error();
  }
  ASSERT_TRUE(db->exec("COMMIT"));
  ASSERT_TRUE(db->exec("PRAGMA wal_checkpoint(TRUNCATE)"));
}

// The number of messages in the database `file` after its integrity check; -1 when it cannot be
// read, -2 when the check fails. Read-write, as the next start opens it: a read-only connection
// cannot take over the write-ahead log that a killed start left.
long long messages_in(const fs::path& file) {
  auto db = storage::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
  if (!db) return -1;
  if (auto checked = storage::verify(*db); !checked) {
    ADD_FAILURE() << checked.error();
    return -2;
  }
  auto statement = db->prepare("SELECT count(*) FROM messages");
  if (!statement) return -1;
  auto row = statement->step();
  return row && *row ? statement->column_int(0) : -1;
}

// Starts the child in "migrate" mode, waits for its "start", lets it run for `run_for` and
// kills it with SIGKILL. True when it had already answered "opened".
bool migrate_and_kill(const fs::path& root, std::chrono::microseconds run_for) {
  const Child child = start_child(root, 0, "migrate");
  std::string seen;
  char buf[256];
  while (seen.find("start\n") == std::string::npos) {
    const ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  // The moment of the kill is what the trials vary.
  std::this_thread::sleep_for(run_for);
  kill_and_collect(child, seen);
  return seen.find("opened\n") != std::string::npos;
}

TEST(CrashConsistency, AStartKilledWhileItMigratesTheOlderStoreLosesNothing) {
  constexpr int kMessages = 3000;
  TempDir base;
  make_old_store(base / "old", kMessages);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  const fs::path old_file = base / "old" / storage::kDatabaseFile;
  const std::string old_bytes = read_file(old_file);

  // How long one migration takes here, so that the kills spread over all of it.
  const auto measured_from = std::chrono::steady_clock::now();
  fs::create_directories(base / "measure");
  ASSERT_TRUE(
      storage::Database::migrate_default(base / "old", base / "measure", base / "unused.json"));
  const auto migration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - measured_from);
  std::mt19937 rng(std::random_device{}());
  // Kills spread over [0, longest]; a kill that came only after the open shortens it, so that
  // on a machine slower or faster than the measure the kills still hit the migration.
  long long longest = migration.count() * 3 / 2 + 2'000;

  constexpr int kTrials = 24;
  int killed_before_open = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const fs::path root = base / ("t" + std::to_string(trial));
    write_file(root / "config" / storage::kLocationFile,
               R"({"default":true,"directory":)" + json_text((base / "old").string()) + "}");
    fs::create_directories(root / "data");
    const long long run_for = std::uniform_int_distribution<long long>(0, longest)(rng);
    if (migrate_and_kill(root, std::chrono::microseconds(run_for))) {
      longest = std::max(run_for * 3 / 4, 500LL);
    } else {
      ++killed_before_open;
    }

    // The older store is only read.
    EXPECT_TRUE(read_file(old_file) == old_bytes) << "the older store changed";
    // The default folder holds no database or the whole one, and besides it only the
    // migration's own temporary copy, which the next start of the application sweeps.
    const fs::path published = root / "data" / storage::kDatabaseFile;
    if (fs::exists(published)) {
      EXPECT_EQ(messages_in(published), kMessages);
    }
    for (const auto& entry : fs::directory_iterator(root / "data")) {
      const std::string name = entry.path().filename().string();
      const bool ours =
          name.starts_with(std::string(storage::kDatabaseFile)) ||
          (name.starts_with(".quorvane-migration-") && name.find(".sqlite3") != std::string::npos);
      EXPECT_TRUE(ours) << name;
    }
    // The next start finishes the migration (or uses the one that was published).
    auto next = storage::Database::open(locations_in(root));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->info()->at("messages").as_int64(), kMessages);
  }
  // Without a kill during the migration itself the trials showed nothing.
  EXPECT_GT(killed_before_open, 0);
  testing::Test::RecordProperty("killed_during_migration", killed_before_open);
}

}  // namespace
