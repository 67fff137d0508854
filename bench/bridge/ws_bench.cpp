// WebSocket load: concurrent clients doing hello and ping round trips (1,000 clients with 20
// each, 16 clients with 2,000 each), and one client receiving a stream of events, against the
// bridge, a plain Beast echo server on the same runtime (the floor) and, for the round trips,
// an echo server on Node's `ws` (ws_peer.mjs).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "bridge/ports.hpp"
#include "runtime_port.hpp"
#include "bridge/server.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "support.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using bench::asio::use_awaitable;
using tcp = bench::tcp;
namespace asio = bench::asio;

constexpr int kClients = 1000;
constexpr int kEvents = 100000;

// ---- the floor: a minimal echo server; "stream N" makes it send N time-stamped frames ----

// On the shared runtime (its io threads), or with `own` on that io_context alone (run by one
// thread).
class EchoServer {
 public:
  explicit EchoServer(asio::io_context* own = nullptr)
      : own_(own),
        acceptor_(own != nullptr ? *own : common::runtime::global().io(),
                  tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
  }
  ~EchoServer() {
    boost::system::error_code ec;
    asio::post(acceptor_.get_executor(), [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      const asio::any_io_executor home =
          own_ != nullptr ? asio::any_io_executor(own_->get_executor())
                          : asio::any_io_executor(
                                asio::make_strand(common::runtime::global().executor()));
      auto [ec, socket] = co_await acceptor_.async_accept(home, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      auto ex = socket.get_executor();
      asio::co_spawn(ex, session(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    auto [aec] = co_await ws.async_accept(asio::as_tuple(use_awaitable));
    if (aec) co_return;
    ws.text(true);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
      if (ec) co_return;
      const auto text = beast::buffers_to_string(buffer.data());
      if (text.starts_with("stream ")) {
        const long count = std::stol(text.substr(7));
        for (long i = 0; i < count; ++i) {
          boost::json::object frame;
          frame["event"] = boost::json::object{{"n", i}, {"t", bench::now_ns()}};
          frame["session"] = "s";
          frame["type"] = "event";
          const auto out = common::json::write(frame);
          auto [wec, wn] = co_await ws.async_write(asio::buffer(out), asio::as_tuple(use_awaitable));
          if (wec) co_return;
        }
        continue;
      }
      auto [wec, wn] = co_await ws.async_write(buffer.data(), asio::as_tuple(use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context* own_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
};

// The echo server on an io_context of its own, run by one thread.
struct OneThreadEcho {
  OneThreadEcho() : work(io.get_executor()), server(&io), thread([this] { io.run(); }) {}
  ~OneThreadEcho() {
    work.reset();
    io.stop();
    thread.join();
  }
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
  EchoServer server;
  std::thread thread;
};

// ---- the Node `ws` echo server, a child process --------------------------------------------

class NodeEcho {
 public:
  NodeEcho() {
    int in[2];
    int out[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe");
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = "/usr/bin/node";
    std::string script = std::string(QVX_SOURCE_DIR) + "/bench/bridge/ws_peer.mjs";
    char* argv[] = {node.data(), script.data(), nullptr};
    const int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      throw std::runtime_error("node did not start");
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.empty()) throw std::runtime_error("the ws peer did not start (is web/node_modules there?)");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
  }
  ~NodeEcho() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (i == 50) kill(pid_, SIGTERM);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

// ---- the bridge with a fake runtime whose "boot" hands the event callback out --------------

struct BridgeUnderTest {
  BridgeUnderTest() {
    auto ports = bench_bridge::ports_with_runtime([this](const bench_bridge::RuntimeCall& call, bridge::EventCallback callback,
                             bridge::Flag) -> common::Result<common::json::Answer> {
      if (call.action == "boot" && callback) {
        std::lock_guard lock(m);
        sink = std::move(callback);
      }
      return bridge::Json(true);
    });
    bridge::ServerOptions options;
    options.port = 0;
    options.upstream_url = "http://127.0.0.1:9/api";
    options.max_connections = kClients + 16;
    options.ports = ports;
    server = std::make_unique<bridge::Server>(std::move(options));
    if (!server->start()) throw std::runtime_error("bridge did not start");
  }
  std::mutex m;
  bridge::EventCallback sink;
  std::unique_ptr<bridge::Server> server;
};

// ---- clients -------------------------------------------------------------------------------

struct Samples {
  std::mutex m;
  std::vector<double> us;
  void add(const std::vector<double>& more) {
    std::lock_guard lock(m);
    us.insert(us.end(), more.begin(), more.end());
  }
  double percentile(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<std::size_t>(p * static_cast<double>(us.size())))];
  }
};

// Holds the clients until every one has connected and said hello (or failed), so that the
// round trips are measured with all of them pinging at once rather than while later clients
// are still connecting.
class StartGate {
 public:
  explicit StartGate(int clients) : left_(clients) {}

  // When the last client arrived or left (bench::now_ns()); 0 before.
  std::int64_t opened_ns() const { return opened_.load(); }

  // A client that will not ping (it failed before the gate) lets the others go on.
  void leave() {
    std::vector<Resume> go;
    {
      std::lock_guard lock(m_);
      if (--left_ == 0) open(go);
    }
    for (auto& resume : go) resume();
  }

  asio::awaitable<void> arrive() {
    auto wait = [this](auto handler) {
      auto resume = [h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h] { std::move (*h)(); });
      };
      std::vector<Resume> go;
      {
        std::lock_guard lock(m_);
        if (--left_ == 0) {
          open(go);
          go.push_back(std::move(resume));
        } else {
          waiting_.push_back(std::move(resume));
        }
      }
      for (auto& r : go) r();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, use_awaitable);
  }

 private:
  using Resume = std::function<void()>;
  // With m_ held.
  void open(std::vector<Resume>& go) {
    opened_.store(bench::now_ns());
    go.swap(waiting_);
  }
  std::atomic<std::int64_t> opened_{0};
  std::mutex m_;
  int left_;
  std::vector<Resume> waiting_;
};

asio::awaitable<void> ping_client(std::uint16_t port, int pings, Samples& samples,
                                  std::atomic<int>& failed, std::atomic<long>& messages,
                                  StartGate& gate) {
  auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  auto [cec] = co_await beast::get_lowest_layer(ws).async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::as_tuple(use_awaitable));
  if (cec) {
    ++failed;
    gate.leave();
    co_return;
  }
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  auto [hec] = co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/v1",
                                           asio::as_tuple(use_awaitable));
  if (hec) {
    ++failed;
    gate.leave();
    co_return;
  }
  ws.text(true);
  std::vector<double> mine;
  beast::flat_buffer buffer;
  const std::string hello = R"({"type":"hello","version":1})";
  for (int i = 0; i <= pings; ++i) {
    const std::string frame = i == 0 ? hello : R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})";
    const auto start = bench::now_ns();
    auto [wec, wn] = co_await ws.async_write(asio::buffer(frame), asio::as_tuple(use_awaitable));
    buffer.clear();
    auto [rec, rn] = co_await ws.async_read(buffer, asio::as_tuple(use_awaitable));
    if (wec || rec) {
      ++failed;
      if (i == 0) gate.leave();
      co_return;
    }
    if (i == 0) {
      co_await gate.arrive();  // the hello's answer is not a ping's
    } else {
      mine.push_back(static_cast<double>(bench::now_ns() - start) / 1e3);
      ++messages;
    }
  }
  samples.add(mine);
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
}

enum class Kind { kBridge, kEcho, kNode, kEchoOneThread };

const char* variant_of(Kind kind) {
  switch (kind) {
    case Kind::kBridge: return "bridge";
    case Kind::kEcho: return "echo";
    case Kind::kNode: return "node";
    case Kind::kEchoOneThread: return "echo-1t";
  }
  return "";
}

// The server a benchmark runs against: the bridge, the echo floor or the Node peer.
struct Target {
  explicit Target(Kind kind) {
    if (kind == Kind::kEcho) {
      echo = std::make_unique<EchoServer>();
      port = echo->port();
    } else if (kind == Kind::kEchoOneThread) {
      echo_one_thread = std::make_unique<OneThreadEcho>();
      port = echo_one_thread->server.port();
    } else if (kind == Kind::kNode) {
      node = std::make_unique<NodeEcho>();
      port = node->port();
    } else {
      bridge = std::make_unique<BridgeUnderTest>();
      port = bridge->server->port();
    }
  }
  explicit Target(bool use_echo) : Target(use_echo ? Kind::kEcho : Kind::kBridge) {}
  std::unique_ptr<EchoServer> echo;
  std::unique_ptr<OneThreadEcho> echo_one_thread;
  std::unique_ptr<NodeEcho> node;
  std::unique_ptr<BridgeUnderTest> bridge;
  std::uint16_t port = 0;
};

void connect(websocket::stream<tcp::socket>& ws, std::uint16_t port) {
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/v1");
  ws.text(true);
}

// Says hello, boots a session and returns the event callback the bridge handed out.
bridge::EventCallback boot(websocket::stream<tcp::socket>& ws, BridgeUnderTest& bridge) {
  beast::flat_buffer buffer;
  ws.write(asio::buffer(std::string(R"({"type":"hello","version":1})")));
  ws.read(buffer);
  buffer.clear();
  ws.write(asio::buffer(std::string(R"({"id":1,"method":"runtime","params":{"action":"boot","data":{"session":"s"}}})")));
  ws.read(buffer);  // the boot reply
  std::lock_guard lock(bridge.m);
  return bridge.sink;
}

// Microseconds since the time stamp ("t") in an event frame, or nullopt for another frame.
std::optional<double> event_age_us(const beast::flat_buffer& buffer) {
  const auto text = beast::buffers_to_string(buffer.data());
  const auto at = text.find("\"t\":");
  if (at == std::string::npos) return std::nullopt;
  return static_cast<double>(bench::now_ns() - std::stoll(text.substr(at + 4))) / 1e3;
}

void raise_fd_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// One round: `clients` clients connect to `port` and say hello, then each pings `pings` times.
struct PingRound {
  double p50 = 0;
  double p99 = 0;
  double rate = 0;
  bool ok = false;
};

PingRound ping_round(std::uint16_t port, int clients, int pings) {
  Samples samples;
  std::atomic<int> failed{0};
  std::atomic<long> messages{0};
  asio::io_context io;
  StartGate gate(clients);
  for (int i = 0; i < clients; ++i) {
    asio::co_spawn(asio::make_strand(io), ping_client(port, pings, samples, failed, messages, gate),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  // The rate counts from the gate's opening: connecting is not part of it.
  const double seconds = static_cast<double>(bench::now_ns() - gate.opened_ns()) / 1e9;
  PingRound round;
  round.ok = failed.load() == 0;
  round.p50 = samples.percentile(0.50);
  round.p99 = samples.percentile(0.99);
  round.rate = static_cast<double>(messages.load()) / seconds;
  return round;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The servers' tails move from one stretch of seconds to the next on this machine (the echo
// server's p99 with 1,000 clients from 12 to 22 ms in runs minutes apart), so every server
// gets `kPingRounds` rounds, the servers' rounds alternating, and the median of each figure
// counts.
constexpr int kPingRounds = 3;

// args: the number of clients, the pings of each, and whether the one-thread echo server
// takes part (besides the bridge, the echo server on the runtime and Node).
void BM_HelloAndPing(benchmark::State& state) {
  raise_fd_limit();
  const int clients = static_cast<int>(state.range(0));
  const int pings = static_cast<int>(state.range(1));
  std::vector<Kind> kinds{Kind::kBridge, Kind::kEcho, Kind::kNode};
  if (state.range(2) != 0) kinds.push_back(Kind::kEchoOneThread);
  std::vector<std::unique_ptr<Target>> targets;
  for (const auto kind : kinds) {
    targets.push_back(bench::make_or_skip<Target>(state, kind));
    if (!targets.back()) return;
  }
  std::vector<std::vector<PingRound>> rounds(kinds.size());
  for (auto _ : state) {
    for (int r = 0; r < kPingRounds; ++r) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        rounds[k].push_back(ping_round(targets[k]->port, clients, pings));
        if (!rounds[k].back().ok) {
          state.SkipWithError("some clients failed");
          return;
        }
      }
    }
  }
  const std::string group = "ws " + std::to_string(clients) + " clients ";
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double> p50, p99, rate;
    for (const auto& round : rounds[k]) {
      p50.push_back(round.p50);
      p99.push_back(round.p99);
      rate.push_back(round.rate);
    }
    const char* variant = variant_of(kinds[k]);
    state.counters[std::string(variant) + "_p99_us"] = median_of(p99);
    bench::Report::put(group + "ping p50", variant, median_of(p50), "us", true);
    bench::Report::put(group + "ping p99", variant, median_of(p99), "us", true);
    bench::Report::put(group + "pings", variant, median_of(rate), "/s", false);
  }
}

void BM_EventStream(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  const char* variant = echo ? "echo" : "bridge";
  const auto target = bench::make_or_skip<Target>(state, echo);
  if (!target) return;
  const std::uint16_t port = target->port;
  Samples samples;
  double seconds = 0;
  for (auto _ : state) {
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    connect(ws, port);
    beast::flat_buffer buffer;
    std::thread producer;
    const auto start = bench::now_ns();
    if (echo) {
      ws.write(asio::buffer("stream " + std::to_string(kEvents)));
    } else {
      const bridge::EventCallback sink = boot(ws, *target->bridge);
      producer = std::thread([sink] {
        for (long i = 0; i < kEvents; ++i) {
          boost::json::object event{{"n", i}, {"t", bench::now_ns()}};
          if (!sink(event)) return;
        }
      });
    }
    std::vector<double> mine;
    mine.reserve(kEvents);
    for (long i = 0; i < kEvents; ++i) {
      buffer.clear();
      ws.read(buffer);
      mine.push_back(event_age_us(buffer).value());
    }
    seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
    if (producer.joinable()) producer.join();
    samples.add(mine);
  }
  // Under a flood the latency is the time an event waits in the connection's outgoing buffer
  // (an event sink never waits for room; the floor has no buffer); BM_EventLatency measures
  // the path itself.
  const double rate = kEvents / seconds;
  state.counters["events_per_s"] = rate;
  state.counters["queued_p50_us"] = samples.percentile(0.50);
  bench::Report::put("ws event stream", variant, rate, "/s", false);
}

// One event at a time: from the producer's call to the client's read.
void BM_EventLatency(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  const char* variant = echo ? "echo" : "bridge";
  const auto target = bench::make_or_skip<Target>(state, echo);
  if (!target) return;
  const std::uint16_t port = target->port;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  connect(ws, port);
  beast::flat_buffer buffer;
  bridge::EventCallback sink;
  if (!echo) sink = boot(ws, *target->bridge);
  Samples samples;
  std::vector<double> mine;
  long n = 0;
  for (auto _ : state) {
    if (echo) {
      ws.write(asio::buffer(std::string("stream 1")));
    } else {
      boost::json::object event{{"n", n++}, {"t", bench::now_ns()}};
      if (!sink(event)) {
        state.SkipWithError("sink failed");
        return;
      }
    }
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      const auto us = event_age_us(buffer);
      if (!us) continue;  // not an event
      mine.push_back(*us);
      state.SetIterationTime(*us / 1e6);
      break;
    }
  }
  samples.add(mine);
  state.counters["p50_us"] = samples.percentile(0.50);
  state.counters["p99_us"] = samples.percentile(0.99);
  bench::Report::put("ws event latency p50", variant, samples.percentile(0.50), "us", true);
  bench::Report::put("ws event latency p99", variant, samples.percentile(0.99), "us", true);
}

BENCHMARK(BM_HelloAndPing)
    ->ArgNames({"clients", "pings", "one_thread_echo"})
    ->Args({kClients, 20, 0})
    ->Args({16, 2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_EventStream)->ArgName("echo")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EventLatency)->ArgName("echo")->Arg(0)->Arg(1)->Iterations(5000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
