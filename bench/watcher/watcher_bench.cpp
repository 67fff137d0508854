// One poll of the file watcher over an unchanged tree of 50,000 files (the walk, a
// fingerprint per entry and the comparison with the previous snapshot), next to
// `find <tree> -printf '%s %T@ %p\n'` over the same tree, which inspects every entry the same
// way and prints it. Prints both times and their ratio; the goal is at most 1.5.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/table.hpp"
#include "node_runtime/watcher/watcher.hpp"

// Two registered benchmarks and a hand-timed comparison in main share one temporary tree, built on
// first use. The benchmarks run first, each side on its own. main then times a poll and a find
// back to back in every round, so both medians cover the same stretch of time. The tree must stay
// unchanged meanwhile: a poll that reports changes ends its benchmark with an error.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace watcher = node_runtime::watcher;

constexpr int kTop = 50;
constexpr int kSub = 20;
constexpr int kFiles = 50;  // kTop * kSub * kFiles = 50,000 files

struct Tree {
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "qvx-watcher-bench-XXXXXX").string();
    // mkdtemp rewrites the six X characters in place, so pattern names the real directory
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = fs::canonical(pattern);
    for (int t = 0; t < kTop; ++t) {
      for (int s = 0; s < kSub; ++s) {
        const fs::path dir = root / ("package-" + std::to_string(t)) / ("module-" + std::to_string(s));
        fs::create_directories(dir);
        for (int f = 0; f < kFiles; ++f) {
          std::ofstream(dir / ("source-file-" + std::to_string(f) + ".ts")) << "export const value = " << f << ";\n";
        }
      }
    }
  }
  ~Tree() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would terminate the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

const Tree& tree() {
  // Built on the first call and removed at normal exit, so a run rejected for bad arguments never
  // creates it.
  static const Tree t;
  return t;
}

bool run_find(const fs::path& root) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string dir = root.string();
  const char* argv[] = {"find", dir.c_str(), "-printf", "%s %T@ %p\n", nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH and returns an error number instead of setting errno, so zero means
  // the child started.
  const int started = ::posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A find killed by a signal counts as a failure too, not just a nonzero exit code.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_Poll(benchmark::State& state) {
  // Constructed before the timed loop, so its setup is not measured; even the first poll must
  // report no changes.
  watcher::Poller poller(tree().root, {});
  for (auto _ : state) {
    auto changes = poller.poll();
    if (!changes.empty()) return state.SkipWithError("the tree changed");
  }
}
BENCHMARK(BM_Poll)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_find(tree().root)) return state.SkipWithError("find failed");
  }
}
// The work happens in a child process, so wall time is what counts here, not this process's CPU
// time.
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The ratio from rounds that alternate the two, each the median of its rounds.
  const fs::path& root = tree().root;
  watcher::Poller poller(root, {});
  // Directories count as entries but the root does not: 50,000 files + 1,000 modules + 50 packages
  // = 51,050.
  if (watcher::snapshot(root, {}).size() != static_cast<std::size_t>(kTop * kSub * kFiles + kTop * kSub + kTop)) {
    std::fprintf(stderr, "unexpected snapshot size\n");
    return 1;
  }
  constexpr int kRounds = 9;
  std::vector<double> polls;
  std::vector<double> finds;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(poller.poll());
    const auto t1 = std::chrono::steady_clock::now();
    // This time includes starting the process and waiting for it to exit.
    if (!run_find(root)) return 1;
    const auto t2 = std::chrono::steady_clock::now();
    polls.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    finds.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(polls.begin(), polls.end());
  std::sort(finds.begin(), finds.end());
  // With nine sorted rounds, index 9 / 2 = 4 is the exact middle; an even count would have none.
  const double poll = polls[kRounds / 2];
  const double find = finds[kRounds / 2];
  std::printf("one poll of %d files %.1f ms, find -printf %.1f ms, ratio %.2f (goal <= 1.50)\n",
              kTop * kSub * kFiles, poll, find, poll / find);
  bench_table::row("file watcher, one poll of an unchanged 50,000-file tree",
                   bench_table::format("%.1f ms", poll), bench_table::format("find -printf %.1f ms", find),
                   poll / find, "≤ 1.5×", poll / find <= 1.5);
  benchmark::Shutdown();
  return 0;
}
