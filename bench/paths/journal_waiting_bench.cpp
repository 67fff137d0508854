// What entries of a folder that cannot be opened (an unmounted drive) cost a start: 100,000
// entries of killed writes in one folder, which is then moved away; write_journal::start() runs
// twice (the first one sets the entries aside), and the third start is timed beside a start on
// an empty journal. The goal: the third start at most 1 s slower than the empty one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "../support/table.hpp"
#include "common/fd.hpp"
#include "paths/write_journal.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100'000;

// Seconds that one start() on `journal` takes; the journal is stopped again after it.
double timed_start(const fs::path& journal, paths::write_journal::Replayed& replayed) {
  const auto begin = std::chrono::steady_clock::now();
  auto started = paths::write_journal::start(journal);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!started) std::abort();
  replayed = *started;
  paths::write_journal::stop();
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* home = std::getenv("HOME");
  const fs::path base_dir =
      home != nullptr && fs::is_directory(home) ? fs::path(home) : fs::temp_directory_path();
  std::string pattern = (base_dir / ".qvx-journal-waiting-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path base = pattern;
  const fs::path drive = base / "drive";
  const fs::path journal = base / "writes-in-flight";
  const fs::path empty = base / "empty-journal";
  fs::create_directories(drive / "project");

  // The entries of writes killed in the folder: begun, then left as a kill leaves them.
  if (!paths::write_journal::start(journal)) std::abort();
  {
    common::Fd dir(::open((drive / "project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int i = 0; i < kEntries; ++i) {
      auto entry = paths::write_journal::Entry::begin(dir.get(), "notes.txt");
      if (!entry || !entry->active()) std::abort();
      entry->keep();
    }
  }
  paths::write_journal::stop();
  fs::rename(drive, base / "unmounted");

  paths::write_journal::Replayed replayed;
  const double first = timed_start(journal, replayed);
  const std::size_t set_aside = replayed.set_aside;
  const double second = timed_start(journal, replayed);
  const double third = timed_start(journal, replayed);
  const std::size_t third_read = replayed.read;
  paths::write_journal::Replayed none;
  const double bare = timed_start(empty, none);

  std::error_code ec;
  fs::remove_all(base, ec);
  std::printf(
      "start with %d entries of a folder away: first %.3f s (%zu set aside), second %.3f s, third "
      "%.3f s (%zu entries read); empty journal %.3f s\n",
      kEntries, first, set_aside, second, third, third_read, bare);
  const double slower = third - bare;
  bench_table::row("Third start with 100,000 journal entries of a folder away",
                   bench_table::format("%.3f s", third),
                   bench_table::format("empty journal %.3f s", bare), third / bare, "≤ empty + 1 s",
                   slower <= 1.0);
  return 0;
}
