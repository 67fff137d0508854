// The storage thread's job channel and the one-shot channel that carries a batch's answer.
//
// JobSender / JobReceiver: an unbounded first-in-first-out channel of Job values. Any number
// of threads may send at once (each send is one short locked step); one thread receives.
// Sending fails with "sending on a closed channel" once the channel was closed or the
// receiver has gone.
//
// ReplySender / ReplyReceiver: a one-shot channel of one BatchResult. The receiver waits
// either by blocking (wait) or as a coroutine (async_wait), which resumes on the
// coroutine's own executor. A sender destroyed without sending delivers the error
// "channel closed". An answer sent after the receiver has gone is discarded.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include "storage/operation.hpp"
#include "storage/reply.hpp"

namespace storage {

namespace detail {
struct ReplySlot;
struct JobQueue;
}  // namespace detail

class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // Delivers the answer. Later calls do nothing.
  void send(BatchResult result);

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;

  // Blocks until the answer arrives. Never call it on a runtime thread.
  BatchResult wait();
  // Waits as a coroutine; call at most once per receiver.
  boost::asio::awaitable<BatchResult> async_wait();

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

std::pair<ReplySender, ReplyReceiver> reply_channel();

// One batch of storage operations with the channel for its answer.
struct Job {
  Batch batch;
  ReplySender reply;
};

class JobSender {
 public:
  explicit JobSender(std::shared_ptr<detail::JobQueue> queue);
  JobSender(const JobSender& other);
  JobSender& operator=(const JobSender&) = delete;
  JobSender(JobSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  ~JobSender();

  // Queues `job`; fails with "sending on a closed channel" (the job is dropped, so its
  // reply channel reports "channel closed" to anyone waiting).
  common::Status send(Job job) const;
  // Closes the channel: queued jobs are still received, new sends fail.
  void close() const;

 private:
  std::shared_ptr<detail::JobQueue> queue_;
};

class JobReceiver {
 public:
  explicit JobReceiver(std::shared_ptr<detail::JobQueue> queue) : queue_(std::move(queue)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver(const JobReceiver&) = delete;
  ~JobReceiver();

  // Blocks for the next job. Returns nullopt once every sender is gone or the channel was
  // closed and no job is left.
  std::optional<Job> receive();

 private:
  std::shared_ptr<detail::JobQueue> queue_;
};

std::pair<JobSender, JobReceiver> job_channel();

}  // namespace storage
