#include "bridge/relay/forward.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/relay/headers.hpp"
#include "common/fd.hpp"

namespace bridge::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Writes a complete answer; returns whether the connection may go on.
asio::awaitable<bool> write_answer(beast::tcp_stream& client,
                                   bhttp::response<bhttp::string_body> res, bool keep) {
  res.keep_alive(keep);
  res.prepare_payload();
  beast::error_code ec;
  co_await bhttp::async_write(client, res, redirect_error(use_awaitable, ec));
  co_return keep && !ec;
}

// The body is not read to its end after these answers, so the connection cannot go on unless
// the parser already holds the whole request.
asio::awaitable<bool> refuse(beast::tcp_stream& client, RequestParser& parser,
                             const http::Target& target, const std::optional<std::string>& origin,
                             unsigned status, std::string_view code, std::string_view message) {
  auto res = protocol_error(target.path, status, code, message, parser.get().version());
  apply_cors(res.base(), origin);
  const bool keep = parser.is_done() && parser.get().keep_alive();
  co_return co_await write_answer(client, std::move(res), keep);
}

}  // namespace

common::Result<std::shared_ptr<const ApiRelay>> ApiRelay::configured(
    const std::optional<std::string>& url) {
  auto base = url ? http::parse_upstream(*url) : http::configured_upstream();
  if (!base) return common::fail(base.error());
  auto relay = std::make_shared<ApiRelay>();
  relay->base = std::move(*base);
  if (relay->base.tls) {
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_default_verify_paths();
      ctx->set_verify_mode(asio::ssl::verify_peer);
      relay->tls = std::move(ctx);
    } catch (const std::exception&) {
      return common::fail(std::string(http::kClientInitError));
    }
  }
  return std::shared_ptr<const ApiRelay>(std::move(relay));
}

asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, Watchdog& watchdog,
                              RelayScratch& scratch, RequestParser& parser,
                              const http::Target& target,
                              const std::optional<std::string>& origin) {
  auto& req = parser.get();
  if (!has_api_key(req)) {
    co_return co_await refuse(client, parser, target, origin, 401, "authentication_required",
                              "An independent API key is required");
  }

  // The body, whole, up to the limit.
  beast::error_code ec;
  if (auto length = parser.content_length(); length && *length > relay.body_limit) {
    co_return co_await refuse(client, parser, target, origin, 413, "input_limit_exceeded",
                              "Request body is too large or incomplete");
  }
  if (!parser.is_done()) {
    auto expect = req.find(bhttp::field::expect);
    if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, req.version()};
      co_await bhttp::async_write(client, cont, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    parser.body_limit(relay.body_limit);
    auto& socket = client.socket();
    watchdog.watch(socket, relay.read_timeout);
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    while (!ec && !parser.is_done()) {
      // What has come already (often the whole body, read with the head) is taken at once;
      // only a piece still on its way is waited for, so a short body costs no scheduler turn.
      bhttp::read_some(socket, buffer, parser, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        ec = {};
        co_await bhttp::async_read_some(client, buffer, parser, redirect_error(use_awaitable, ec));
      }
      watchdog.touch();
    }
    watchdog.rest();
    if (ec) {
      co_return co_await refuse(client, parser, target, origin, 413, "input_limit_exceeded",
                                "Request body is too large or incomplete");
    }
  }

  // The upstream request: only the listed headers, in their order.
  write_request_head(scratch.request_head, req,
                     http::upstream_target(relay.base, target.path, target.query),
                     relay.base.host_header);
  const unsigned version = req.version();
  const bool client_keep = req.keep_alive();

  auto unavailable = [&]() -> asio::awaitable<bool> {
    auto res = protocol_error(target.path, 502, "upstream_unavailable", "Cloud API is unavailable",
                              version);
    apply_cors(res.base(), origin);
    co_return co_await write_answer(client, std::move(res), client_keep);
  };

  auto ex = co_await asio::this_coro::executor;
  // The connect limit covers the name lookup, the connect and the TLS handshake.
  const auto deadline = std::chrono::steady_clock::now() + relay.connect_timeout;
  for (bool first = true;; first = false) {
    // An idle connection from an earlier answer first (the pool drops those it finds closed).
    // The request is sent upstream once: only a pooled connection that refused its very first
    // byte (the upstream reset it while it was idle) is replaced by a new one. Once any byte
    // of the request has left, a failure is the client's 502, never a second sending: the
    // upstream may have read it and may be running it.
    auto up = first ? relay.pool.take(ex) : nullptr;
    const bool reused = up != nullptr;
    if (!up) {
      up = std::make_unique<Upstream>(ex);
    }
    RequestWatch watch(scratch.hangups, client.socket(), buffer, up->socket);
    struct Stop {
      Watchdog& w;
      RequestWatch& c;
      void now() {
        w.rest();
        c.stop();
      }
      ~Stop() { now(); }
    } stop_watches{watchdog, watch};
    // A client that has gone is not answered: its request is abandoned and the connection ends.
    watch.start();

    if (!reused) {
      auto endpoints = co_await relay.addresses.resolve(relay.base, relay.lookup, deadline);
      if (watch.gone()) co_return false;
      if (!endpoints) co_return co_await unavailable();
      watchdog.watch(up->socket, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::max(deadline - std::chrono::steady_clock::now(),
                                              std::chrono::steady_clock::duration::zero())));
      // Once the limit has passed, no further address is tried.
      auto in_time = [&watchdog](const boost::system::error_code&, const tcp::endpoint&) {
        return !watchdog.expired();
      };
      co_await asio::async_connect(up->socket, *endpoints, in_time, redirect_error(use_awaitable, ec));
      if (watch.gone()) co_return false;
      if (!ec) common::set_close_on_exec(up->socket.native_handle());
      if (ec || watchdog.expired()) {
        relay.addresses.forget();
        co_return co_await unavailable();
      }
      up->socket.set_option(tcp::no_delay(true), ec);
      up->socket.non_blocking(true, ec);
      if (relay.tls) {
        up->tls.emplace(up->socket, *relay.tls);
        boost::system::error_code addr_ec;
        asio::ip::make_address(relay.base.connect_host, addr_ec);
        if (addr_ec && !SSL_set_tlsext_host_name(up->tls->native_handle(),
                                                 relay.base.connect_host.c_str())) {
          co_return co_await unavailable();
        }
        up->tls->set_verify_callback(asio::ssl::host_name_verification(relay.base.connect_host));
        co_await up->tls->async_handshake(asio::ssl::stream_base::client,
                                          redirect_error(use_awaitable, ec));
        if (watch.gone()) co_return false;
        if (ec || watchdog.expired()) co_return co_await unavailable();
      }
    }

    scratch.upstream.clear();
    // Beast reads at most the buffer's free capacity at a time: room for large pieces.
    if (scratch.upstream.capacity() < RelayScratch::kPiece) {
      scratch.upstream.reserve(RelayScratch::kPiece);
    }
    if (!scratch.piece) scratch.piece.reset(new char[RelayScratch::kPiece]);
    UpstreamHead head(scratch.upstream);
    watchdog.watch(up->socket, relay.read_timeout);
    std::size_t sent = 0;
    const auto status =
        up->tls
            ? co_await exchange(*up->tls, watchdog, scratch.request_head, req.body(), head, sent)
            : co_await exchange(up->socket, watchdog, scratch.request_head, req.body(), head, sent);
    if (watch.gone()) co_return false;
    if (!status) {
      if (reused && sent == 0 && !watchdog.expired()) continue;
      co_return co_await unavailable();
    }
    const unsigned code = static_cast<unsigned>(*status);
    if (code >= 300 && code <= 399) {
      auto res = protocol_error(target.path, 502, "upstream_redirect",
                                "Cloud API returned an unexpected redirect", version);
      apply_cors(res.base(), origin);
      co_return co_await write_answer(client, std::move(res), client_keep);
    }
    char* const piece = scratch.piece.get();
    const Streamed streamed =
        up->tls ? co_await stream_answer(*up->tls, watchdog, head, piece, scratch.answer_head,
                                         client, version, client_keep, origin)
                : co_await stream_answer(up->socket, watchdog, head, piece, scratch.answer_head,
                                         client, version, client_keep, origin);
    stop_watches.now();
    // Nothing of the answer left: the client hears of the broken upstream answer as of a bad head.
    if (streamed == Streamed::unsent) co_return co_await unavailable();
    // The answer was read to its end and the upstream keeps the connection: it serves the
    // next request.
    if (head.parser->is_done() && head.parser->get().keep_alive() && head.buffer.size() == 0 &&
        !watchdog.expired() && !watch.gone() && up->socket.is_open()) {
      relay.pool.give_back(std::move(up));
    }
    co_return streamed == Streamed::keep;
  }
}

}  // namespace bridge::detail
