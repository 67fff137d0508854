// What entries of folders that cannot be opened (an unmounted drive) cost a start.
//
// One folder: 100,000 entries of killed writes in one folder, which is then moved away;
// write_journal::start() runs twice (the first one sets the entries aside), and the third start is
// timed beside a start on an empty journal. The goal: the third start at most 1 s slower.
//
// Many folders: 15,000 folders, each with one entry already waiting in a group of its own and
// two more entries in the journal folder (30,000), all of them then moved away for good. The
// first start (which sets the 30,000 aside), with the page cache dropped where this process may
// (as after a reboot), at most 5 s slower than an empty journal's start measured the same way;
// every later one at most 0.5 s slower.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "../support/table.hpp"
#include "common/fd.hpp"
#include "paths/write_journal.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100'000;
constexpr int kFolders = 15'000;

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

// Entries of writes killed in `folder`: begun, then left as a kill leaves them.
void plant_entries(const fs::path& folder, int n) {
  common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < n; ++i) {
    auto entry = paths::write_journal::Entry::begin(dir.get(), "notes.txt");
    if (!entry || !entry->active()) std::abort();
    entry->keep();
  }
}

void one_folder(const fs::path& base, double bare) {
  const fs::path drive = base / "drive";
  const fs::path journal = base / "writes-in-flight";
  fs::create_directories(drive / "project");
  if (!paths::write_journal::start(journal)) std::abort();
  plant_entries(drive / "project", kEntries);
  paths::write_journal::stop();
  fs::rename(drive, base / "unmounted");

  paths::write_journal::Replayed replayed;
  const double first = timed_start(journal, replayed);
  const std::size_t set_aside = replayed.set_aside;
  const double second = timed_start(journal, replayed);
  const double third = timed_start(journal, replayed);
  std::printf(
      "start with %d entries of a folder away: first %.3f s (%zu set aside), second %.3f s, third "
      "%.3f s (%zu entries read); empty journal %.3f s\n",
      kEntries, first, set_aside, second, third, replayed.read, bare);
  bench_table::row("Third start with 100,000 journal entries of a folder away",
                   bench_table::format("%.3f s", third),
                   bench_table::format("empty journal %.3f s", bare), third / bare, "≤ empty + 1 s",
                   third - bare <= 1.0);
}

// Drops the page cache (as a reboot would leave it for the journal's files), when this process
// may: true when it did.
bool drop_caches() {
  if (std::getenv("QVX_BENCH_WARM") != nullptr) return false;
  ::sync();
  std::ofstream drop("/proc/sys/vm/drop_caches");
  drop << "3\n";
  drop.flush();
  return static_cast<bool>(drop);
}

void many_folders(const fs::path& base, double bare) {
  const fs::path drive = base / "drive2";
  const fs::path journal = base / "many-in-flight";
  for (int i = 0; i < kFolders; ++i) fs::create_directories(drive / ("f" + std::to_string(i)));
  // One entry of each folder waits in a group of its own, as an earlier start that found the
  // folders away left it; two more of each are in the journal folder.
  if (!paths::write_journal::start(journal)) std::abort();
  for (int i = 0; i < kFolders; ++i) plant_entries(drive / ("f" + std::to_string(i)), 1);
  paths::write_journal::stop();
  fs::rename(drive, base / "unmounted2");
  paths::write_journal::Replayed replayed;
  (void)timed_start(journal, replayed);
  if (replayed.set_aside != static_cast<std::size_t>(kFolders)) std::abort();
  fs::rename(base / "unmounted2", drive);
  if (!paths::write_journal::start(journal)) std::abort();
  for (int i = 0; i < kFolders; ++i) plant_entries(drive / ("f" + std::to_string(i)), 2);
  paths::write_journal::stop();
  fs::rename(drive, base / "unmounted2");

  // Cold: the journal's files out of the page cache, beside an empty journal's cold start.
  const bool cold = drop_caches();
  const double first = timed_start(journal, replayed);
  const std::size_t set_aside = replayed.set_aside;
  double bare_first = bare;
  if (cold && drop_caches()) {
    paths::write_journal::Replayed none;
    bare_first = timed_start(base / "empty-journal", none);
  }
  double later = 0;
  for (int i = 0; i < 3; ++i) later = std::max(later, timed_start(journal, replayed));
  std::printf(
      "start with %d waiting groups and %d entries of folders away: first %.3f s (%s, %zu set "
      "aside; empty journal %.3f s), slowest of three later %.3f s (%zu folders tried, %zu entries "
      "read); empty journal %.3f s\n",
      kFolders, 2 * kFolders, first, cold ? "cold caches" : "warm caches", set_aside, bare_first,
      later, replayed.tried, replayed.read, bare);
  bench_table::row(cold ? "First start (cold caches) with 15,000 waiting groups and 30,000 entries "
                          "of folders away"
                        : "First start with 15,000 waiting groups and 30,000 entries of folders away",
                   bench_table::format("%.3f s", first),
                   bench_table::format("empty journal %.3f s", bare_first), first / bare_first,
                   "≤ empty + 5 s", first - bare_first <= 5.0);
  bench_table::row("Later start with 15,000 waiting groups of folders away",
                   bench_table::format("%.3f s", later),
                   bench_table::format("empty journal %.3f s", bare), later / bare,
                   "≤ empty + 0.5 s", later - bare <= 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A desktop session's usual limit of open files.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 1024) {
    files.rlim_cur = 1024;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  const char* home = std::getenv("HOME");
  const fs::path base_dir =
      home != nullptr && fs::is_directory(home) ? fs::path(home) : fs::temp_directory_path();
  std::string pattern = (base_dir / ".qvx-journal-waiting-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path base = pattern;

  paths::write_journal::Replayed none;
  const double bare = timed_start(base / "empty-journal", none);
  if (std::getenv("QVX_BENCH_ONLY_MANY") == nullptr) one_folder(base, bare);
  many_folders(base, bare);

  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
