// Types shared by the bridge's Beast translation units (server, relay, WebSocket transport).
// Include only from .cpp files of this module: Beast headers are slow to compile. The relay's
// own types are in bridge/relay/.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bridge/relay/relay.hpp"
#include "common/result.hpp"

namespace bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using RequestParser = bhttp::request_parser<bhttp::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

// A connection's time limits on one timer, without a timer operation per request or per read:
// the deadline moves with every touch() and the timer is only re-armed when it fires (or when a
// new limit ends before the armed time). On expiry the watched socket is closed, which fails
// its pending operation. Used on the connection's thread only.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(const asio::any_io_executor& ex) : timer_(ex) {}
  // Limits the time from now (and from every touch()) to `limit`; expiry closes `socket`.
  void watch(tcp::socket& socket, std::chrono::milliseconds limit) {
    socket_ = &socket;
    limit_ = limit;
    expired_ = false;
    touch();
    if (!armed_ || armed_at_ > last_ + limit_) arm();
  }
  void touch() { last_ = std::chrono::steady_clock::now(); }
  // Nothing is watched until the next watch(); the timer is left to run out.
  void rest() { socket_ = nullptr; }
  // For good: the connection ends.
  void stop() {
    stopped_ = true;
    socket_ = nullptr;
    timer_.cancel();
  }
  // Whether the last watched socket was closed by the limit.
  bool expired() const { return expired_; }

 private:
  void arm() {
    const auto generation = ++generation_;
    armed_ = true;
    armed_at_ = last_ + limit_;
    timer_.expires_at(armed_at_);  // a wait armed before ends as stale
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) {
      if (generation != self->generation_) return;
      self->armed_ = false;
      if (self->stopped_ || self->socket_ == nullptr) return;
      if (std::chrono::steady_clock::now() >= self->last_ + self->limit_) {
        self->expired_ = true;
        boost::system::error_code ignored;
        self->socket_->close(ignored);
        self->socket_ = nullptr;
        return;
      }
      self->arm();
    });
  }

  asio::steady_timer timer_;
  tcp::socket* socket_ = nullptr;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::steady_clock::time_point armed_at_{};
  std::chrono::milliseconds limit_{0};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool stopped_ = false;
  bool expired_ = false;
};

// Sets the CORS headers of answers under "/api/"; `origin` is the request's first Origin.
void apply_cors(bhttp::fields& fields, const std::optional<std::string>& origin);

// A complete JSON error answer in the dialect of `path`.
bhttp::response<bhttp::string_body> protocol_error(std::string_view path, unsigned status,
                                                   std::string_view code,
                                                   std::string_view message, unsigned version);

}  // namespace bridge::detail
