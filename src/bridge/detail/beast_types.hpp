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
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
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

// A connection to the upstream; `tls` is set when the base is https. `home` is the context
// (event loop) whose reactor the socket is registered with.
struct Upstream {
  explicit Upstream(const asio::any_io_executor& ex)
      : socket(ex), home(&asio::query(ex, asio::execution::context)) {}
  tcp::socket socket;
  const asio::execution_context* home;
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

  // Idle upstream connections, kept per event loop: a connection is taken only by requests
  // served on the loop it was made on, so that a socket never changes threads and no loop
  // waits for another's lock. At most `kIdleLimit` per loop, each kept at most `kIdleTime`. A
  // connection comes back only after an answer read to its end that let it stay open; one
  // that failed is closed. A new configuration makes a new relay, whose pools start empty.
  static constexpr std::size_t kIdleLimit = 8;
  static constexpr std::chrono::seconds kIdleTime{30};
  struct IdlePool {
    explicit IdlePool(const asio::execution_context* h) : home(h) {}
    const asio::execution_context* home;  // null: connections of any other context
    std::mutex mutex;
    std::vector<std::unique_ptr<Upstream>> idle;
  };
  // One pool per loop of `homes`, and one for any other context.
  void make_pools(const std::vector<const asio::execution_context*>& homes);
  mutable std::vector<std::unique_ptr<IdlePool>> pools;

  // An idle connection that is still open and quiet, or null: one of the context of `ex`
  // first, else a plain (not TLS) one of another loop, moved to the context of `ex`. Drops
  // the connections kept longer than `kIdleTime` that it meets.
  std::unique_ptr<Upstream> take_idle(const asio::any_io_executor& ex) const;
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
        lookup(other.lookup) {}

  static common::Result<std::shared_ptr<const ApiRelay>> configured(
      const std::optional<std::string>& url);
};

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

// The hang-ups of the client sockets served by one event loop, seen without a system call per
// request: each connection's socket is added once to an epoll set of the loop's own that
// reports only the end of the peer's stream, a reset or an error (EPOLLRDHUP, EPOLLHUP,
// EPOLLERR; edge-triggered, so data never wakes it), and one wait on that set's descriptor
// is kept with the loop's reactor. A hang-up marks the connection's entry and closes the
// upstream socket of the request being relayed, which fails its pending operation at once.
// Used on the loop's thread only.
class Hangups {
 public:
  struct Entry {
    bool hung_up = false;
    // The upstream socket of the request being relayed, closed when the client hangs up.
    tcp::socket* upstream = nullptr;
  };

  // The connection's registration; removes the entry when destroyed (the socket's close
  // removes it from the set).
  class Registration {
   public:
    Registration(Hangups* owner, std::uint64_t token, std::unique_ptr<Entry> entry)
        : owner_(owner), token_(token), entry_(std::move(entry)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    Entry& entry() { return *entry_; }
    // Takes `fd` out of the set before its socket moves to another loop.
    void remove(int fd);

   private:
    Hangups* owner_;
    std::uint64_t token_;
    std::unique_ptr<Entry> entry_;
  };

  // The set of the event loop `context` (made with the loop, see EventLoops).
  static Hangups& of(asio::io_context& context);

  explicit Hangups(asio::io_context& context);
  ~Hangups();
  // Watches `fd`; null when it cannot be (no set, or the kernel refused), and the caller
  // notices hang-ups some other way.
  std::unique_ptr<Registration> add(int fd);

 private:
  void arm();
  void fired();

  asio::io_context& context_;
  int set_ = -1;
  std::unique_ptr<asio::posix::stream_descriptor> wait_;
  bool armed_ = false;
  std::uint64_t next_token_ = 0;
  std::unordered_map<std::uint64_t, Entry*> entries_;
};

// What a connection's relayed requests reuse from one to the next instead of allocating it
// each time: the read buffer of upstream bytes, the buffer of one body piece and the texts of
// the upstream request's head and of the answer's head; and the connection's hang-up entry
// (null when the loop could not watch it: each request then watches the socket itself).
struct RelayScratch {
  Hangups::Entry* hangups = nullptr;
  static constexpr std::size_t kPiece = 64 * 1024;
  beast::flat_buffer upstream;
  std::unique_ptr<char[]> piece;
  std::string request_head;
  std::string answer_head;
};

// Calls `add(name, value)` for each CORS header of answers under "/api/", in their order;
// `origin` is the request's first Origin.
template <class Add>
void cors_headers(const std::optional<std::string>& origin, Add&& add) {
  if (origin) {
    add(bhttp::to_string(bhttp::field::access_control_allow_origin), std::string_view(*origin));
    add(bhttp::to_string(bhttp::field::vary), std::string_view("Origin"));
  }
  add(bhttp::to_string(bhttp::field::access_control_allow_methods), http::kCorsAllowMethods);
  add(bhttp::to_string(bhttp::field::access_control_allow_headers), http::kCorsAllowHeaders);
  add(bhttp::to_string(bhttp::field::access_control_expose_headers), http::kCorsExposeHeaders);
  add(std::string_view("access-control-allow-private-network"), std::string_view("true"));
}

// Sets the CORS headers of answers under "/api/"; `origin` is the request's first Origin.
void apply_cors(bhttp::fields& fields, const std::optional<std::string>& origin);

// A complete JSON error answer in the dialect of `path`.
bhttp::response<bhttp::string_body> protocol_error(std::string_view path, unsigned status,
                                                   std::string_view code,
                                                   std::string_view message, unsigned version);

// Relays one request whose head `parser` has read from `client` (route already matched):
// checks the API key, collects the body, forwards it and streams the answer back, CORS
// headers included. `watchdog` and `scratch` are the connection's; the watchdog rests again
// when this returns. Returns true when the client connection may serve another request.
asio::awaitable<bool> forward(const ApiRelay& relay, beast::tcp_stream& client,
                              beast::flat_buffer& buffer, Watchdog& watchdog,
                              RelayScratch& scratch, RequestParser& parser,
                              const http::Target& target, const std::optional<std::string>& origin);

}  // namespace bridge::detail
