// The listener, the per-connection HTTP service and the front door of the bridge.
#include "bridge/server.hpp"

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <initializer_list>
#include <mutex>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/core/detail/sha1.hpp>

#include "bridge/checks.hpp"
#include "bridge/event_loops.hpp"
#include "bridge/peer.hpp"
#include "bridge/detail/beast_types.hpp"
#include "bridge/detail/budget.hpp"
#include "bridge/detail/transport.hpp"
#include "bridge/relay/forward.hpp"
#include "bridge/relay/headers.hpp"
#include "common/crypto.hpp"
#include "common/fd.hpp"

namespace bridge {

using namespace detail;
using asio::redirect_error;
using asio::use_awaitable;

namespace detail {

void apply_cors(bhttp::fields& fields, const std::optional<std::string>& origin) {
  cors_headers(origin, [&fields](std::string_view name, std::string_view value) {
    fields.set(name, value);
  });
}

bhttp::response<bhttp::string_body> protocol_error(std::string_view path, unsigned status,
                                                   std::string_view code,
                                                   std::string_view message, unsigned version) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(status);
  res.set(bhttp::field::content_type, "application/json");
  res.body() = http::protocol_error_body(path, status, code, message);
  res.prepare_payload();
  return res;
}

}  // namespace detail

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// The room of a connection's read buffer. Beast reads as much as the buffer has room for (512
// bytes at least), and a flat buffer grows only when asked for more than it holds: left to
// itself it would read a request of a 2 KiB body in five reads of 512 bytes.
constexpr std::size_t kReadRoom = 64 * 1024;

// One run of the accept task: shared by its connections.
struct Run {
  ServerOptions options;
  common::runtime::Runtime* runtime = nullptr;
  // The loops an upgraded connection moves to (made when the server started).
  EventLoops* sessions = nullptr;
  std::shared_ptr<const ApiRelay> relay;
  std::vector<std::string> web_origins;
  // The server's count of open connections (Server::connections()).
  std::shared_ptr<std::atomic<std::size_t>> open;
  std::uint16_t port = 0;
  // The application's own account: the only one whose programs the bridge serves.
  uid_t user = 0;
  // The whole answer to a connection from another account.
  std::string foreign_refusal;
  // What the server's WebSocket readers share for large messages.
  std::shared_ptr<ByteBudget> parse_budget;
};

// The answer written to a connection of another account before it is closed. Nothing of its
// request is read, so the path that picks the error body's dialect is unknown: the default one.
std::string foreign_refusal_text() {
  const auto body = http::protocol_error_body("", 403, "untrusted_user",
                                              "This user account cannot access the local client");
  return "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Whether the peer of `socket`, connected from `peer` to `local`, is a program of the
// application's own account. A lookup that fails counts as another account.
bool own_user(const Run& run, tcp::socket& socket, const tcp::endpoint& peer,
              const tcp::endpoint& local) {
  if (!peer.address().is_v4() || !local.address().is_v4()) return false;
  auto& lookup = peer_lookup(asio::query(socket.get_executor(), asio::execution::context));
  const auto owner = lookup.owner({peer.address().to_v4().to_uint(), peer.port()},
                                  {local.address().to_v4().to_uint(), local.port()});
  return owner && *owner == run.user;
}

// Gives back the connection slot counted by the accept task when the last holder lets go.
struct Permit {
  explicit Permit(std::shared_ptr<Run> r) : run(std::move(r)) {}
  ~Permit() { run->open->fetch_sub(1); }
  std::shared_ptr<Run> run;
};

bool has_token(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ',' || value[i] == ' ' || value[i] == '\t')) ++i;
    const auto start = i;
    while (i < value.size() && value[i] != ',' && value[i] != ' ' && value[i] != '\t') ++i;
    if (i > start && beast::iequals(value.substr(start, i - start), token)) return true;
  }
  return false;
}

bool valid_upgrade(const bhttp::request<bhttp::string_body>& req) {
  if (req.method() != bhttp::verb::get || req.version() < 11) return false;
  auto connection = req.find(bhttp::field::connection);
  auto upgrade = req.find(bhttp::field::upgrade);
  auto version = req.find(bhttp::field::sec_websocket_version);
  auto key = req.find(bhttp::field::sec_websocket_key);
  return connection != req.end() && has_token(connection->value(), "upgrade") &&
         upgrade != req.end() && beast::iequals(upgrade->value(), "websocket") &&
         version != req.end() && version->value() == "13" && key != req.end();
}

// The Sec-WebSocket-Accept value for `key`, whatever its length.
std::string accept_value(std::string_view key) {
  constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid.data(), kGuid.size());
  char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, &digest[0]);
  return common::base64_encode(std::string_view(digest, sizeof(digest)));
}

// Beast checks the handshake again and answers some that `valid_upgrade` accepts with its
// own 400 (a key longer than 24 characters, "Connection: keep-alive Upgrade"). It is given
// the handshake in the one form it takes; the answer then carries the client's own key's
// accept value and the client's HTTP version.
bhttp::request<bhttp::string_body> canonical_handshake(const bhttp::request<bhttp::string_body>& req) {
  bhttp::request<bhttp::string_body> out{bhttp::verb::get, req.target(), 11};
  out.set(bhttp::field::host, "localhost");
  out.set(bhttp::field::connection, "Upgrade");
  out.set(bhttp::field::upgrade, "websocket");
  out.set(bhttp::field::sec_websocket_version, "13");
  out.set(bhttp::field::sec_websocket_key, "AAAAAAAAAAAAAAAAAAAAAA==");
  return out;
}

// The HTTP parser refuses a "Connection" value whose tokens are separated by spaces
// ("keep-alive Upgrade"), which the upgrade rules accept. It stops at that field: `parsed`
// holds the request line and the fields before it, `buffer` the rest of the head. Puts the
// whole head back into `buffer` with commas between such a value's tokens; false when there
// is nothing to rewrite.
bool comma_separate_connection(beast::flat_buffer& buffer, const RequestParser& parsed) {
  const auto& req = parsed.get();
  std::string head = std::string(req.method_string()) + " " + std::string(req.target()) +
                     " HTTP/" + std::to_string(req.version() / 10) + "." +
                     std::to_string(req.version() % 10) + "\r\n";
  for (const auto& field : req) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head.append(static_cast<const char*>(buffer.data().data()), buffer.size());
  const auto end = head.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  bool changed = false;
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos) {
    const auto start = line + 2;
    const auto stop = head.find("\r\n", start);
    const auto colon = head.find(':', start);
    if (colon != std::string::npos && colon < stop) {
      const std::string_view name(head.data() + start, colon - start);
      if (beast::iequals(name, "connection") || beast::iequals(name, "proxy-connection")) {
        auto first = head.find_first_not_of(" \t", colon + 1);
        auto last = head.find_last_not_of(" \t", stop - 1);
        if (first != std::string::npos && first < stop && last >= first) {
          std::string value;
          bool gap = false;
          for (auto i = first; i <= last; ++i) {
            const char c = head[i];
            if (c == ' ' || c == '\t' || c == ',') {
              gap = true;
              continue;
            }
            if (gap && !value.empty()) value += ", ";
            gap = false;
            value += c;
          }
          if (value != head.substr(first, last - first + 1)) {
            head.replace(first, last - first + 1, value);
            changed = true;
          }
        }
      }
    }
    line = head.find("\r\n", start);
    if (line != std::string::npos && head.compare(line, 4, "\r\n\r\n") == 0) break;
  }
  if (!changed) return false;
  buffer.consume(buffer.size());
  auto space = buffer.prepare(head.size());
  std::memcpy(space.data(), head.data(), head.size());
  buffer.commit(head.size());
  return true;
}

// The connection's socket, registered with the reactor of `ex` instead of its own; nullopt
// (the connection closed) when that fails.
std::optional<tcp::socket> move_socket(tcp::socket socket, const asio::any_io_executor& ex) {
  beast::error_code ec;
  const int fd = socket.release(ec);
  if (ec) return std::nullopt;
  tcp::socket moved(ex);
  moved.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::nullopt;
  }
  return moved;
}

asio::awaitable<void> upgrade(std::shared_ptr<Run> run, std::shared_ptr<Permit> permit,
                              beast::tcp_stream stream, bhttp::request<bhttp::string_body> req) {
  stream.expires_never();
  const unsigned version = req.version();
  std::string accept = accept_value(req[bhttp::field::sec_websocket_key]);
  WebSocket ws(std::move(stream));
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = run->options.hello_timeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(
      [version, accept = std::move(accept)](websocket::response_type& res) {
        res.erase(bhttp::field::server);
        res.version(version);
        res.set(bhttp::field::connection, "Upgrade");
        res.set(bhttp::field::sec_websocket_accept, accept);
      }));
  ws.read_message_max(static_cast<std::size_t>(http::kBodyLimit));
  ws.write_buffer_bytes(131072);
  beast::error_code ec;
  const auto handshake = canonical_handshake(req);
  co_await ws.async_accept(handshake, redirect_error(use_awaitable, ec));
  if (ec) co_return;
  TransportOptions options;
  options.ports = run->options.ports;
  options.runtime = run->runtime;
  options.hello_timeout = run->options.hello_timeout;
  options.idle_timeout = run->options.idle_timeout;
  options.keepalive_interval = run->options.keepalive_interval;
  options.message_limit = static_cast<std::size_t>(http::kBodyLimit);
  options.event_frames = run->options.event_buffer_frames;
  options.event_bytes = run->options.event_buffer_bytes;
  options.slow_consumer_limit = run->options.slow_consumer_limit;
  options.parse_budget = run->parse_budget;
  options.message_progress_limit = run->options.parse_budget.progress_limit;
  options.budget_wait_limit = run->options.parse_budget.wait_limit;
  co_await serve_websocket(std::move(ws), std::move(options));
  (void)permit;  // held until the WebSocket session ends
}

asio::awaitable<void> serve_requests(std::shared_ptr<Run> run, std::shared_ptr<Permit> permit,
                                     EventLoops::Seat seat, tcp::socket socket,
                                     beast::flat_buffer buffer, std::uint16_t port);

asio::awaitable<void> serve_connection(std::shared_ptr<Run> run, std::shared_ptr<Permit> permit,
                                       EventLoops::Seat seat, tcp::socket socket,
                                       tcp::endpoint peer) {
  boost::system::error_code port_ec;
  const auto local = socket.local_endpoint(port_ec);
  const std::uint16_t port = port_ec ? run->port : local.port();
  // Every account of the machine can reach the port; only the application's own may use it.
  // Another's connection is answered and closed before a byte of it is read (an answer left
  // in the socket is read by the client before the reset that the close sends).
  if (!own_user(*run, socket, peer,
                port_ec ? tcp::endpoint(asio::ip::address_v4::loopback(), port) : local)) {
    (void)::send(socket.native_handle(), run->foreign_refusal.data(),
                 run->foreign_refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  socket.set_option(tcp::no_delay(true), port_ec);
  beast::flat_buffer buffer;
  buffer.reserve(kReadRoom);
  co_await serve_requests(std::move(run), std::move(permit), std::move(seat), std::move(socket),
                          std::move(buffer), port);
}

// The requests of one connection, on the loop of its seat, until it closes or moves to
// another loop (between two requests, with what it has read of the next).
asio::awaitable<void> serve_requests(std::shared_ptr<Run> run, std::shared_ptr<Permit> permit,
                                     EventLoops::Seat seat, tcp::socket socket,
                                     beast::flat_buffer buffer, std::uint16_t port) {
  // Hang-ups are watched while the connection is on this loop (one system call here, none per
  // request).
  auto hangups = Hangups::of(seat.loop()).add(socket.native_handle());
  beast::tcp_stream stream(std::move(socket));
  bool unread_body = false;
  const auto watchdog = std::make_shared<Watchdog>(stream.get_executor());
  struct StopWatchdog {
    Watchdog& w;
    ~StopWatchdog() { w.stop(); }
  } stop_watchdog{*watchdog};
  RelayScratch scratch;
  if (hangups) scratch.hangups = &hangups->entry();
  // The socket, out of this loop's hang-up set and reactor, registered with the reactor of
  // `ex` (nullopt: the connection closed).
  const auto leave_for = [&](const asio::any_io_executor& ex) {
    if (hangups) hangups->remove(stream.socket().native_handle());
    return move_socket(stream.release_socket(), ex);
  };

  for (bool first = true;; first = false) {
    if (!first && seat.hand_on()) {
      auto& loop = seat.loop();
      auto moved = leave_for(loop.get_executor());
      if (moved) {
        asio::co_spawn(loop,
                       serve_requests(std::move(run), std::move(permit), std::move(seat),
                                      std::move(*moved), std::move(buffer), port),
                       asio::detached);
      }
      co_return;
    }
    std::optional<RequestParser> holder;
    beast::error_code ec;
    watchdog->watch(stream.socket(), run->options.header_timeout);
    for (bool retried = false;; retried = true) {
      holder.emplace();
      holder->header_limit(kHeaderLimit);
      holder->body_limit(boost::none);
      co_await bhttp::async_read_header(stream, buffer, *holder, redirect_error(use_awaitable, ec));
      if (ec != bhttp::error::bad_value || retried || !comma_separate_connection(buffer, *holder)) break;
    }
    watchdog->rest();
    if (ec) break;
    RequestParser& parser = *holder;

    auto& req = parser.get();
    std::optional<std::string> origin;
    if (auto it = req.find(bhttp::field::origin); it != req.end()) origin = std::string(it->value());
    std::optional<std::string_view> host;
    if (auto it = req.find(bhttp::field::host); it != req.end()) host = it->value();
    const auto target = http::split_target(req.target());
    const bool api = target.path.starts_with("/api/");
    const unsigned version = req.version();
    bool keep = req.keep_alive();

    bhttp::response<bhttp::string_body> res;
    if (!host_allowed(host, port)) {
      res = protocol_error(target.path, 403, "invalid_host", "Invalid local service address",
                           version);
    } else if (target.path == "/v1") {
      if (origin && !origin_trusted(*origin, run->web_origins)) {
        res = protocol_error(target.path, 403, "untrusted_origin",
                             "This website cannot access the local client", version);
      } else if (!valid_upgrade(req) || !parser.is_done()) {
        res = protocol_error(target.path, 400, "invalid_upgrade", "Invalid WebSocket upgrade",
                             version);
      } else {
        // The session runs on a loop of its own set, away from the relay's connections.
        auto moved = leave_for(run->sessions->next().get_executor());
        if (moved) {
          auto ex = moved->get_executor();
          asio::co_spawn(ex,
                         upgrade(run, std::move(permit), beast::tcp_stream(std::move(*moved)),
                                 parser.release()),
                         asio::detached);
        }
        co_return;
      }
    } else if (req.method() == bhttp::verb::options && api) {
      res.version(version);
      res.result(bhttp::status::no_content);
    } else if (http::match_route(std::string_view(req.method_string()), target.path)) {
      keep = co_await forward(*run->relay, stream, buffer, *watchdog, scratch, parser, target,
                              origin);
      if (!keep) {
        unread_body = !parser.is_done();
        break;
      }
      continue;
    } else {
      res = protocol_error(target.path, 404, "not_found", "API endpoint not found", version);
    }
    if (api) apply_cors(res.base(), origin);
    if (!parser.is_done()) keep = false;
    res.keep_alive(keep);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, redirect_error(use_awaitable, ec));
    if (ec || !keep) {
      unread_body = !ec && !parser.is_done();
      break;
    }
  }
  // Closing with unread bytes (the body of a refused request) would send a reset, which may
  // destroy the answer before the client has read it: the sending side is shut down first and
  // what the client still sends is read and dropped, for a short while at most.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec && unread_body) {
    stream.expires_after(run->options.close_drain);
    std::vector<char> sink(64 * 1024);
    while (!ec) {
      co_await stream.async_read_some(asio::buffer(sink), redirect_error(use_awaitable, ec));
    }
  }
  stream.close();
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(std::move(o)) {}
  ServerOptions options;
  std::optional<asio::strand<asio::any_io_executor>> strand;
  std::optional<tcp::acceptor> acceptor;
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> closed{false};
  std::function<void(std::string)> on_stopped;
  // The connections holding a permit (shared with the accept task's Run).
  std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
  // The loops of plain HTTP connections and of WebSocket sessions, made before the bind.
  EventLoops* loops = nullptr;
  EventLoops* sessions = nullptr;

  void stopped(std::string text) {
    if (acceptor) {
      beast::error_code ignored;
      acceptor->close(ignored);
    }
    if (!closed.exchange(true) && on_stopped) on_stopped(std::move(text));
  }
};

namespace {

bool is_errno(const boost::system::error_code& ec, std::initializer_list<int> values) {
  return ec.category() == boost::system::system_category() &&
         std::find(values.begin(), values.end(), ec.value()) != values.end();
}

// The process has no descriptor or memory left for the next connection for now: it stays in
// the listen queue until some is free again.
bool out_of_resources(const boost::system::error_code& ec) {
  return is_errno(ec, {EMFILE, ENFILE, ENOBUFS, ENOMEM});
}

// The connection at the head of the listen queue failed before it was accepted: accept(2)
// passes on such network errors of the new socket, and the next connection may be fine.
bool connection_failed_early(const boost::system::error_code& ec) {
  return is_errno(ec, {ECONNABORTED, EPROTO, ENOPROTOOPT, ENETDOWN, ENONET, EHOSTDOWN,
                       EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EINTR});
}

asio::awaitable<void> accept_task(std::shared_ptr<Server::Impl> self) {
  auto relay = ApiRelay::configured(self->options.upstream_url);
  if (!relay) {
    self->stopped(relay.error());
    co_return;
  }
  auto run = std::make_shared<Run>();
  run->options = self->options;
  auto tuned = std::make_shared<ApiRelay>(**relay);
  tuned->connect_timeout = self->options.upstream_connect_timeout;
  tuned->read_timeout = self->options.upstream_read_timeout;
  tuned->body_limit = self->options.body_limit;
  tuned->lookup = self->options.upstream_lookup;
  auto& loops = *self->loops;
  std::vector<const asio::execution_context*> homes;
  for (std::size_t i = 0; i < loops.size(); ++i) homes.push_back(&loops.at(i));
  tuned->pool.make(homes);
  run->relay = std::move(tuned);
  run->open = self->open;
  run->web_origins = self->options.web_origins ? *self->options.web_origins
                                               : web_origins_from_environment();
  run->port = self->port.load();
  run->sessions = self->sessions;
  run->user = ::geteuid();
  run->foreign_refusal = foreign_refusal_text();
  run->parse_budget = std::make_shared<ByteBudget>(self->options.parse_budget.bytes);
  run->runtime =
      self->options.runtime != nullptr ? self->options.runtime : &common::runtime::global();
  asio::steady_timer pause(*self->strand);

  tcp::endpoint peer;
  for (;;) {
    const auto chosen = loops.choose();
    auto [ec, socket] = co_await self->acceptor->async_accept(
        loops.at(chosen).get_executor(), peer, asio::as_tuple(use_awaitable));
    if (ec) {
      if (self->closed.load()) co_return;
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (connection_failed_early(ec)) continue;
      if (out_of_resources(ec)) {
        pause.expires_after(self->options.accept_pause);
        co_await pause.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      self->stopped(common::err(ec));
      co_return;
    }
    common::set_close_on_exec(socket.native_handle());
    if (run->open->fetch_add(1) >= self->options.max_connections) {
      run->open->fetch_sub(1);
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto permit = std::make_shared<Permit>(run);
    auto seat = loops.seat_on(chosen);
    auto ex = socket.get_executor();
    asio::co_spawn(
        ex, serve_connection(run, std::move(permit), std::move(seat), std::move(socket), peer),
        asio::detached);
  }
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() { close(); }

common::Status Server::start(std::function<void(std::string)> on_stopped) {
  // The loops' threads start here, where a refusal fails the start, and never when a client
  // connects.
  impl_->loops = impl_->options.loops;
  if (impl_->loops == nullptr) {
    auto shared = EventLoops::shared();
    if (!shared) return common::fail(shared.error());
    impl_->loops = *shared;
  }
  auto sessions = EventLoops::sessions();
  if (!sessions) return common::fail(sessions.error());
  impl_->sessions = *sessions;
  auto& rt =
      impl_->options.runtime != nullptr ? *impl_->options.runtime : common::runtime::global();
  impl_->strand.emplace(asio::make_strand(rt.executor()));
  tcp::acceptor acceptor(*impl_->strand);
  beast::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), impl_->options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Children (the web view's processes, terminals, opened programs) must not inherit the
  // listening socket: they would keep the port bound after the application ends.
  if (!ec) common::set_close_on_exec(acceptor.native_handle());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) return common::fail(common::err(ec));
  impl_->port = acceptor.local_endpoint().port();
  impl_->acceptor.emplace(std::move(acceptor));
  impl_->on_stopped = std::move(on_stopped);
  asio::co_spawn(*impl_->strand, accept_task(impl_), asio::detached);
  return {};
}

std::uint16_t Server::port() const { return impl_->port.load(); }

std::size_t Server::connections() const { return impl_->open->load(); }

void Server::close() {
  if (!impl_->strand || impl_->closed.exchange(true)) return;
  asio::post(*impl_->strand, [self = impl_] {
    beast::error_code ignored;
    if (self->acceptor) self->acceptor->close(ignored);
  });
}

}  // namespace bridge
