// Types shared by the bridge's Beast translation units (server, relay forwarding, WebSocket
// transport). Include only from .cpp files of this module: Beast headers are slow to compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "bridge/relay.hpp"
#include "common/result.hpp"

namespace bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

using RequestParser = bhttp::request_parser<bhttp::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

// A connection to the upstream; `tls` is set when the base is https.
struct Upstream {
  explicit Upstream(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::optional<asio::ssl::stream<tcp::socket&>> tls;
  std::chrono::steady_clock::time_point idle_since{};
};

// The relay of one run of the accept task, shared by its connections. Its configuration is
// read-only; the address cache and the idle connections are guarded by their mutexes.
struct ApiRelay {
  http::UpstreamBase base;
  std::shared_ptr<asio::ssl::context> tls;  // set when the base is https
  std::chrono::milliseconds connect_timeout{http::kConnectTimeout};
  std::chrono::milliseconds read_timeout{http::kReadTimeout};
  std::uint64_t body_limit = http::kBodyLimit;
  // The upstream name lookup; the system resolver when empty.
  http::UpstreamLookup lookup;

  // The upstream's addresses, looked up once and kept for `kLookupTtl`; an entry is dropped
  // when connecting to its addresses fails. One upstream per relay, so one entry.
  static constexpr std::chrono::seconds kLookupTtl{60};
  struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point until;
  };
  mutable std::mutex lookup_mutex;
  mutable std::optional<Resolved> resolved;

  // Idle upstream connections, at most `kIdleLimit`, each kept at most `kIdleTime`. A
  // connection comes back only after an answer read to its end that let it stay open; one
  // that failed is closed. A new configuration makes a new relay, whose pool starts empty.
  static constexpr std::size_t kIdleLimit = 32;
  static constexpr std::chrono::seconds kIdleTime{30};
  // The executor the upstream sockets are made on (the runtime's); the connection's when empty.
  asio::any_io_executor io;
  mutable std::mutex idle_mutex;
  mutable std::vector<std::unique_ptr<Upstream>> idle;

  // An idle connection that is still open and quiet, or null.
  std::unique_ptr<Upstream> take_idle() const;
  void give_back(std::unique_ptr<Upstream> up) const;
  // Drops the cached addresses (connecting to them failed).
  void forget_addresses() const;

  // Builds the relay for `url` (QVX_API_UPSTREAM_URL or the default when nullopt). Fails with
  // "API 云端地址配置错误" or "API 网络服务初始化失败".
  ApiRelay() = default;
  ApiRelay(const ApiRelay& other)
      : base(other.base),
        tls(other.tls),
        connect_timeout(other.connect_timeout),
        read_timeout(other.read_timeout),
        body_limit(other.body_limit),
        lookup(other.lookup),
        io(other.io) {}

  static common::Result<std::shared_ptr<const ApiRelay>> configured(
      const std::optional<std::string>& url);
};

// Sets the CORS headers of answers under "/api/"; `origin` is the request's first Origin.
void apply_cors(bhttp::fields& fields, const std::optional<std::string>& origin);

// A complete JSON error answer in the dialect of `path`.
bhttp::response<bhttp::string_body> protocol_error(std::string_view path, unsigned status,
                                                   std::string_view code,
                                                   std::string_view message, unsigned version);

// Removes the headers named by the answer's "connection" header and the hop-by-hop headers.
void remove_hop_headers(bhttp::fields& fields);

// Relays one request whose head `parser` has read from `client` (route already matched):
// checks the API key, collects the body, forwards it and streams the answer back, CORS
// headers included. Returns true when the client connection may serve another request.
asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, RequestParser& parser,
                              const http::Target& target, const std::optional<std::string>& origin);

}  // namespace bridge::detail
