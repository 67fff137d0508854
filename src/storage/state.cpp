/*
 * Moves database work onto one thread: callers wrap a batch in a job with its own reply channel,
 * and the thread's loop takes jobs off the queue and has them answered. Callers and shutdown()
 * meet at sender_, which is therefore checked, used and cleared under its lock. The loop ends when
 * receive() yields nothing more.
 */
#include "storage/state.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>

#include "common/runtime.hpp"
#include "storage/file_manager.hpp"

namespace storage {
namespace fs = std::filesystem;

namespace {

void open_directory_on_pool(fs::path directory, ReplySender reply) {
  boost::asio::post(common::runtime::global().blocking_pool(),
                    [directory = std::move(directory), reply = std::move(reply)]() mutable {
                      // A failure travels as a failed reply inside a list of one, not as an error
                      // for the whole batch.
                      std::vector<Reply> replies;
                      auto opened = open_in_file_manager(directory);
                      replies.push_back(opened ? Reply::success(true)
                                               : Reply::failure(std::move(opened.error())));
                      reply.send(std::move(replies));
                    });
}

void serve(StorageState::Options options, JobReceiver jobs) {
  pthread_setname_np(pthread_self(), "sqlite-storage");
  // The database is a local of this function, so it is also closed on this thread. A failed open
  // does not end the loop, since queued jobs still need an answer.
  common::Result<Database> db = options.open();
  while (auto job = jobs.receive()) {
    if (!db) {
      job->reply.send(common::fail(db.error()));
      continue;
    }
    const auto* control = std::get_if<Control>(&job->batch);
    if (control != nullptr && std::holds_alternative<OpenDirectory>(*control)) {
      options.open_directory(db->directory(), std::move(job->reply));
      continue;
    }
    job->reply.send(db->execute_batch(job->batch));
  }
}

}  // namespace

std::shared_ptr<StorageState> StorageState::start(Options options) {
  if (!options.open) options.open = [] { return Database::open(); };
  if (!options.open_directory) options.open_directory = open_directory_on_pool;
  auto [sender, receiver] = job_channel();
  auto state = std::make_shared<StorageState>(Private{}, std::move(sender));
  try {
    state->thread_ = std::thread(serve, std::move(options), std::move(receiver));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法启动存储线程：%s\n", common::err(e.code()).c_str());
    std::abort();
  }
  return state;
}

StorageState::~StorageState() { shutdown(); }

common::Result<JobSender> StorageState::sender() {
  auto held = sender_.lock();
  if (!held) return common::fail(held.error());
  if (!**held) return common::fail(std::string("sending on a closed channel"));
  return JobSender(***held);
}

common::Result<ReplyReceiver> StorageState::send(Batch batch) {
  auto [reply, receiver] = reply_channel();
  auto held = sender_.lock();
  if (!held) return common::fail(held.error());
  if (!**held) return common::fail(std::string("sending on a closed channel"));
  // The send happens under the lock, so shutdown() cannot close the channel between the check
  // above and this call.
  if (auto s = (**held)->send(Job{std::move(batch), std::move(reply)}); !s) {
    return common::fail(s.error());
  }
  return std::move(receiver);
}

// The batch is queued when the coroutine starts running, not when submit() is called.
boost::asio::awaitable<BatchResult> StorageState::submit(Batch batch) {
  auto receiver = send(std::move(batch));
  if (!receiver) co_return common::fail(receiver.error());
  BatchResult answer = co_await receiver->async_wait();
  co_return answer;
}

void StorageState::shutdown() {
  std::call_once(joined_, [this] {
    {
      // The lock is released before the join, so a concurrent send() fails at once instead of
      // waiting for the thread to finish. The channel is closed as well as dropped because
      // sender() may have handed out copies.
      auto held = sender_.lock();
      if (held && **held) {
        (**held)->close();
        (**held).reset();
      }
    }
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace storage
