// Shared pieces of the bridge benchmarks: a fake upstream API, an nginx reverse proxy in
// front of it, a small blocking HTTP client and the table of results for the ratio report.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A new T(args...) for a benchmark, or null (the benchmark marked skipped with the text of
// the exception) when the constructor throws.
template <class T, class... Args>
std::unique_ptr<T> make_or_skip(benchmark::State& state, Args&&... args) {
  try {
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

// The fake upstream API on 127.0.0.1, one thread per connection.
//   ...?mode=latency  chunked event stream; each event "data: <send time ns>" goes out when
//                     the client calls next(); finish() ends the stream.
//   ...?mode=bulk&bytes=N  N bytes in 64 KiB chunks, as fast as the socket takes them.
//   ...?mode=short, and GET /api/v1/models: a small JSON answer with a known length, the
//                     connection kept open for further requests.
//   ...?mode=first    a chunked event stream: the head and a first event at once, a second
//                     event and the end 1 ms later; the connection kept open.
//   ...?mode=stream4  a short chunked event stream: four events of 160 bytes written one
//                     after the other (the head with the first, the end with the last); the
//                     connection kept open.
class Upstream {
 public:
  Upstream();
  ~Upstream();
  std::uint16_t port() const { return port_; }
  void next();
  void finish();

 private:
  void accept_loop();
  void serve(tcp::socket s);

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::condition_variable cv_;
  long requested_ = 0;
  bool finished_ = false;
  std::vector<std::thread> workers_;
};

// nginx as a streaming reverse proxy (proxy_buffering off) to the upstream, started as a
// child process with a private prefix directory; `workers` worker processes (0: one per
// processor).
class Nginx {
 public:
  explicit Nginx(std::uint16_t upstream_port, int workers = 0);
  ~Nginx();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// A blocking HTTP client reading a chunked or plain answer piece by piece.
class Stream {
 public:
  Stream(std::uint16_t port, const std::string& target);
  ~Stream();
  // The next piece of body data; empty at the end.
  std::string read_some();

 private:
  struct Impl;
  Impl* impl_;
};

// A blocking keep-alive HTTP/1.1 client of relay routes (with an API key); call() throws on
// anything but a 200 answer.
class Client {
 public:
  explicit Client(std::uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // The answer's body size.
  std::size_t call(const std::string& method, const std::string& target,
                   const std::string& body = {});
  // POSTs to `target` and reads the streamed answer to its end; the nanoseconds from the
  // start of the request to the first bytes of the body.
  std::int64_t first_chunk(const std::string& target);

 private:
  struct Impl;
  Impl* impl_;
};

// A load client in the manner of the usual HTTP load tools, independent of the blocking
// Client above and of the bridge's code: `threads` threads, each driving its share of
// `connections` keep-alive connections from one epoll set; every connection sends `request`
// again as soon as the answer to the last one has been read (no pipelining), for `duration`.
// Answers must be 200 with a Content-Length or chunked body.
struct LoadResult {
  double requests_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  long requests = 0;
  std::string error;  // empty when every answer was good
};
LoadResult load(std::uint16_t port, const std::string& request, int threads, int connections,
                std::chrono::milliseconds duration);

// The load client on Node's own HTTP client (bench/bridge/node_load.mjs), a child process:
// `threads` worker threads, each with an http.Agent that keeps its share of `connections`
// alive (kept from round to round, one set per port). Throws when node does not start.
class NodeLoad {
 public:
  NodeLoad(int threads, int connections);
  ~NodeLoad();
  NodeLoad(const NodeLoad&) = delete;
  NodeLoad& operator=(const NodeLoad&) = delete;
  // One round of `duration` against `port`: kind "stream" (a POST of a 2 KiB body to
  // /api/v1/chat/completions?mode=stream4) or "models" (GET /api/v1/models). The times are
  // those of whole requests, from the call to the end of the answer.
  LoadResult round(std::uint16_t port, const std::string& kind, std::chrono::milliseconds duration);

 private:
  int pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

// Results gathered for the closing ratio report: group -> variant -> value.
struct Report {
  static void put(const std::string& group, const std::string& variant, double value,
                  const std::string& unit, bool lower_is_better);
  // The value put for `group` and `variant`, if any.
  static std::optional<double> get(const std::string& group, const std::string& variant);
  static void print();
};

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM"), 0 when it cannot be read.
inline std::size_t status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

// Lets VmHWM start again from the present resident size.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::uint16_t free_port();

}  // namespace bench
