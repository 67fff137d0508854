// Forwarding of relay requests to the hosted service's API: what the HTTP server hands a
// request to once its route has matched. The relay's parts live beside this header: the header
// rules (headers.hpp), the exchange over an open upstream connection (exchange.hpp), the
// upstream pool (pool.hpp), the name lookup (lookup.hpp) and the hang-up watch (hangups.hpp).
//
// Include only from .cpp files of this module (Beast).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "bridge/detail/beast_types.hpp"
#include "bridge/relay/relay.hpp"
#include "bridge/relay/exchange.hpp"
#include "bridge/relay/hangups.hpp"
#include "bridge/relay/lookup.hpp"
#include "bridge/relay/pool.hpp"
#include "common/result.hpp"

namespace bridge::detail {

// The relay of one run of the accept task, shared by its connections (any loop, any thread).
// Its configuration is read-only once the run starts; the address cache and the idle
// connections guard themselves.
struct ApiRelay {
  http::UpstreamBase base;
  std::shared_ptr<asio::ssl::context> tls;  // set when the base is https
  std::chrono::milliseconds connect_timeout{http::kConnectTimeout};
  std::chrono::milliseconds read_timeout{http::kReadTimeout};
  std::uint64_t body_limit = http::kBodyLimit;
  // The upstream name lookup; the system resolver when empty.
  http::UpstreamLookup lookup;

  // Shared by every request of the run, whatever its loop; each guards itself.
  mutable UpstreamAddresses addresses;
  mutable UpstreamPool pool;

  // A copy has the configuration only: no cached addresses, an empty pool that keeps nothing
  // until its make().
  ApiRelay() = default;
  ApiRelay(const ApiRelay& other)
      : base(other.base),
        tls(other.tls),
        connect_timeout(other.connect_timeout),
        read_timeout(other.read_timeout),
        body_limit(other.body_limit),
        lookup(other.lookup) {}

  // Builds the relay for `url` (QVX_API_UPSTREAM_URL or the default when nullopt). Fails with
  // "API 云端地址配置错误" or "API 网络服务初始化失败".
  static common::Result<std::shared_ptr<const ApiRelay>> configured(
      const std::optional<std::string>& url);
};

// What a connection's relayed requests reuse from one to the next instead of allocating it
// each time: the read buffer of upstream bytes, the buffer of one write's body pieces (made by
// the first request that needs it) and the texts of the upstream request's head and of the
// answer's head; and the connection's hang-up entry (null when the loop could not watch it:
// each request then watches the socket itself).
struct RelayScratch {
  Hangups::Entry* hangups = nullptr;
  static constexpr std::size_t kPiece = kPieceRoom;
  beast::flat_buffer upstream;
  std::unique_ptr<char[]> piece;
  std::string request_head;
  std::string answer_head;
};

// Relays one request whose head `parser` has read from `client` (route already matched):
// checks the API key, collects the body, forwards it and streams the answer back, CORS
// headers included. `watchdog` and `scratch` are the connection's; the watchdog rests again
// when this returns. Returns true when the client connection may serve another request.
//
// The request is sent upstream once and never again: only a pooled connection that took no
// byte of it is replaced by a new one. Refusals: 401 "authentication_required" without an API
// key, 413 "input_limit_exceeded" for a body over the limit or broken off, 502
// "upstream_unavailable" when no connection or no answer head was had, 502
// "upstream_redirect" for a 3xx answer. A client that hangs up is not answered (false).
asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, Watchdog& watchdog,
                              RelayScratch& scratch, RequestParser& parser,
                              const http::Target& target, const std::optional<std::string>& origin);

}  // namespace bridge::detail
