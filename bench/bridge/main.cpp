// Runs the bridge benchmarks, then prints every measure next to its reference (nginx for the
// relay, a plain Beast echo server for the WebSocket) as a ratio.
#include <benchmark/benchmark.h>

#include "support.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::Report::print();
  return 0;
}
