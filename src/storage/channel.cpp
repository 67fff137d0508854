/*
 * Passes jobs and their answers between threads through shared heap state, a JobQueue for the job
 * ends and a ReplySlot for the reply ends, each with its own mutex. A job goes from
 * JobSender::send through the deque to receive, and its ReplySender later fills the slot that wait
 * or async_wait reads. Destructors do much of the closing: a dropped job answers its slot with an
 * error. Waiters run and dropped jobs die outside the locks.
 */
#include "storage/channel.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace storage {
namespace asio = boost::asio;

namespace detail {

// Whichever side comes first parks here: the answer in value, or the suspended coroutine in
// waiter. `sent` stays true after the answer is taken, so a second delivery is ignored.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<BatchResult> value;
  std::move_only_function<void(BatchResult)> waiter;
  bool sent = false;

  void deliver(BatchResult result) {
    std::unique_lock lock(mutex);
    if (sent) return;
    sent = true;
    if (waiter) {
      auto w = std::move(waiter);
      lock.unlock();
      w(std::move(result));
      return;
    }
    value.emplace(std::move(result));
    ready.notify_all();
  }
};

struct JobQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Job> jobs;
  // Counts the JobSender objects that hold the queue; a moved-from one holds none and is not
  // counted.
  std::size_t senders = 0;
  bool closed = false;  // by close() or by the receiver going away
};

}  // namespace detail

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    // The slot being replaced is answered first, or its receiver would wait forever.
    if (slot_) slot_->deliver(common::fail(std::string("channel closed")));
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() {
  if (slot_) slot_->deliver(common::fail(std::string("channel closed")));
}

void ReplySender::send(BatchResult result) {
  if (!slot_) return;
  slot_->deliver(std::move(result));
  slot_.reset();
}

BatchResult ReplyReceiver::wait() {
  std::unique_lock lock(slot_->mutex);
  // The predicate covers an answer that arrived before the wait, and spurious wake-ups.
  slot_->ready.wait(lock, [&] { return slot_->value.has_value(); });
  return std::move(*slot_->value);
}

asio::awaitable<BatchResult> ReplyReceiver::async_wait() {
  auto initiation = [slot = slot_](auto handler) {
    // Keeps the coroutine's executor from running out of work while only the slot holds the
    // handler.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto resume = [handler = std::move(handler),
                   work = std::move(work)](BatchResult result) mutable {
      auto ex = work.get_executor();
      // Posted because deliver runs on the sender's thread, where the coroutine must not resume.
      asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
        std::move(handler)(std::move(result));
      });
    };
    // One lock covers the test and the storing of the waiter; an answer slipping in between would
    // wake nobody.
    std::unique_lock lock(slot->mutex);
    if (slot->value) {
      BatchResult ready = std::move(*slot->value);
      slot->value.reset();
      lock.unlock();
      resume(std::move(ready));
      return;
    }
    slot->waiter = std::move(resume);
  };
  // The initiation is a named local and the result a local: g++ 12 destroys state captured
  // by lambda temporaries inside a co_await expression once too often.
  BatchResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                     void(BatchResult)>(std::move(initiation),
                                                                        asio::use_awaitable);
  co_return result;
}

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return {ReplySender(slot), ReplyReceiver(slot)};
}

JobSender::JobSender(std::shared_ptr<detail::JobQueue> queue) : queue_(std::move(queue)) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

JobSender::JobSender(const JobSender& other) : queue_(other.queue_) {
  std::lock_guard lock(queue_->mutex);
  ++queue_->senders;
}

JobSender::~JobSender() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  // Going from 2 senders to 1 wakes nobody; from 1 to 0 wakes the receiver so that it can finish.
  if (--queue_->senders == 0) queue_->ready.notify_all();
}

common::Status JobSender::send(Job job) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (!queue_->closed) {
      queue_->jobs.push_back(std::move(job));
      queue_->ready.notify_one();
      return {};
    }
  }
  return common::fail(std::string("sending on a closed channel"));
}

void JobSender::close() const {
  std::lock_guard lock(queue_->mutex);
  queue_->closed = true;
  queue_->ready.notify_all();
}

JobReceiver::~JobReceiver() {
  if (!queue_) return;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    // Closing and emptying under one lock leaves no gap for a send to queue a job nobody would
    // take.
    queue_->closed = true;
    dropped.swap(queue_->jobs);
  }
  // `dropped` dies here, outside the lock: each unanswered job reports "channel closed".
}

std::optional<Job> JobReceiver::receive() {
  std::unique_lock lock(queue_->mutex);
  queue_->ready.wait(lock, [&] {
    return !queue_->jobs.empty() || queue_->closed || queue_->senders == 0;
  });
  // Queued jobs come before the end: closed with 2 left, the third call returns nullopt.
  if (queue_->jobs.empty()) return std::nullopt;
  Job job = std::move(queue_->jobs.front());
  queue_->jobs.pop_front();
  return job;
}

std::pair<JobSender, JobReceiver> job_channel() {
  auto queue = std::make_shared<detail::JobQueue>();
  return {JobSender(queue), JobReceiver(queue)};
}

}  // namespace storage
