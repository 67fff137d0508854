// Relay cost: requests/s of short answers, time to the first chunk of a streamed answer,
// added latency per streamed chunk and throughput, against the same fake upstream reached
// directly, through the bridge relay and through nginx as a reverse proxy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <memory>

#include "bridge/event_loops.hpp"
#include "bridge/server.hpp"
#include "support.hpp"

namespace {

enum class Path { kDirect, kRelay, kNginx, kRelayOneThread };

const char* name(Path p) {
  switch (p) {
    case Path::kDirect: return "direct";
    case Path::kRelay: return "relay";
    case Path::kNginx: return "nginx";
    case Path::kRelayOneThread: return "relay-1loop";
  }
  return "";
}

// The upstream plus whatever stands in front of it for one path.
struct Setup {
  explicit Setup(Path path) {
    if (path == Path::kRelay || path == Path::kRelayOneThread) {
      bridge::ServerOptions options;
      if (path == Path::kRelayOneThread) {
        own_loops = std::make_unique<bridge::EventLoops>(1);
        options.loops = own_loops.get();
      }
      options.port = 0;
      options.upstream_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/api";
      relay = std::make_unique<bridge::Server>(std::move(options));
      if (!relay->start()) throw std::runtime_error("relay did not start");
      port = relay->port();
    } else if (path == Path::kNginx) {
      nginx = std::make_unique<bench::Nginx>(upstream.port());
      if (!nginx->running()) throw std::runtime_error("nginx did not start");
      port = nginx->port();
    } else {
      port = upstream.port();
    }
  }
  bench::Upstream upstream;
  std::unique_ptr<bridge::EventLoops> own_loops;
  std::unique_ptr<bridge::Server> relay;
  std::unique_ptr<bench::Nginx> nginx;
  std::uint16_t port = 0;
};

// The median and 99th percentile of `samples` (seconds) as counters of `state` and as report
// lines "<label> p50" and "<label> p99", in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& samples, const std::string& label, Path path) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  const double p50 = samples[samples.size() / 2] * 1e6;
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  bench::Report::put(label + " p50", name(path), p50, "us", true);
  bench::Report::put(label + " p99", name(path), p99, "us", true);
}

void BM_ChunkLatency(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto setup = bench::make_or_skip<Setup>(state, path);
  if (!setup) return;
  bench::Stream stream(setup->port, "/api/v1/chat/completions?mode=latency");
  std::vector<double> samples;
  for (auto _ : state) {
    setup->upstream.next();
    std::string event;
    while (event.find("\n\n") == std::string::npos) {
      auto piece = stream.read_some();
      if (piece.empty()) {
        state.SkipWithError("stream ended");
        return;
      }
      event += piece;
    }
    const auto received = bench::now_ns();
    const auto sent = std::stoll(event.substr(6));
    const double seconds = static_cast<double>(received - sent) / 1e9;
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  setup->upstream.finish();
  while (!stream.read_some().empty()) {
  }
  report_percentiles(state, samples, "relay chunk latency", path);
}

void BM_Throughput(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto setup = bench::make_or_skip<Setup>(state, path);
  if (!setup) return;
  constexpr long long kBytes = 256ll << 20;
  long long total = 0;
  const auto start = bench::now_ns();
  for (auto _ : state) {
    bench::Stream stream(setup->port,
                         "/api/v1/chat/completions?mode=bulk&bytes=" + std::to_string(kBytes));
    long long got = 0;
    for (;;) {
      auto piece = stream.read_some();
      if (piece.empty()) break;
      got += static_cast<long long>(piece.size());
    }
    if (got < kBytes) {
      state.SkipWithError("short answer");
      return;
    }
    total += got;
  }
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  state.SetBytesProcessed(total);
  bench::Report::put("relay throughput", name(path), static_cast<double>(total) / seconds / (1 << 20),
                     "MiB/s", false);
}

// One round of short answers: 16 clients on keep-alive connections, 1,000 requests each.
constexpr int kRoundClients = 16;
constexpr int kRoundRequests = 1000;
constexpr double kRoundTotal = kRoundClients * kRoundRequests;

// One round through `port`, each client doing its requests one after another. Returns
// requests/s, 0 when a request failed.
double short_round(std::uint16_t port, bool models) {
  const std::string body = R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})";
  std::atomic<bool> failed{false};
  const auto start = bench::now_ns();
  std::vector<std::thread> clients;
  for (int c = 0; c < kRoundClients; ++c) {
    clients.emplace_back([&] {
      try {
        bench::Client client(port);
        for (int i = 0; i < kRoundRequests; ++i) {
          if (models) {
            client.call("GET", "/api/v1/models");
          } else {
            client.call("POST", "/api/v1/chat/completions?mode=short", body);
          }
        }
      } catch (const std::exception& e) {
        if (!failed.exchange(true)) std::fprintf(stderr, "request failed: %s\n", e.what());
      }
    });
  }
  for (auto& t : clients) t.join();
  if (failed) return 0;
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  return kRoundTotal / seconds;
}

// Short answers, requests/s, the relay against nginx: their rounds alternate (relay, nginx,
// relay, …) so that a change in the machine's load between rounds falls on both; the best
// round of each counts. The relay and nginx keep their upstream connections too.
void BM_ShortRequests(benchmark::State& state) {
  const bool models = state.range(0) != 0;
  const auto relay = bench::make_or_skip<Setup>(state, Path::kRelay);
  if (!relay) return;
  const auto nginx = bench::make_or_skip<Setup>(state, Path::kNginx);
  if (!nginx) return;
  double best_relay = 0;
  double best_nginx = 0;
  for (auto _ : state) {
    const double r = short_round(relay->port, models);
    const double n = short_round(nginx->port, models);
    if (r == 0 || n == 0) {
      state.SkipWithError("a request failed");
      return;
    }
    state.SetIterationTime(kRoundTotal / r + kRoundTotal / n);
    best_relay = std::max(best_relay, r);
    best_nginx = std::max(best_nginx, n);
  }
  state.counters["relay_requests_per_s"] = best_relay;
  state.counters["nginx_requests_per_s"] = best_nginx;
  const char* label = models ? "relay GET models requests/s" : "relay short POST requests/s";
  bench::Report::put(label, name(Path::kRelay), best_relay, "req/s", false);
  bench::Report::put(label, name(Path::kNginx), best_nginx, "req/s", false);
}

// Time to the first chunk of a streamed answer: one keep-alive client, from the start of the
// request to the first body bytes (the upstream sends its head and first event at once).
void BM_FirstChunk(benchmark::State& state) {
  const auto path = static_cast<Path>(state.range(0));
  const auto setup = bench::make_or_skip<Setup>(state, path);
  if (!setup) return;
  bench::Client client(setup->port);
  std::vector<double> samples;
  for (auto _ : state) {
    double seconds = 0;
    try {
      seconds = static_cast<double>(client.first_chunk("/api/v1/chat/completions?mode=first")) / 1e9;
    } catch (const std::exception& e) {
      state.SkipWithError(("request " + std::to_string(samples.size()) + ": " + e.what()).c_str());
      return;
    }
    samples.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  report_percentiles(state, samples, "relay first chunk", path);
}

BENCHMARK(BM_FirstChunk)
    ->ArgName("path")
    ->Arg(static_cast<int>(Path::kDirect))
    ->Arg(static_cast<int>(Path::kRelay))
    ->Arg(static_cast<int>(Path::kNginx))
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ShortRequests)
    ->ArgName("models")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ChunkLatency)
    ->ArgName("path")
    ->Arg(static_cast<int>(Path::kDirect))
    ->Arg(static_cast<int>(Path::kRelay))
    ->Arg(static_cast<int>(Path::kNginx))
    ->Arg(static_cast<int>(Path::kRelayOneThread))
    ->Iterations(5000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_Throughput)
    ->ArgName("path")
    ->Arg(static_cast<int>(Path::kDirect))
    ->Arg(static_cast<int>(Path::kRelay))
    ->Arg(static_cast<int>(Path::kNginx))
    ->Arg(static_cast<int>(Path::kRelayOneThread))
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
