// Small blocking HTTP helpers and a scriptable fake upstream for the bridge tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace bridge_test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The number of data segments the socket `fd` has received so far; nullopt when the kernel
// does not count them.
std::optional<unsigned> data_segments_in(int fd);

inline tcp::socket connect_to(asio::io_context& io, std::uint16_t port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return s;
}

struct Answer {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::vector<std::string> header_names;         // lower-case, in order
  std::vector<std::string> spelled_names;        // as written, in order
  std::string body;
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline Answer to_answer(const bhttp::response<bhttp::string_body>& res) {
  Answer a;
  a.status = res.result_int();
  for (const auto& f : res) {
    const auto name = lower(std::string(f.name_string()));
    a.headers[name] = std::string(f.value());
    a.header_names.push_back(name);
    a.spelled_names.emplace_back(f.name_string());
  }
  a.body = res.body();
  return a;
}

// Sends `raw` (a complete request text) and reads one answer.
inline Answer roundtrip(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  auto s = connect_to(io, port);
  asio::write(s, asio::buffer(raw));
  boost::beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> p;
  p.body_limit(boost::none);
  p.skip(false);
  bhttp::read(s, buf, p);
  return to_answer(p.get());
}

// A request text with the given method, target and extra header lines (each "Name: value").
inline std::string request(const std::string& method, const std::string& target,
                           std::uint16_t port, const std::vector<std::string>& headers = {},
                           const std::string& body = {}, bool with_host = true) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (with_host) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return raw;
}

// True when the server closes the connection without sending a byte.
inline bool closed_without_bytes(tcp::socket& s) {
  char c;
  boost::system::error_code ec;
  const auto n = s.read_some(asio::buffer(&c, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

// A fake upstream API on 127.0.0.1 that keeps its connections alive, as an API server does:
// every connection is served on a thread of its own, request after request. Each request (head
// and body) is recorded and the socket handed to `respond`; when `respond` leaves the socket
// open the next request on that connection is read, until the relay closes it or the fake
// ends. A responder that means to close after its answer says so in the answer ("Connection:
// close") or closes the socket itself.
class FakeUpstream {
 public:
  struct Seen {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
    std::string body;
  };
  using Responder = std::function<void(tcp::socket&, const Seen&)>;

  explicit FakeUpstream(Responder respond)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        respond_(std::move(respond)) {
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    thread_ = std::thread([this] { run(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    // Wakes the connections' threads (the byte is never read, so it wakes every one of them)
    // and the acceptor, with a connection of our own.
    const char byte = 0;
    (void)!::write(stop_pipe_[1], &byte, 1);
    boost::system::error_code ec;
    tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& served : served_) served.join();
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    while (!stop_) {
      auto s = std::make_shared<tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*s, ec);
      if (ec || stop_) return;
      served_.emplace_back([this, s] { serve(*s); });
    }
  }

  // True when `s` has something to read (or has ended); false once the fake ends.
  bool readable(tcp::socket& s) {
    pollfd fds[2] = {{s.native_handle(), POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    for (;;) {
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && fds[1].revents == 0;
    }
  }

  void serve(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    while (s.is_open() && (buf.size() > 0 || readable(s))) {
      boost::system::error_code ec;
      bhttp::request_parser<bhttp::string_body> p;
      p.body_limit(boost::none);
      bhttp::read(s, buf, p, ec);
      if (ec) return;
      Seen seen;
      seen.method = std::string(p.get().method_string());
      seen.target = std::string(p.get().target());
      for (const auto& f : p.get()) {
        seen.headers.emplace_back(lower(std::string(f.name_string())), std::string(f.value()));
      }
      seen.body = p.get().body();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(seen);
      }
      respond_(s, seen);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  Responder respond_;
  std::atomic<bool> stop_{false};
  int stop_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::thread> served_;  // used by the acceptor's thread, then by the destructor
  std::thread thread_;
};

inline void write_all(tcp::socket& s, const std::string& text) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(text), ec);
}

}  // namespace bridge_test
