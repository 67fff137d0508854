// A writer killed at random points never leaves a damaged database or a partial batch, and
// never loses a batch it was answered for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>

#include "helpers.hpp"

extern char** environ;

namespace {

using namespace storage_test;

struct Outcome {
  int last_answered = -1;  // highest batch number the child reported
};

// Runs the child, kills it with SIGKILL `run_for` after its start (or after its first
// answer when `after_first_answer`), and collects what it reported.
Outcome run_and_kill(const fs::path& root, int trial, bool after_first_answer,
                     std::chrono::microseconds run_for) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string root_arg = root.string();
  std::string trial_arg = std::to_string(trial);
  char* args[] = {const_cast<char*>(QVX_STORAGE_CRASH_CHILD), root_arg.data(), trial_arg.data(),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, QVX_STORAGE_CRASH_CHILD, &actions, nullptr, args, environ) != 0) {
    std::abort();
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);

  std::string seen;
  char buf[4096];
  if (after_first_answer) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 10'000) > 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + run_for;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Lines written before the kill still count as answered.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << status;

  Outcome out;
  std::size_t start = 0;
  for (auto end = seen.find('\n'); end != std::string::npos; end = seen.find('\n', start)) {
    out.last_answered = std::stoi(seen.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(CrashConsistency, KilledWriterKeepsEveryAnsweredBatch) {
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
        run_and_kill(root.path(), trial, streaming,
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
  RecordProperty("answered_batches", answered_total);
}

}  // namespace
