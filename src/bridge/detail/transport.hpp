// The WebSocket session that an upgrade on "/v1" hands its socket to.
#pragma once

#include <chrono>
#include <memory>

#include "bridge/detail/beast_types.hpp"
#include "common/runtime.hpp"

namespace bridge {
struct Routes;
}

namespace bridge::detail {

struct TransportOptions {
  std::shared_ptr<const Routes> routes;
  runtime::Runtime* runtime = nullptr;
  std::chrono::milliseconds hello_timeout{5000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds keepalive_interval{25000};
};

// Runs one WebSocket client from its hello to its teardown. Completes when the connection is
// over; nothing is reported.
asio::awaitable<void> serve_websocket(WebSocket ws, TransportOptions options);

}  // namespace bridge::detail
