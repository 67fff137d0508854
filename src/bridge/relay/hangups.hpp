// The hang-up watch: noticing a client that leaves while its request is relayed, so that the
// upstream request is abandoned at once instead of holding a connection slot until the
// upstream answers.
//
// Everything here runs on the event loop that serves the client connection, and only there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace bridge::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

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

// Notices a client that leaves while its request is being relayed, for a connection the loop's
// Hangups could not take. It waits for the client socket to turn readable: bytes there (a
// pipelined next request) are moved into the connection's read buffer, up to a limit, so that
// the end of the stream behind them is seen too; the end of the stream or a reset closes the
// upstream socket, which fails the pending upstream operation at once. Used on the
// connection's thread only; held by shared_ptr, which its pending operations keep alive.
//
// The wait is a one-byte read that only peeks: unlike a wait operation, which makes the
// reactor re-register the socket (an epoll_ctl call per request), a read queues without a
// system call when the socket was drained by the last read; and a peek leaves the bytes in the
// socket, so none is lost when the watch is stopped while its completion is still queued.
//
// Once the read buffer holds the limit, the bytes still in the socket keep it readable: a wait
// for readability would complete at once, over and over. The end of the stream or a reset
// behind them is then waited for on an epoll set of the watch's own that holds only the client
// socket and reports only its hang-ups (EPOLLRDHUP, EPOLLHUP, EPOLLERR); the set's descriptor
// turns readable when that happens. It is made only for such a client. When it cannot be made,
// the hang-up is left to the upstream's own time limits.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  // The three objects must outlive the watch's last pending operation (stop() cancels them).
  ClientWatch(tcp::socket& client, beast::flat_buffer& buffer, tcp::socket& upstream)
      : client_(&client), buffer_(&buffer), upstream_(&upstream) {}

  void start() { arm(); }
  // Cancels the watch's pending operations; their completions do nothing. Idempotent.
  void stop();
  // Whether the client has hung up (and the upstream socket was closed for it).
  bool gone() const { return gone_; }

 private:
  static constexpr std::size_t kPipelineLimit = 64 * 1024;

  void arm();
  void check();
  void watch_hangups();
  void leave();

  tcp::socket* client_;
  beast::flat_buffer* buffer_;
  tcp::socket* upstream_;
  std::optional<asio::posix::stream_descriptor> hangups_;
  bool stopped_ = false;
  bool gone_ = false;
  char peeked_ = 0;
};

// Notices a client that leaves while one request is relayed: through the loop's Hangups when
// the connection is in it (no system call), else with a ClientWatch of its own. Between
// start() and stop() a hang-up closes `upstream`; a connection that had hung up before start()
// has its upstream socket closed at once. Used on the connection's thread only; stop() must
// come before `upstream` is destroyed.
class RequestWatch {
 public:
  // `entry` is the connection's Hangups entry, or null.
  RequestWatch(Hangups::Entry* entry, tcp::socket& client, beast::flat_buffer& buffer,
               tcp::socket& upstream)
      : entry_(entry), upstream_(&upstream) {
    if (entry_ == nullptr) peek_ = std::make_shared<ClientWatch>(client, buffer, upstream);
  }
  void start() {
    if (peek_) {
      peek_->start();
    } else if (entry_->hung_up) {
      boost::system::error_code ignored;
      upstream_->close(ignored);
    } else {
      entry_->upstream = upstream_;
    }
  }
  void stop() {
    if (peek_) {
      peek_->stop();
    } else {
      entry_->upstream = nullptr;
    }
  }
  // Whether the client has hung up: its request is abandoned and the connection ends.
  bool gone() const { return peek_ ? peek_->gone() : entry_->hung_up; }

 private:
  Hangups::Entry* entry_;
  tcp::socket* upstream_;
  std::shared_ptr<ClientWatch> peek_;
};

}  // namespace bridge::detail
