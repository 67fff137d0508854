// StorageState: the storage thread, its job channel and the exit flags.
//
// The chat database has exactly one read-write connection, owned by the thread
// "sqlite-storage". Everything else hands that thread a Job (a batch of storage
// operations with a one-shot reply channel) and waits for the answer without blocking a
// runtime thread. The thread opens the database once, then runs the jobs strictly one after
// another in the order they were sent, each with Database::execute_batch. If the open
// failed, every job is answered with the open's error text until the process ends.
//
// One StorageState exists per process; the shell creates it with start() in its setup
// step and keeps it for the life of the application. All members are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "common/guarded.hpp"
#include "storage/channel.hpp"
#include "storage/database.hpp"
#include "storage/operation.hpp"

namespace storage {

class StorageState : public std::enable_shared_from_this<StorageState> {
 public:
  struct Options {
    // Opens the database on the storage thread. Default: Database::open().
    std::function<common::Result<Database>()> open;
    // Answers a lone "open_directory" job for `directory`: must not block the storage
    // thread, and must send exactly one reply list (or drop the sender). Default: runs
    // open_in_file_manager on the runtime's blocking pool.
    std::function<void(std::filesystem::path directory, ReplySender reply)> open_directory;
  };

  // Creates the channel and starts the thread "sqlite-storage", which begins opening the
  // database; returns at once with the exit counter at 0 and every exit flag clear. If the
  // thread cannot be started the process stops with "无法启动存储线程" and the system error.
  static std::shared_ptr<StorageState> start(Options options = {});

  // Calls shutdown().
  ~StorageState();
  StorageState(const StorageState&) = delete;
  StorageState& operator=(const StorageState&) = delete;

  // A copy of the job sender (taken under the sender lock, which is released at once).
  // Fails with "poisoned lock: another task failed inside", or with
  // "sending on a closed channel" after shutdown().
  common::Result<JobSender> sender();

  // Queues `batch` as one job and returns the receiving side of its answer. Fails
  // like sender(), or with "sending on a closed channel" when the thread has gone.
  common::Result<ReplyReceiver> send(Batch batch);

  // send() and wait for the answer as a coroutine. The answer is the reply list, or the
  // whole batch's error text, or "channel closed" when the thread dropped the job
  // unanswered. A caller that stops waiting does not cancel its job.
  boost::asio::awaitable<BatchResult> submit(Batch batch);

  // Closes the channel, lets the thread answer every job already queued, closes the
  // database and joins the thread. Later sends fail with "sending on a closed channel".
  // It is not an error to call it twice. The shell calls it after the exit went through;
  // never call it on the storage thread.
  void shutdown();

  // Exit handshake state (see exit.hpp); sequentially consistent atomics.
  std::atomic<std::uint64_t> exit_generation{0};
  std::atomic<bool> exit_done{false};
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> cancel_prompt_open{false};

 private:
  struct Private {};

 public:
  StorageState(Private, JobSender sender) : sender_(std::in_place, std::move(sender)) {}

 private:
  common::Guarded<std::optional<JobSender>> sender_;
  std::thread thread_;
  std::once_flag joined_;
};

}  // namespace storage
