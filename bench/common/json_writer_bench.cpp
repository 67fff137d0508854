// The JSON writer (sorted keys, number form) against boost::json::serialize on a chat-like
// document of about 1 MiB. Prints the ratio of their median times in rounds that alternate
// the two; the goal is at most 1.5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/json.hpp>

#include "../support/table.hpp"
#include "common/json.hpp"

namespace {

// Adds messages until the estimated size reaches 1 MiB, 1048576 bytes. Seven messages count 3780
// bytes, so the loop ends after 1943 of them. The mix of strings, integers, fractions, a null and
// nested objects exercises each of those paths in the writers.
boost::json::value chat_document() {
  boost::json::array messages;
  std::size_t bytes = 0;
  for (int i = 0; bytes < (1u << 20); ++i) {
    boost::json::object m;
    m["sessionId"] = "6f1c2f0e-8d7a-4a55-9a51-3b9f0c2d7e41";
    m["id"] = "msg-" + std::to_string(i);
    m["role"] = (i % 2) ? "assistant" : "user";
    // The quotes and the newline need escapes, and the Chinese characters are multi-byte UTF-8, so
    // plain copying of the string is not enough.
    m["content"] = std::string(180 + (i % 7) * 40, 'a' + (i % 26)) + " \"quoted\" 中文 text\n";
    m["createdAt"] = 1765700000000 + i;
    m["score"] = 0.25 * i;
    m["meta"] = boost::json::object{{"tokens", 120 + i}, {"model", "m-large"}, {"stop", nullptr}};
    // An estimate of the message's serialized size that follows the content length; nothing is
    // serialized here.
    bytes += 420 + (i % 7) * 40;
    messages.push_back(std::move(m));
  }
  return boost::json::object{{"messages", std::move(messages)}, {"version", 3}};
}

// Built once, on the first call; later calls return the same object, so both writers get identical
// input.
const boost::json::value& document() {
  static const boost::json::value doc = chat_document();
  return doc;
}

void BM_OurWriter(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    // Keeps the capacity, so later passes append into storage that is already allocated.
    out.clear();
    common::json::write_to(out, document());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_OurWriter)->Unit(benchmark::kMillisecond);

void BM_BoostSerialize(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out = boost::json::serialize(document());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_BoostSerialize)->Unit(benchmark::kMillisecond);

double ms_of(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's rounds in order. Needs at least one value; with 61
// rounds it picks index 30, with 30 values on either side.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Rounds that alternate the two, so that both see the same load; the median of each side.
  constexpr int kRounds = 61;
  std::string sink;
  std::vector<double> ours_rounds, boost_rounds;
  for (int i = 0; i < kRounds; ++i) {
    ours_rounds.push_back(ms_of([&] { sink = common::json::write(document()); }));
    boost_rounds.push_back(ms_of([&] { sink = boost::json::serialize(document()); }));
  }
  const double ours = median(ours_rounds);
  const double boost_ms = median(boost_rounds);
  // Boost runs second in each round, so sink holds its output and the printed size is Boost's.
  std::printf("document %zu bytes; writer %.3f ms, boost::json::serialize %.3f ms, ratio %.2f (goal <= 1.5)\n",
              sink.size(), ours, boost_ms, ours / boost_ms);
  bench_table::row("JSON writer, 1 MiB chat document", bench_table::format("%.3f ms", ours),
                   bench_table::format("boost::json::serialize %.3f ms", boost_ms), ours / boost_ms,
                   "≤ 1.5×", ours / boost_ms <= 1.5);
  return 0;
}
