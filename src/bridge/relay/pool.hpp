// The upstream pool: connections to the upstream kept open between relayed requests, per
// event loop.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace bridge::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

// Idle upstream connections, kept per event loop: a connection is taken by requests served on
// the loop it was made on first, so that a socket rarely changes threads and no loop waits for
// another's lock. At most `kIdleLimit` per loop, each kept at most `kIdleTime`. A connection
// is given back only after an answer read to its end that let it stay open; one that failed is
// closed by its owner. A new configuration makes a new relay, whose pool starts empty.
//
// make() is called once, before any request; take() and give_back() may then be called from
// any loop at the same time (each loop's pool has its own lock).
class UpstreamPool {
 public:
  static constexpr std::size_t kIdleLimit = 8;
  static constexpr std::chrono::seconds kIdleTime{30};

  // One pool per loop of `homes`, and one for any other context. Without make() the pool
  // keeps nothing: take() finds nothing and give_back() closes the connection.
  void make(const std::vector<const asio::execution_context*>& homes);

  // An idle connection that is still open and quiet, or null: one of the context of `ex`
  // first, else a plain (not TLS) one of another loop, moved to the context of `ex` (a TLS
  // stream cannot move). Closes the connections kept longer than `kIdleTime` and those found
  // closed (or with a stray byte) that it meets.
  std::unique_ptr<Upstream> take(const asio::any_io_executor& ex);

  // Keeps `up` in the pool of its home loop, stamped idle from now; closes it when that pool
  // is full.
  void give_back(std::unique_ptr<Upstream> up);

 private:
  struct Idle {
    explicit Idle(const asio::execution_context* h) : home(h) {}
    const asio::execution_context* home;  // null: connections of any other context
    std::mutex mutex;
    std::vector<std::unique_ptr<Upstream>> idle;
  };

  Idle& pool_of(const asio::execution_context* home);
  static std::unique_ptr<Upstream> take_from(Idle& pool, bool plain_only);

  std::vector<std::unique_ptr<Idle>> pools_;
};

}  // namespace bridge::detail
