// The WebSocket session that an upgrade on "/v1" hands its socket to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "bridge/detail/beast_types.hpp"
#include "common/runtime.hpp"

namespace bridge {
struct Ports;
}

namespace bridge::detail {

class ByteBudget;

struct TransportOptions {
  std::shared_ptr<const Ports> ports;
  common::runtime::Runtime* runtime = nullptr;
  std::chrono::milliseconds hello_timeout{5000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds keepalive_interval{25000};
  // The largest first frame (the hello) and the largest message after it.
  std::size_t hello_limit = 4096;
  std::size_t message_limit = static_cast<std::size_t>(http::kBodyLimit);
  // The outgoing queue: replies wait while `outgoing_frames` replies are queued; events never
  // wait and may be queued up to `event_frames` frames and `event_bytes` bytes. `event_bytes`
  // is also the byte budget that replies and events share (outbox.hpp).
  std::size_t outgoing_frames = 256;
  std::size_t event_frames = 1u << 18;
  std::size_t event_bytes = 32u << 20;
  // A connection whose writer makes no progress on a frame for this long is a slow consumer.
  std::chrono::milliseconds slow_consumer_limit{5000};
  // The budget large messages are read and served within (budget.hpp), shared with the other
  // sessions of the server; required. A message being read that brings too little of its
  // payload for `message_progress_limit` ends the connection (1008); one that has waited for
  // the budget `budget_wait_limit` in all ends it after the requests before it (1013).
  std::shared_ptr<ByteBudget> parse_budget;
  std::chrono::milliseconds message_progress_limit{20000};
  std::chrono::milliseconds budget_wait_limit{40000};
};

// Runs one WebSocket client from its hello to its teardown. Completes when the connection is
// over and every task of the session has returned (jobs the client started may still unwind);
// nothing is reported.
asio::awaitable<void> serve_websocket(WebSocket ws, TransportOptions options);

}  // namespace bridge::detail
