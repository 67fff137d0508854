/*
 * Builds event sinks and forwards each event to the shared callback while the shared liveness flag
 * is set.
 */
#include "node_runtime/event_sink.hpp"

#include <utility>

namespace node_runtime {

// An empty callback is stored instead of a null pointer, so send() can dereference callback_ on a
// dead sink too.
EventSink::EventSink()
    : callback_(std::make_shared<const Callback>()),
      alive_(std::make_shared<std::atomic<bool>>(false)) {}

EventSink::EventSink(Callback callback, std::shared_ptr<std::atomic<bool>> alive)
    : callback_(std::make_shared<const Callback>(std::move(callback))),
      alive_(alive != nullptr ? std::move(alive) : std::make_shared<std::atomic<bool>>(true)) {}

common::Status EventSink::send(common::json::Event event) const {
  // The second test covers a live flag with an empty callback, whose call would throw
  // std::bad_function_call.
  if (!alive_->load(std::memory_order_acquire) || !*callback_) {
    return common::fail(std::string(kConnectionGone));
  }
  return (*callback_)(std::move(event));
}

bool EventSink::alive() const { return alive_->load(std::memory_order_acquire); }

}  // namespace node_runtime
