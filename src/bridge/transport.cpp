// The WebSocket session of a bridge client.
#include "bridge/detail/transport.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

namespace bridge::detail {

asio::awaitable<void> serve_websocket(WebSocket ws, TransportOptions options) {
  (void)options;
  beast::error_code ec;
  co_await ws.async_close(websocket::close_code::normal,
                          asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace bridge::detail
