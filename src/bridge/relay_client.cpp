// Forwarding of relay requests to the hosted service's API and streaming of its answers.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>

#include <cerrno>

#include "bridge/detail/beast_types.hpp"

namespace bridge::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

bool has_api_key(const bhttp::request<bhttp::string_body>& req) {
  for (auto name : http::kApiKeyHeaders) {
    auto it = req.find(name);
    if (it != req.end() && !it->value().empty()) return true;
  }
  return false;
}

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

// The upstream's time limits without a timer operation per read: the deadline moves with
// every completed operation and the timer is only re-armed when it fires. On expiry the
// upstream socket is closed, which fails the pending operation. Used on the connection's
// strand only.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(const asio::any_io_executor& ex, tcp::socket& socket)
      : timer_(ex), socket_(&socket) {}
  // Limits the time from now (and from every touch()) to `limit`.
  void limit(std::chrono::milliseconds limit) {
    limit_ = limit;
    touch();
    arm();
  }
  void touch() { last_ = std::chrono::steady_clock::now(); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

 private:
  void arm() {
    const auto generation = ++generation_;
    timer_.expires_at(last_ + limit_);  // a wait armed before ends as stale
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code) {
      if (self->stopped_ || generation != self->generation_) return;
      if (std::chrono::steady_clock::now() >= self->last_ + self->limit_) {
        self->expired_ = true;
        boost::system::error_code ignored;
        self->socket_->close(ignored);
        return;
      }
      self->arm();
    });
  }

  asio::steady_timer timer_;
  tcp::socket* socket_;
  std::chrono::steady_clock::time_point last_{};
  std::chrono::milliseconds limit_{0};
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  bool expired_ = false;
};

// Notices a client that leaves while its request is being relayed. It waits for the client
// socket to turn readable: bytes there (a pipelined next request) are moved into the
// connection's read buffer, up to a limit, so that the end of the stream behind them is seen
// too; the end of the stream or a reset closes the upstream socket, which fails the pending
// upstream operation at once. Used on the connection's strand only.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  ClientWatch(tcp::socket& client, beast::flat_buffer& buffer, tcp::socket& upstream)
      : client_(&client), buffer_(&buffer), upstream_(&upstream) {}

  void start() { arm(); }
  void stop() {
    if (std::exchange(stopped_, true)) return;
    boost::system::error_code ignored;
    client_->cancel(ignored);
  }
  bool gone() const { return gone_; }

 private:
  static constexpr std::size_t kPipelineLimit = 64 * 1024;

  void arm() {
    client_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      if (self->stopped_ || ec) return;
      self->check();
    });
  }

  void check() {
    for (;;) {
      // A pipelined request this large is left to the upstream's own time limits.
      if (buffer_->size() >= kPipelineLimit) return;
      auto space = buffer_->prepare(kPipelineLimit - buffer_->size());
      const ssize_t n = ::recv(client_->native_handle(), space.data(), space.size(), MSG_DONTWAIT);
      if (n > 0) {
        buffer_->commit(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        arm();
        return;
      }
      gone_ = true;
      boost::system::error_code ignored;
      upstream_->close(ignored);
      return;
    }
  }

  tcp::socket* client_;
  beast::flat_buffer* buffer_;
  tcp::socket* upstream_;
  bool stopped_ = false;
  bool gone_ = false;
};

// The upstream's addresses: the cached ones while they are fresh, else a lookup that is
// given up at `deadline` (the lookup itself may go on; its late result is dropped).
asio::awaitable<std::optional<std::vector<tcp::endpoint>>> lookup(
    const ApiRelay& relay, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  {
    std::lock_guard lock(relay.lookup_mutex);
    if (relay.resolved && relay.resolved->until > Clock::now()) co_return relay.resolved->endpoints;
  }
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    std::mutex m;
    std::optional<common::Result<std::vector<std::string>>> result;
    asio::steady_timer timer;
  };
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  auto done = [state, ex](common::Result<std::vector<std::string>> addresses) {
    {
      std::lock_guard lock(state->m);
      if (state->result) return;
      state->result = std::move(addresses);
    }
    asio::post(ex, [state] { state->timer.cancel(); });
  };
  const auto& host = relay.base.connect_host;
  if (relay.lookup) {
    relay.lookup(host, done);
  } else {
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(
        host, std::to_string(relay.base.port),
        [resolver, done](const boost::system::error_code& ec, tcp::resolver::results_type found) {
          if (ec) {
            done(common::fail(common::err(ec)));
            return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
          done(std::move(addresses));
        });
  }
  co_await state->timer.async_wait(asio::as_tuple(use_awaitable));
  std::vector<tcp::endpoint> endpoints;
  {
    std::lock_guard lock(state->m);
    if (!state->result) {
      state->result = common::fail(std::string("lookup timed out"));  // a late answer is dropped
      co_return std::nullopt;
    }
    if (!*state->result) co_return std::nullopt;
    for (const auto& text : **state->result) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(address, relay.base.port);
    }
  }
  if (endpoints.empty()) co_return std::nullopt;
  std::lock_guard lock(relay.lookup_mutex);
  relay.resolved = ApiRelay::Resolved{endpoints, Clock::now() + ApiRelay::kLookupTtl};
  co_return endpoints;
}

struct UpstreamHead {
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser{std::in_place};
  beast::flat_buffer buffer;
};

// Writes all of `buffers` to a socket in non-blocking mode: first without waiting, so that a
// socket with room takes the data with no completion round trip through the scheduler (and
// no hand-off to another io thread); what is left is written asynchronously.
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, const Buffers& buffers) {
  beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  while (beast::buffer_bytes(rest) > 0) {
    const auto n = socket.write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    co_await asio::async_write(socket, rest, redirect_error(use_awaitable, ec));
  }
  co_return ec;
}

// Reads the next piece of the upstream answer into `head`; on a plain socket (non-blocking)
// bytes that are already there are taken without waiting.
template <class Stream>
asio::awaitable<boost::system::error_code> read_piece(Stream& upstream, UpstreamHead& head) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    bhttp::read_some(upstream, head.buffer, *head.parser, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
  }
  co_await bhttp::async_read_some(upstream, head.buffer, *head.parser,
                                  redirect_error(use_awaitable, ec));
  co_return ec;
}

// Streams the upstream answer whose head `head.parser` holds to the client. Returns whether
// the client connection may go on.
template <class Stream>
asio::awaitable<bool> stream_answer(Stream& upstream, Watchdog& watchdog, UpstreamHead& head,
                                    beast::tcp_stream& client, unsigned version, bool client_keep,
                                    const std::optional<std::string>& origin) {
  const auto& up = head.parser->get();
  bhttp::response<bhttp::empty_body> res;
  res.version(version);
  res.result(up.result_int());
  for (const auto& field : up) res.insert(field.name_string(), field.value());
  remove_hop_headers(res.base());
  for (auto name : http::kStrippedHeaders) res.erase(name);
  res.set(bhttp::field::cache_control, "no-store");
  apply_cors(res.base(), origin);

  const unsigned status = up.result_int();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool chunked = version >= 11 && !bodiless;
  if (chunked) res.chunked(true);
  bool keep = client_keep && version >= 11;
  res.keep_alive(keep);

  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(res);
  co_await bhttp::async_write_header(client, sr, redirect_error(use_awaitable, ec));
  if (ec) co_return false;
  if (bodiless) co_return keep;

  auto& socket = client.socket();
  socket.non_blocking(true, ec);
  if (ec) co_return false;
  constexpr std::size_t kPiece = 64 * 1024;
  const std::unique_ptr<char[]> chunk(new char[kPiece]);
  bool last_written = false;
  while (!head.parser->is_done()) {
    auto& body = head.parser->get().body();
    body.data = chunk.get();
    body.size = kPiece;
    ec = co_await read_piece(upstream, head);
    watchdog.touch();
    if (ec == bhttp::error::need_buffer) ec = {};
    const std::size_t n = kPiece - head.parser->get().body().size;
    if (n > 0) {
      const auto data = asio::buffer(chunk.get(), n);
      boost::system::error_code wec;
      if (!chunked) {
        wec = co_await write_all(socket, data);
      } else if (head.parser->is_done()) {
        // The whole rest of the answer: its last piece and the end in one write.
        wec = co_await write_all(socket,
                                 beast::buffers_cat(bhttp::make_chunk(data), bhttp::make_chunk_last()));
        last_written = true;
      } else {
        wec = co_await write_all(socket, bhttp::make_chunk(data));
      }
      if (wec) co_return false;
    }
    if (ec) {
      if (head.parser->is_done()) break;
      co_return false;  // the upstream body broke off: so does the answer
    }
  }
  if (chunked) {
    if (!last_written && co_await write_all(socket, bhttp::make_chunk_last())) co_return false;
  } else {
    keep = false;
  }
  co_return keep;
}

template <class Stream>
asio::awaitable<std::optional<bhttp::status>> exchange(Stream& upstream, Watchdog& watchdog,
                                                       bhttp::request<bhttp::string_body>& out,
                                                       UpstreamHead& head) {
  beast::error_code ec;
  co_await bhttp::async_write(upstream, out, redirect_error(use_awaitable, ec));
  if (ec) co_return std::nullopt;
  watchdog.touch();
  // Interim answers (103 Early Hints, 100 Continue) come before the final one and are not
  // relayed; 101 is final here, as the upstream is never asked to switch protocols.
  for (;;) {
    head.parser->body_limit(boost::none);
    co_await bhttp::async_read_header(upstream, head.buffer, *head.parser,
                                      redirect_error(use_awaitable, ec));
    watchdog.touch();
    if (ec) co_return std::nullopt;
    const unsigned code = head.parser->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    head.parser.emplace();
  }
  co_return head.parser->get().result();
}

}  // namespace

std::unique_ptr<Upstream> ApiRelay::take_idle() const {
  const auto now = std::chrono::steady_clock::now();
  for (;;) {
    std::unique_ptr<Upstream> up;
    {
      std::lock_guard lock(idle_mutex);
      if (idle.empty()) return nullptr;
      up = std::move(idle.back());
      idle.pop_back();
    }
    if (now - up->idle_since >= kIdleTime) continue;
    // An idle connection has nothing to say: readable means closed (or a stray byte).
    char byte;
    const ssize_t n = ::recv(up->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return up;
  }
}

void ApiRelay::give_back(std::unique_ptr<Upstream> up) const {
  up->idle_since = std::chrono::steady_clock::now();
  std::lock_guard lock(idle_mutex);
  if (idle.size() < kIdleLimit) idle.push_back(std::move(up));
}

void ApiRelay::forget_addresses() const {
  std::lock_guard lock(lookup_mutex);
  resolved.reset();
}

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

void remove_hop_headers(bhttp::fields& fields) {
  auto connection = fields.find(bhttp::field::connection);
  if (connection != fields.end()) {
    const std::string value(connection->value());
    const bool ascii = std::all_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b >= 32 && b <= 126) || b == '\t';
    });
    if (ascii) {
      std::vector<std::string> names;
      std::size_t start = 0;
      while (start <= value.size()) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::string part = value.substr(start, comma - start);
        const auto first = part.find_first_not_of(" \t");
        const auto last = part.find_last_not_of(" \t");
        part = first == std::string::npos ? "" : part.substr(first, last - first + 1);
        const bool token = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        });
        if (token) names.push_back(part);
        start = comma + 1;
      }
      for (const auto& name : names) fields.erase(name);
    }
  }
  for (auto name : http::kHopHeaders) fields.erase(name);
}

asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, RequestParser& parser,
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
    if (expect != req.end() && iequals(expect->value(), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, req.version()};
      co_await bhttp::async_write(client, cont, redirect_error(use_awaitable, ec));
      if (ec) co_return false;
    }
    parser.body_limit(relay.body_limit);
    while (!parser.is_done()) {
      client.expires_after(relay.read_timeout);
      co_await bhttp::async_read_some(client, buffer, parser, redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    client.expires_never();
    if (ec) {
      co_return co_await refuse(client, parser, target, origin, 413, "input_limit_exceeded",
                                "Request body is too large or incomplete");
    }
  }

  // The upstream request: only the listed headers, in their order.
  const auto upstream_target = http::upstream_target(relay.base, target.path, target.query);
  bhttp::request<bhttp::string_body> out{req.method(), upstream_target, 11};
  out.set(bhttp::field::host, relay.base.host_header);
  for (auto name : http::kForwardedHeaders) {
    auto it = req.find(name);
    if (it != req.end()) out.insert(name, it->value());
  }
  out.body() = std::move(req.body());
  if (req.method() != bhttp::verb::get || !out.body().empty()) {
    out.content_length(out.body().size());
  }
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
    // An idle connection from an earlier answer first; one that fails before any byte of the
    // answer came back is given up and the request sent once more over a new connection (the
    // upstream closed it while it was idle).
    auto up = first ? relay.take_idle() : nullptr;
    const bool reused = up != nullptr;
    if (!up) {
      up = std::make_unique<Upstream>(relay.io ? relay.io : ex);
    }
    auto watchdog = std::make_shared<Watchdog>(ex, up->socket);
    auto watch = std::make_shared<ClientWatch>(client.socket(), buffer, up->socket);
    struct Stop {
      Watchdog& w;
      ClientWatch& c;
      void now() {
        w.stop();
        c.stop();
      }
      ~Stop() { now(); }
    } stop_watches{*watchdog, *watch};
    // A client that has gone is not answered: its request is abandoned and the connection ends.
    watch->start();

    if (!reused) {
      auto endpoints = co_await lookup(relay, deadline);
      if (watch->gone()) co_return false;
      if (!endpoints) co_return co_await unavailable();
      watchdog->limit(std::chrono::duration_cast<std::chrono::milliseconds>(
          std::max(deadline - std::chrono::steady_clock::now(),
                   std::chrono::steady_clock::duration::zero())));
      // Once the limit has passed, no further address is tried.
      auto in_time = [&watchdog](const boost::system::error_code&, const tcp::endpoint&) {
        return !watchdog->expired();
      };
      co_await asio::async_connect(up->socket, *endpoints, in_time, redirect_error(use_awaitable, ec));
      if (watch->gone()) co_return false;
      if (!ec) common::set_close_on_exec(up->socket.native_handle());
      if (ec || watchdog->expired()) {
        relay.forget_addresses();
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
        if (watch->gone()) co_return false;
        if (ec || watchdog->expired()) co_return co_await unavailable();
      }
    }

    UpstreamHead head;
    // Beast reads at most the buffer's free capacity at a time: room for large pieces.
    head.buffer.reserve(64 * 1024);
    watchdog->limit(relay.read_timeout);
    const auto status = up->tls ? co_await exchange(*up->tls, *watchdog, out, head)
                                : co_await exchange(up->socket, *watchdog, out, head);
    if (watch->gone()) co_return false;
    if (!status) {
      if (reused && !head.parser->got_some() && !watchdog->expired()) continue;
      co_return co_await unavailable();
    }
    const unsigned code = static_cast<unsigned>(*status);
    if (code >= 300 && code <= 399) {
      auto res = protocol_error(target.path, 502, "upstream_redirect",
                                "Cloud API returned an unexpected redirect", version);
      apply_cors(res.base(), origin);
      co_return co_await write_answer(client, std::move(res), client_keep);
    }
    const bool keep =
        up->tls ? co_await stream_answer(*up->tls, *watchdog, head, client, version, client_keep,
                                         origin)
                : co_await stream_answer(up->socket, *watchdog, head, client, version, client_keep,
                                         origin);
    stop_watches.now();
    // The answer was read to its end and the upstream keeps the connection: it serves the
    // next request.
    if (head.parser->is_done() && head.parser->get().keep_alive() && head.buffer.size() == 0 &&
        !watchdog->expired() && !watch->gone() && up->socket.is_open()) {
      relay.give_back(std::move(up));
    }
    co_return keep;
  }
}

}  // namespace bridge::detail
