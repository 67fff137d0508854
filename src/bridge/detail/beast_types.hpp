// Types shared by the bridge's Beast translation units (server, relay forwarding, WebSocket
// transport). Include only from .cpp files of this module: Beast headers are slow to compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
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

// The relay of one run of the accept task, shared read-only by its connections.
struct ApiRelay {
  http::UpstreamBase base;
  std::shared_ptr<asio::ssl::context> tls;  // set when the base is https
  std::chrono::milliseconds connect_timeout{http::kConnectTimeout};
  std::chrono::milliseconds read_timeout{http::kReadTimeout};
  std::uint64_t body_limit = http::kBodyLimit;

  // Builds the relay for `url` (QVX_API_UPSTREAM_URL or the default when nullopt). Fails with
  // "API 云端地址配置错误" or "API 网络服务初始化失败".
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
