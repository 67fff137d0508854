// Relay cost: requests/s of short answers, time to the first chunk of a streamed answer,
// added latency per streamed chunk and throughput, against the same fake upstream reached
// directly, through the bridge relay and through nginx as a reverse proxy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>
#include <memory>
#include <optional>

#include "../support/table.hpp"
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
  // `nginx_workers`: nginx's worker processes (0: one per processor).
  explicit Setup(Path path, int nginx_workers = 0) {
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
      nginx = std::make_unique<bench::Nginx>(upstream.port(), nginx_workers);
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

// Every path, in the order their rounds alternate.
constexpr Path kEveryPath[] = {Path::kDirect, Path::kRelay, Path::kNginx, Path::kRelayOneThread};

// A setup of each path in `kEveryPath`; none (and `state` skipped) when one does not start.
std::vector<std::unique_ptr<Setup>> every_setup(benchmark::State& state) {
  std::vector<std::unique_ptr<Setup>> setups;
  for (const auto path : kEveryPath) {
    setups.push_back(bench::make_or_skip<Setup>(state, path));
    if (!setups.back()) return {};
  }
  return setups;
}

// The time from the upstream's write of one event to its arrival through `stream`, in seconds;
// negative when the stream ended.
double one_chunk(Setup& setup, bench::Stream& stream) {
  setup.upstream.next();
  std::string event;
  while (event.find("\n\n") == std::string::npos) {
    auto piece = stream.read_some();
    if (piece.empty()) return -1;
    event += piece;
  }
  const auto received = bench::now_ns();
  const auto sent = std::stoll(event.substr(6));
  return static_cast<double>(received - sent) / 1e9;
}

// Latency per streamed chunk of each path, one stream each. The paths' rounds alternate
// (direct, relay, nginx, relay on one loop, direct, …; `kChunkRounds` of `kChunksPerRound`
// events each), so that a change in the machine's state falls on all of them. The first
// `kChunkWarmUp` events of a round, which find the path's threads and caches cold after the
// other paths' rounds, are not counted.
constexpr int kChunkRounds = 10;
constexpr int kChunksPerRound = 500;
constexpr int kChunkWarmUp = 50;

void BM_ChunkLatency(benchmark::State& state) {
  const auto setups = every_setup(state);
  if (setups.empty()) return;
  // The streams open once every server runs: nginx, started as a child process, would
  // otherwise hold a stream's socket open past its end.
  std::vector<std::unique_ptr<bench::Stream>> streams;
  for (const auto& setup : setups) {
    streams.push_back(std::make_unique<bench::Stream>(setup->port, "/api/v1/chat/completions?mode=latency"));
  }
  std::vector<std::vector<double>> samples(std::size(kEveryPath));
  for (auto _ : state) {
    for (int round = 0; round < kChunkRounds; ++round) {
      for (std::size_t i = 0; i < std::size(kEveryPath); ++i) {
        for (int n = 0; n < kChunkWarmUp + kChunksPerRound; ++n) {
          const double seconds = one_chunk(*setups[i], *streams[i]);
          if (seconds < 0) {
            state.SkipWithError("stream ended");
            return;
          }
          if (n >= kChunkWarmUp) samples[i].push_back(seconds);
        }
      }
    }
  }
  for (std::size_t i = 0; i < std::size(kEveryPath); ++i) {
    setups[i]->upstream.finish();
    while (!streams[i]->read_some().empty()) {
    }
    report_percentiles(state, samples[i], "relay chunk latency", kEveryPath[i]);
  }
}

// Streams 256 MiB through `port`; MiB/s, or 0 when the answer came short.
double stream_round(std::uint16_t port) {
  constexpr long long kBytes = 256ll << 20;
  const auto start = bench::now_ns();
  bench::Stream stream(port, "/api/v1/chat/completions?mode=bulk&bytes=" + std::to_string(kBytes));
  long long got = 0;
  for (;;) {
    auto piece = stream.read_some();
    if (piece.empty()) break;
    got += static_cast<long long>(piece.size());
  }
  if (got < kBytes) return 0;
  const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
  return static_cast<double>(got) / seconds / (1 << 20);
}

// Throughput of each path. A stream's rate on this machine moves by a quarter from one stretch
// of seconds to the next (the scheduler's placement of the client and the server), for the
// direct path as much as for the others, so the paths' rounds alternate (direct, relay, nginx,
// relay on one loop, direct, …) and each path's median round counts.
constexpr int kThroughputRounds = 8;

void BM_Throughput(benchmark::State& state) {
  const auto setups = every_setup(state);
  if (setups.empty()) return;
  std::vector<std::vector<double>> rates(std::size(kEveryPath));
  for (auto _ : state) {
    for (int round = 0; round < kThroughputRounds; ++round) {
      for (std::size_t i = 0; i < std::size(kEveryPath); ++i) {
        const double rate = stream_round(setups[i]->port);
        if (rate == 0) {
          state.SkipWithError("short answer");
          return;
        }
        rates[i].push_back(rate);
      }
    }
  }
  for (std::size_t i = 0; i < std::size(kEveryPath); ++i) {
    std::sort(rates[i].begin(), rates[i].end());
    const double median = rates[i][rates[i].size() / 2];
    state.counters[std::string(name(kEveryPath[i])) + "_MiBps"] = median;
    bench::Report::put("relay throughput", name(kEveryPath[i]), median, "MiB/s", false);
  }
}

// Short answers, requests/s and the time of each request, the relay against nginx, both in
// front of the same fake upstream and keeping their upstream connections. The load comes from
// bench::load, a client independent of the bridge's code: 2 threads driving 16 keep-alive
// connections for 0.4 s a round; nginx has 2 workers. The relay's and nginx's rounds alternate
// (relay, nginx, relay, …; 12 of each) so that a change in the machine's load falls on both;
// the median round of each counts. The earlier client's rounds (below) follow every fourth
// pair. After them, a few pairs with the client on twice the threads show how much of each p99
// is the client's own wait: at the relay's higher rate two client threads run near saturation.
constexpr int kLoadThreads = 2;
constexpr int kCheckThreads = 4;
constexpr int kCheckRounds = 6;
constexpr int kLoadConnections = 16;
constexpr int kNginxWorkers = 2;
constexpr std::chrono::milliseconds kRoundTime{400};

// The earlier client, kept beside it for the record: 16 threads, each on one keep-alive
// connection doing 1,000 requests one after another (bench::Client).
constexpr int kRoundClients = 16;
constexpr int kRoundRequests = 1000;
constexpr double kRoundTotal = kRoundClients * kRoundRequests;

const std::string kShortBody = R"({"messages":[{"content":"hi","role":"user"}],"model":"m1"})";

// One round of the thread-per-connection client through `port`. Returns requests/s, 0 when a
// request failed.
double short_round(std::uint16_t port, bool models) {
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
            client.call("POST", "/api/v1/chat/completions?mode=short", kShortBody);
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

// The request bench::load sends to `port`.
std::string short_request(std::uint16_t port, bool models) {
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (models) return "GET /api/v1/models HTTP/1.1\r\n" + host + "x-api-key: k\r\n\r\n";
  return "POST /api/v1/chat/completions?mode=short HTTP/1.1\r\n" + host +
         "x-api-key: k\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(kShortBody.size()) + "\r\n\r\n" + kShortBody;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One round of bench::load through the relay, then one through nginx.
std::pair<bench::LoadResult, bench::LoadResult> load_pair(const Setup& relay, const Setup& nginx,
                                                          bool models, int threads) {
  auto r = bench::load(relay.port, short_request(relay.port, models), threads, kLoadConnections,
                       kRoundTime);
  auto n = bench::load(nginx.port, short_request(nginx.port, models), threads, kLoadConnections,
                       kRoundTime);
  return {std::move(r), std::move(n)};
}

void BM_ShortRequests(benchmark::State& state) {
  const bool models = state.range(0) != 0;
  const auto relay = bench::make_or_skip<Setup>(state, Path::kRelay);
  if (!relay) return;
  const auto nginx = bench::make_or_skip<Setup>(state, Path::kNginx, kNginxWorkers);
  if (!nginx) return;
  std::vector<double> relay_rates, nginx_rates, relay_p99, nginx_p99, relay_p50, nginx_p50;
  double best_relay_threads = 0;
  double best_nginx_threads = 0;
  long relay_requests = 0;
  for (auto _ : state) {
    const auto [r, n] = load_pair(*relay, *nginx, models, kLoadThreads);
    if (!r.error.empty() || !n.error.empty()) {
      state.SkipWithError(("relay: " + r.error + "; nginx: " + n.error).c_str());
      return;
    }
    relay_requests += r.requests;
    relay_rates.push_back(r.requests_per_s);
    nginx_rates.push_back(n.requests_per_s);
    relay_p50.push_back(r.p50_us);
    nginx_p50.push_back(n.p50_us);
    relay_p99.push_back(r.p99_us);
    nginx_p99.push_back(n.p99_us);
    double seconds = 2 * std::chrono::duration<double>(kRoundTime).count();
    if (relay_rates.size() % 4 == 1) {
      const double rt = short_round(relay->port, models);
      const double nt = short_round(nginx->port, models);
      if (rt == 0 || nt == 0) {
        state.SkipWithError("a request failed");
        return;
      }
      best_relay_threads = std::max(best_relay_threads, rt);
      best_nginx_threads = std::max(best_nginx_threads, nt);
      seconds += kRoundTotal / rt + kRoundTotal / nt;
    }
    state.SetIterationTime(seconds);
  }
  std::vector<double> relay_check, nginx_check;
  for (int round = 0; round < kCheckRounds; ++round) {
    const auto [r, n] = load_pair(*relay, *nginx, models, kCheckThreads);
    if (!r.error.empty() || !n.error.empty()) {
      state.SkipWithError(("relay: " + r.error + "; nginx: " + n.error).c_str());
      return;
    }
    relay_check.push_back(r.p99_us);
    nginx_check.push_back(n.p99_us);
  }
  const double rate = median(relay_rates);
  const double peer_rate = median(nginx_rates);
  const double p99 = median(relay_p99);
  const double peer_p99 = median(nginx_p99);
  state.counters["relay_requests"] = static_cast<double>(relay_requests);
  state.counters["relay_requests_per_s"] = rate;
  state.counters["nginx_requests_per_s"] = peer_rate;
  state.counters["relay_p99_us"] = p99;
  state.counters["nginx_p99_us"] = peer_p99;
  const std::string what = models ? "relay GET models" : "relay short POST";
  bench::Report::put(what + " requests/s", name(Path::kRelay), rate, "req/s", false);
  bench::Report::put(what + " requests/s", name(Path::kNginx), peer_rate, "req/s", false);
  bench::Report::put(what + " p50", name(Path::kRelay), median(relay_p50), "us", true);
  bench::Report::put(what + " p50", name(Path::kNginx), median(nginx_p50), "us", true);
  bench::Report::put(what + " p99", name(Path::kRelay), p99, "us", true);
  bench::Report::put(what + " p99", name(Path::kNginx), peer_p99, "us", true);
  bench::Report::put(what + " requests/s, 16 client threads", name(Path::kRelay),
                     best_relay_threads, "req/s", false);
  bench::Report::put(what + " requests/s, 16 client threads", name(Path::kNginx),
                     best_nginx_threads, "req/s", false);
  const std::string load = "16 connections, 2 load threads";
  const std::string peer = "nginx, 2 workers: ";
  const double rate_ratio = rate / peer_rate;
  bench_table::row(what + " requests/s (" + load + ")",
                   bench_table::format("%.0f req/s", rate),
                   peer + bench_table::format("%.0f req/s", peer_rate), rate_ratio, "≥ 1.0×",
                   rate_ratio >= 1.0);
  const double p99_ratio = p99 / peer_p99;
  bench_table::row(what + " p99 (" + load + ")", bench_table::format("%.0f µs", p99),
                   peer + bench_table::format("%.0f µs", peer_p99), p99_ratio, "≤ 1.0×",
                   p99_ratio <= 1.0);
  // No goal of its own: where the tail of the row above comes from.
  const double check = median(relay_check);
  const double peer_check = median(nginx_check);
  bench_table::row(what + " p99, the same client on 4 load threads (where the tail comes from)",
                   bench_table::format("%.0f µs", check),
                   peer + bench_table::format("%.0f µs", peer_check), check / peer_check, "",
                   false);
}

// Short requests as the relay's users make them: from Node.js's own HTTP client
// (bench/bridge/node_load.mjs: 2 worker threads, each with an http.Agent keeping 8 connections
// alive), the relay against nginx with 2 workers in front of the same fake upstream. Short
// streamed POSTs (a 2 KiB body; an answer of four 160-byte events, each written by the
// upstream as it comes) and GET /api/v1/models. One uncounted pair of rounds of a second
// first (the connections, Node's compiler), then `kNodeRounds` pairs of 0.4 s, the relay's
// and nginx's rounds alternating (relay, nginx, nginx, relay, …). The figures are the median
// round of each; the ratios are the median of the pairs' own ratios, since on a machine whose
// speed drifts from one second to the next (a virtual machine's neighbours) two rounds side by
// side compare far better than rounds a minute apart.
constexpr int kNodeThreads = 2;
constexpr int kNodeRounds = 20;
constexpr std::chrono::milliseconds kNodeWarmUp{1000};

void BM_NodeRequests(benchmark::State& state) {
  const bool models = state.range(0) != 0;
  const std::string kind = models ? "models" : "stream";
  const auto relay = bench::make_or_skip<Setup>(state, Path::kRelay);
  if (!relay) return;
  const auto nginx = bench::make_or_skip<Setup>(state, Path::kNginx, kNginxWorkers);
  if (!nginx) return;
  const auto client = bench::make_or_skip<bench::NodeLoad>(state, kNodeThreads, kLoadConnections);
  if (!client) return;
  // One round of each, the relay's first unless `nginx_first`.
  auto pair = [&](std::chrono::milliseconds time, bool counted, bool nginx_first)
      -> std::optional<std::pair<bench::LoadResult, bench::LoadResult>> {
    bench::LoadResult r, n;
    if (nginx_first) n = client->round(nginx->port, kind, time);
    r = client->round(relay->port, kind, time);
    if (!nginx_first) n = client->round(nginx->port, kind, time);
    if (counted && r.error.empty() && r.requests == 0) r.error = "no request was answered";
    if (counted && n.error.empty() && n.requests == 0) n.error = "no request was answered";
    if (!r.error.empty() || !n.error.empty()) {
      state.SkipWithError(("relay: " + r.error + "; nginx: " + n.error).c_str());
      return std::nullopt;
    }
    return std::pair{std::move(r), std::move(n)};
  };
  if (!pair(kNodeWarmUp, false, false)) return;
  std::vector<double> relay_rates, nginx_rates, relay_p99, nginx_p99, rate_ratios, p99_ratios;
  for (auto _ : state) {
    for (int round = 0; round < kNodeRounds; ++round) {
      const auto result = pair(kRoundTime, true, round % 2 == 1);
      if (!result) return;
      relay_rates.push_back(result->first.requests_per_s);
      nginx_rates.push_back(result->second.requests_per_s);
      relay_p99.push_back(result->first.p99_us);
      nginx_p99.push_back(result->second.p99_us);
      rate_ratios.push_back(relay_rates.back() / nginx_rates.back());
      p99_ratios.push_back(relay_p99.back() / nginx_p99.back());
    }
  }
  const double rate = median(relay_rates);
  const double peer_rate = median(nginx_rates);
  const double p99 = median(relay_p99);
  const double peer_p99 = median(nginx_p99);
  state.counters["relay_requests_per_s"] = rate;
  state.counters["nginx_requests_per_s"] = peer_rate;
  state.counters["relay_p99_us"] = p99;
  state.counters["nginx_p99_us"] = peer_p99;
  const std::string what = models ? "relay GET models" : "relay short streamed POST";
  bench::Report::put(what + " requests/s, Node.js client", name(Path::kRelay), rate, "req/s", false);
  bench::Report::put(what + " requests/s, Node.js client", name(Path::kNginx), peer_rate, "req/s", false);
  bench::Report::put(what + " p99, Node.js client", name(Path::kRelay), p99, "us", true);
  bench::Report::put(what + " p99, Node.js client", name(Path::kNginx), peer_p99, "us", true);
  const std::string load = "Node.js http.Agent keep-alive, 16 connections, 2 worker threads";
  const std::string peer = "nginx, 2 workers: ";
  const double rate_ratio = median(rate_ratios);
  bench_table::row(what + " requests/s (" + load + ")", bench_table::format("%.0f req/s", rate),
                   peer + bench_table::format("%.0f req/s", peer_rate), rate_ratio, "≥ 1.0×",
                   rate_ratio >= 1.0);
  const double p99_ratio = median(p99_ratios);
  bench_table::row(what + " total time p99 (" + load + ")", bench_table::format("%.0f µs", p99),
                   peer + bench_table::format("%.0f µs", peer_p99), p99_ratio, "≤ 1.0×",
                   p99_ratio <= 1.0);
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
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_NodeRequests)
    ->ArgName("models")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ChunkLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
