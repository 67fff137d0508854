// Changing the projects root: project_paths::migrate() of a root holding 20,000 files
// (200 MiB) in 20 projects, beside `cp -a` of the same projects followed by `sha256sum` of
// every copied file, in the same run on the same file system. The migration reads every file
// three times (copy, digest of the source, digest of the copy) and flushes what it copied
// before publishing; the peer copies, hashes once and flushes nothing, so a third line adds
// `sync` to the peer. Prints the ratio of the mean times; the goal is at most 1.3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "../support/table.hpp"
#include "project_paths/migration.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kProjects = 20;
constexpr int kFiles = 20'000;
constexpr std::size_t kBytes = std::size_t{200} << 20;

struct Tree {
  fs::path base;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "qvx-root-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    std::mt19937_64 random(7);
    constexpr std::size_t kLargest = 2 * kBytes / kFiles;
    std::string block(kLargest + 4096, '\0');
    for (auto& c : block) c = static_cast<char>(random());
    // Sizes spread evenly from 1 byte to twice the mean: about 200 MiB in all, in project
    // folders of the older layout (64 hexadecimal digits), three levels deep.
    for (int i = 0; i < kFiles; ++i) {
      const int project = i % kProjects;
      const std::string name =
          std::string(62, 'a') + (project < 10 ? "0" : "") + std::to_string(project);
      const fs::path folder =
          old_root() / name / ("d" + std::to_string(i % 37)) / ("e" + std::to_string(i % 5));
      fs::create_directories(folder);
      const std::size_t size = 1 + (static_cast<std::size_t>(i) * 7919) % kLargest;
      std::ofstream(folder / ("f" + std::to_string(i)), std::ios::binary)
          .write(block.data() + (i % 4096), static_cast<std::streamsize>(size));
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  fs::path old_root() const { return base / "old"; }
  fs::path target() const { return base / "new"; }
  fs::path config() const { return base / "config" / "projects.json"; }
  void reset_target() const {
    std::error_code ec;
    fs::remove_all(target(), ec);
    fs::create_directories(target());
  }
};

Tree& tree() {
  static Tree t;
  return t;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double run_migration() {
  tree().reset_target();
  const auto start = Clock::now();
  if (!project_paths::migrate(tree().old_root(), tree().target(), tree().config(), false))
    std::abort();
  return seconds_since(start);
}

double run_peer(bool sync) {
  tree().reset_target();
  const std::string command = "cd '" + tree().old_root().string() + "' && cp -a . '" +
                              tree().target().string() + "' && cd '" + tree().target().string() +
                              "' && find . -type f -print0 | xargs -0 sha256sum > /dev/null" +
                              (sync ? " && sync" : "");
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return seconds_since(start);
}

struct Totals {
  double seconds = 0;
  int runs = 0;
  double mean() const { return runs == 0 ? 0 : seconds / runs; }
};
Totals migration, peer, peer_synced;

void BM_Migrate(benchmark::State& state) {
  for (auto _ : state) {
    const double s = run_migration();
    migration.seconds += s;
    ++migration.runs;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_CpAndSha256sum(benchmark::State& state) {
  for (auto _ : state) {
    const double s = run_peer(false);
    peer.seconds += s;
    ++peer.runs;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

void BM_CpAndSha256sumAndSync(benchmark::State& state) {
  for (auto _ : state) {
    const double s = run_peer(true);
    peer_synced.seconds += s;
    ++peer_synced.runs;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

BENCHMARK(BM_CpAndSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Migrate)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CpAndSha256sumAndSync)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)tree();
  (void)run_peer(false);  // warms the page cache with the source tree
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (migration.runs > 0 && peer.runs > 0) {
    std::printf(
        "%d files, %zu MiB: migrate %.3f s, cp -a + sha256sum %.3f s, ratio %.2f (goal <= 1.3)\n",
        kFiles, kBytes >> 20, migration.mean(), peer.mean(), migration.mean() / peer.mean());
    const double ratio = migration.mean() / peer.mean();
    bench_table::row("changing the projects root, 20,000 files (200 MiB)",
                     bench_table::format("%.3f s", migration.mean()),
                     bench_table::format("cp -a + sha256sum %.3f s", peer.mean()), ratio, "≤ 1.3×",
                     ratio <= 1.3);
  }
  if (migration.runs > 0 && peer_synced.runs > 0) {
    std::printf("with sync after the peer: %.3f s, ratio %.2f\n", peer_synced.mean(),
                migration.mean() / peer_synced.mean());
  }
  return 0;
}
