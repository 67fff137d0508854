// What one bridge connection gives its method handlers: its id and liveness, the module
// ports, the outgoing queue and the job bookkeeping. A module's own state of a connection
// (skill uploads and their cancel flags, browser sessions, runtime clients) lives in the
// module's port, keyed by the connection id, and ends in its stop_connection(id); the
// connection keeps none.
//
// A Connection is made after a successful hello and belongs to one WebSocket client only. The
// session and the job tasks keep it alive; the event sinks of its runtime requests hold it
// weakly and fail with "channel closed" once it is gone. No Beast here.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/detail/budget.hpp"
#include "bridge/detail/frames.hpp"
#include "bridge/detail/jobs.hpp"
#include "bridge/detail/outbox.hpp"
#include "bridge/ports.hpp"
#include "common/crypto.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace bridge::detail {

inline Flag new_flag(bool value) {
  return std::make_shared<std::atomic<bool>>(value);
}

// f(), with an exception turned into its error text (common::failure_text).
template <class F>
auto guarded_call(F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const std::exception& e) {
    return common::fail(common::failure_text(e));
  }
}

struct Connection : std::enable_shared_from_this<Connection> {
  Connection(boost::asio::any_io_executor executor, std::shared_ptr<const Ports> modules,
             common::runtime::Runtime& rt, Outbox::Limits limits)
      : strand(std::move(executor)),
        ports(std::move(modules)),
        runtime(rt),
        outbox(std::make_shared<Outbox>(strand, limits)),
        jobs(strand) {}

  using Lane = Outbox::Lane;
  // A reply of kLargeReply bytes or more counts against the process's reply budget from now
  // until it has been written or dropped.
  static void charge(Frame& frame) {
    if (frame.size() >= kLargeReply && !frame.share)
      frame.share = reply_budget().charge(frame.size());
  }
  // Strand: queues a reply when there is room in its lane (the reader's answers, in
  // Lane::reader, and the refusals that never wait).
  bool try_put(Frame frame, Lane lane = Lane::reply) {
    charge(frame);
    return outbox->try_put(std::move(frame), lane);
  }
  // Strand, the reader: a "ping" reply that found even the reserve full. The reader queues it,
  // waiting for room, before it reads the next frame, so no ping goes unanswered.
  std::optional<Frame> held_reply;
  // Strand: queues a reply, waiting for room. False once the queue has closed.
  boost::asio::awaitable<bool> put(Frame frame) {
    charge(frame);
    return outbox->put(std::move(frame));
  }
  // The session loop: the share of the reply budget that the request being served holds while
  // its answer, which may be large, is made; let go once the answer counts for itself.
  ByteBudget::Share answer_room;

  // Runs `job` on the blocking pool; an exception becomes the error text. The job is taken by
  // reference and must outlive the wait (a named local of the awaiting coroutine).
  template <class F>
  auto on_pool(F& job) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
    auto call = [&job] { return job(); };
    co_return co_await common::runtime::blocking_result(runtime, std::move(call));
  }

  // The connection's serial executor: the socket's (a session loop in the server).
  const boost::asio::any_io_executor strand;
  const std::shared_ptr<const Ports> ports;
  common::runtime::Runtime& runtime;
  const std::shared_ptr<Outbox> outbox;
  // A fresh UUID v4: the first part of every runtime session key, scope id and browser owner
  // of this connection ("<id>:<client text>") and the owner of its skill uploads.
  const std::string id = common::uuid_v4();
  // Cleared by whichever teardown runs first; shared with every event sink, scope and skill
  // step the connection starts.
  const Flag alive = new_flag(true);
  Jobs jobs;
};

}  // namespace bridge::detail
