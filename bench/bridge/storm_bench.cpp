// The parse budget at the application's scale: 24 clients each send a 120 MiB message at once (one
// frame, as browsers send a message: a "ping" carrying a long text) to a bridge with the
// application's parse budget (1 GiB) and its bounds, and the peak resident memory this adds is
// printed next to the peak of one such message sent alone in the same run, and next to the
// budget. Every message is expected to be served; how many were, and how long the storm took
// next to 24 times the single message, are printed beside them. The Debug suite proves the same
// rule at a smaller scale (BridgeParseBudget.AStormOfLargeFramesWaitsBeforeItIsRead).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "../support/table.hpp"
#include "bridge/server.hpp"
#include "support.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = bench::tcp;
namespace asio = bench::asio;
using bench::reset_peak;
using bench::status_kib;

constexpr int kClients = 24;
constexpr std::size_t kMessage = std::size_t{120} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The message every client sends; one copy for all of them, made before the baseline.
const std::string& message() {
  static const std::string text = [] {
    const std::string head = R"({"id":"big","method":"ping","params":{"x":")";
    const std::string tail = R"("}})";
    std::string t = head;
    t.reserve(kMessage);
    t.append(kMessage - head.size() - tail.size(), 'a');
    return t + tail;
  }();
  return text;
}

struct Bridge {
  Bridge() {
    bridge::ServerOptions options;
    options.port = 0;
    options.upstream_url = "http://127.0.0.1:9/api";
    options.web_origins = std::vector<std::string>{};
    server = std::make_unique<bridge::Server>(std::move(options));
    if (!server->start()) throw std::runtime_error("bridge did not start");
  }
  std::unique_ptr<bridge::Server> server;
};

// A client past its hello, sending each message as one frame.
struct Client {
  explicit Client(std::uint16_t port) : ws(io) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/v1");
    ws.text(true);
    ws.auto_fragment(false);
    ws.write(asio::buffer(std::string(R"({"type":"hello","version":1})")));
    beast::flat_buffer ready;
    ws.read(ready);
  }
  // Sends the message and reads the answer: true when it is the ping's.
  bool ask() {
    try {
      ws.write(asio::buffer(message()));
      beast::flat_buffer answer;
      ws.read(answer);
      return beast::buffers_to_string(answer.data()) == R"({"id":"big","result":true})";
    } catch (const std::exception&) {
      return false;
    }
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
};

struct Outcome {
  double peak_mib = 0;
  double seconds = 0;
  int served = 0;
};

// `clients` clients, connected first, send the message at once; the peak resident memory added
// while they are served.
Outcome storm(std::uint16_t port, int clients) {
  std::vector<std::unique_ptr<Client>> connected;
  for (int c = 0; c < clients; ++c) connected.push_back(std::make_unique<Client>(port));
  ::malloc_trim(0);
  const auto before = status_kib("VmRSS");
  if (!reset_peak()) throw std::runtime_error("/proc/self/clear_refs cannot be written");
  std::atomic<int> served{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (auto& client : connected) {
    threads.emplace_back([&served, c = client.get()] { served += c->ask() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto peak = status_kib("VmHWM");
  outcome.peak_mib = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  outcome.served = served;
  return outcome;
}

void BM_ParseBudgetStorm(benchmark::State& state) {
  (void)message();
  const auto bridge = bench::make_or_skip<Bridge>(state);
  if (!bridge) return;
  const auto port = bridge->server->port();
  Outcome one, all;
  try {
    (void)storm(port, 1);  // warm-up: threads, buffers and arenas settle
    for (auto _ : state) {
      one = storm(port, 1);
      all = storm(port, kClients);
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const double budget_mib = static_cast<double>(bridge::ParseBudget{}.bytes) / kMiB;
  state.counters["storm_peak_MiB"] = all.peak_mib;
  state.counters["one_peak_MiB"] = one.peak_mib;
  state.counters["served"] = all.served;
  bench::Report::put("storm: peak RSS added", "storm", all.peak_mib, "MiB", true);
  bench::Report::put("storm: peak RSS added", "alone", one.peak_mib, "MiB", true);
  bench::Report::put("storm: peak RSS added", "budget", budget_mib, "MiB", true);
  bench::Report::put("storm: time (alone: 24 times one)", "storm", all.seconds, "s", true);
  bench::Report::put("storm: time (alone: 24 times one)", "alone", 24 * one.seconds, "s", true);
  bench::Report::put("storm: messages served", "storm", all.served, "", false);
  const double bound_mib = 1.25 * budget_mib;
  bench_table::row("bridge parse budget: 24 messages of 120 MiB at once, peak memory added",
                   bench_table::format("%.0f MiB (%d of 24 served)", all.peak_mib, all.served),
                   bench_table::format("one message alone: %.0f MiB; the budget: %.0f MiB",
                                       one.peak_mib, budget_mib),
                   all.peak_mib / one.peak_mib, "≤ 1.25 × the budget, every message served",
                   all.peak_mib <= bound_mib && all.served == kClients);
}

BENCHMARK(BM_ParseBudgetStorm)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
