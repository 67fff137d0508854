// What the write journal costs a whole-file write: paths::files::replace_file of a 4 KiB file
// (the agent's usual "write_text", with its flush and rename) with the journal on, beside the same
// write with the journal off, in alternating rounds of 20 writes on the same file system. The
// journal's part is an entry file written (not flushed) before the temporary is created and
// removed after the rename; the goal is at most 1.15 times the bare write (a page's save, which
// carries one such write among its other steps, pays well under 1% for it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/table.hpp"
#include "common/fd.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 61;
constexpr int kWrites = 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Milliseconds per write of `kWrites` writes of `bytes` to `file`.
double write_round(const fs::path& file, const std::string& bytes) {
  common::Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = file.filename().string();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWrites; ++i) {
    common::Fd existing(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!paths::files::replace_file({.dir = dir.get(), .name = name, .existing = existing.get(),
                                     .in_place_allowed = true},
                                    bytes)) {
      std::abort();
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() /
         kWrites;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The file system the application's folders and the user's usually share: under the home.
  const char* home = std::getenv("HOME");
  const fs::path base_dir = home != nullptr && fs::is_directory(home) ? fs::path(home) : fs::temp_directory_path();
  std::string pattern = (base_dir / ".qvx-journal-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path base = pattern;
  const fs::path file = base / "project/notes.txt";
  fs::create_directories(file.parent_path());
  const std::string bytes(4096, 'x');
  std::vector<double> with, without;
  for (int round = 0; round < kRounds; ++round) {
    paths::write_journal::stop();
    without.push_back(write_round(file, bytes));
    if (!paths::write_journal::start(base / "writes-in-flight")) std::abort();
    with.push_back(write_round(file, bytes));
  }
  paths::write_journal::stop();
  std::error_code ec;
  fs::remove_all(base, ec);
  const double ours = median(with);
  const double peer = median(without);
  std::printf("4 KiB replace_file: with the journal %.3f ms, without %.3f ms, ratio %.3f (goal <= 1.15)\n",
              ours, peer, ours / peer);
  bench_table::row("Whole-file write of 4 KiB with the write journal",
                   bench_table::format("%.3f ms", ours),
                   bench_table::format("without the journal %.3f ms", peer), ours / peer, "≤ 1.15×",
                   ours / peer <= 1.15);
  return 0;
}
