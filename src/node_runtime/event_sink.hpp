// EventSink: where one client of an agent runtime session receives its events.
//
// A sink is a delivery function plus the liveness flag of the bridge connection that built
// it. Copies share both: clearing the flag through any holder stops every copy. Sinks are
// cheap to copy and safe to use from any thread; send() takes no lock of the runtime, and
// callers must not hold session locks while sending.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/json_event.hpp"
#include "common/result.hpp"

namespace node_runtime {

// The text of a send on a sink whose connection has gone away.
inline constexpr std::string_view kConnectionGone = "项目连接已断开";

class EventSink {
 public:
  // An event's byte list (terminal output) stays bytes until the callback writes it or takes
  // the event as a tree (a callback taking a boost::json::object gets the tree).
  using Callback = std::function<common::Status(common::json::Event event)>;

  // A sink that is dead from the start and never calls anything.
  EventSink();

  // `callback` delivers one event to the connection and reports whether it could; `alive` is
  // the connection's liveness flag. A null `alive` counts as a live connection that never
  // closes (for tests and in-process callers).
  EventSink(Callback callback, std::shared_ptr<std::atomic<bool>> alive);

  // While the liveness flag is set, hands `event` to the callback and returns its result.
  // Otherwise drops the event without calling anything and fails with kConnectionGone. The
  // flag is read once, before the call.
  common::Status send(common::json::Event event) const;

  // Whether the connection is still live.
  bool alive() const;

  // The shared liveness flag (never null).
  const std::shared_ptr<std::atomic<bool>>& alive_flag() const { return alive_; }

  // Whether both sinks are copies of one sink.
  bool same_as(const EventSink& other) const { return callback_ == other.callback_; }

 private:
  std::shared_ptr<const Callback> callback_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace node_runtime
