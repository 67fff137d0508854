// Runs the bridge benchmarks, then prints every measure next to its reference (nginx for the
// relay, Beast echo servers and Node's ws for the WebSocket) as a ratio, and the rows of the
// benchmark table for the goals measured across several benchmarks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "../support/table.hpp"
#include "support.hpp"

namespace {

// One table row comparing `variant` of `group` with `peer_variant` of the same group (or of
// `peer_group`): the ratio is ours / the peer's, for times (at most `limit`) and for rates (at
// least `limit`). Nothing when either is missing.
struct Goal {
  const char* path;
  const char* group;
  const char* variant;
  const char* peer_variant;
  const char* peer_label;
  const char* unit;  // "µs", "ms", "MiB/s", "/s"
  bool rate;         // a rate: the goal compares ours with the peer's as ours / peer
  double limit;
  const char* goal;
  const char* peer_group = nullptr;
  // Another variant of the group printed beside the peer (where both meet a ceiling).
  const char* beside_variant = nullptr;
  const char* beside_label = nullptr;
};

std::string figure(double value, const char* unit) {
  if (std::string(unit) == "ms") return bench_table::format("%.2f ms", value / 1e3);
  return bench_table::format("%.0f %s", value, unit);
}

void goal_row(const Goal& g) {
  const auto ours = bench::Report::get(g.group, g.variant);
  const auto peer = bench::Report::get(g.peer_group != nullptr ? g.peer_group : g.group, g.peer_variant);
  if (!ours || !peer || *peer <= 0) return;
  const double ratio = *ours / *peer;
  const bool met = g.rate ? ratio >= g.limit : ratio <= g.limit;
  std::string peer_text = std::string(g.peer_label) + ": " + figure(*peer, g.unit);
  if (g.beside_variant != nullptr) {
    if (const auto beside = bench::Report::get(g.group, g.beside_variant)) {
      peer_text += "; " + std::string(g.beside_label) + ": " + figure(*beside, g.unit);
    }
  }
  bench_table::row(g.path, figure(*ours, g.unit), peer_text, ratio, g.goal, met);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::Report::print();
  std::fflush(stdout);
  const Goal goals[] = {
      {"relay time to first chunk p50", "relay first chunk p50", "relay", "nginx", "nginx", "µs",
       false, 1.0, "≤ 1.0×"},
      {"relay time to first chunk p99", "relay first chunk p99", "relay", "nginx", "nginx", "µs",
       false, 1.0, "≤ 1.0×"},
      {"relay chunk latency p50", "relay chunk latency p50", "relay", "nginx", "nginx", "µs",
       false, 1.0, "≤ 1.0×"},
      {"relay chunk latency p99", "relay chunk latency p99", "relay", "nginx", "nginx", "µs",
       false, 1.0, "≤ 1.0×"},
      {"relay throughput (streamed 256 MiB)", "relay throughput", "relay", "nginx", "nginx",
       "MiB/s", true, 1.0, "≥ 1.0×", nullptr, "direct", "the upstream read directly"},
      {"WebSocket ping RTT p99, 16 connections", "ws 16 clients ping p99", "bridge", "echo-1t",
       "Beast echo, one thread", "µs", false, 1.0, "≤ 1.0×"},
      {"WebSocket ping RTT p99, 16 connections", "ws 16 clients ping p99", "bridge", "node",
       "Node ws", "µs", false, 0.5, "≤ 0.5×"},
      {"WebSocket pings/s, 16 connections", "ws 16 clients pings", "bridge", "node", "Node ws",
       "/s", true, 1.5, "≥ 1.5×"},
      {"WebSocket ping RTT p99, 1,000 connections", "ws 1000 clients ping p99", "bridge", "echo",
       "Beast echo on the runtime", "ms", false, 1.0, "≤ 1.0×"},
      {"WebSocket ping RTT p99, 1,000 connections", "ws 1000 clients ping p99", "bridge", "node",
       "Node ws", "ms", false, 0.5, "≤ 0.5×"},
      {"WebSocket pings/s, 1,000 connections", "ws 1000 clients pings", "bridge", "node",
       "Node ws", "/s", true, 1.5, "≥ 1.5×"},
  };
  for (const auto& g : goals) goal_row(g);
  return 0;
}
