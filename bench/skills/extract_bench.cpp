// Unpacking a 60 MiB skill archive of 5,000 files with skills::extract next to `bsdtar -xf` of
// the same archive, in the same run, alternating rounds; prints the best time of each and the
// ratios. The unpacking is timed twice: as production runs it (it pauses 8 ms after every 8 ms
// of work, so it takes about twice its working time by design) and without the pauses, which
// is the ratio the goal is about (at most 1.2).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/table.hpp"
#include "common/fd.hpp"
#include "skills/extraction.hpp"

// Builds a throwaway skill tree once, packs it with bsdtar, then times both unpackers on that one
// archive. The order matters: the tree has to be complete before it is packed, and the archive has
// to exist before either timing lambda runs. Each timing starts from an empty output folder,
// prepared before its clock starts. A failed unpacking on either side ends the program with status
// 1, so no ratio comes from a partial run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 50;
constexpr int kFilesPerFolder = 100;  // 5,000 files
// Integer division: 62,914,560 / 5,000 gives 12,582 bytes a file, so the contents total 62,910,000
// bytes, 4,560 short of 60 MiB.
constexpr std::size_t kFileBytes = 60u * 1024 * 1024 / (kFolders * kFilesPerFolder);

// Looks the program up on PATH, waits for it to end and returns true only for exit status 0; a
// child killed by a signal counts as a failure.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in `args`, which outlive the child's start. The cast is needed
  // because posix_spawnp takes non-const char pointers.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Text-like content: words from a small vocabulary, so that it deflates as source files do.
std::string content(std::mt19937& random) {
  static const std::vector<std::string> words = {
      "skill", "report", "return", "value", "const", "function", "import", "the",
      "data",  "=",      "{",      "}",     "(",     ")",        ";",      "\n"};
  std::string out;
  // The loop can last append at 12,581 bytes, and the longest word plus its space is 9, so 16
  // spare bytes avoid a reallocation.
  out.reserve(kFileBytes + 16);
  while (out.size() < kFileBytes) {
    out += words[random() % words.size()];
    out += ' ';
  }
  // The last word may overshoot, so the text is cut to the exact size.
  out.resize(kFileBytes);
  return out;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "qvx-skills-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path tree = root / "tree";
  // The fixed seed gives the same file contents on every run, so the figures of separate runs stay
  // comparable.
  std::mt19937 random(7);
  fs::create_directories(tree / "skill");
  std::ofstream(tree / "skill/SKILL.md") << "# Bench\nA skill with many files.\n";
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = tree / "skill" / ("module-" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f)
      std::ofstream(folder / ("file-" + std::to_string(f) + ".txt")) << content(random);
  }
  const fs::path archive = root / "skill.zip";
  if (!run({"bsdtar", "--format", "zip", "-cf", archive.string(), "-C", tree.string(), "skill"})) {
    std::fprintf(stderr, "bsdtar is needed (libarchive-tools)\n");
    return 1;
  }
  std::printf("archive: %.1f MiB compressed, %d files of %zu bytes\n",
              fs::file_size(archive) / 1048576.0, kFolders * kFilesPerFolder, kFileBytes);

  const std::atomic<bool> alive{true}, cancelled{false};
  auto ours = [&](std::chrono::milliseconds pause) {
    const fs::path out = root / "ours";
    fs::remove_all(out);
    fs::create_directories(out);
    // The descriptor is moved into the extraction, so each round opens the archive anew, before
    // the clock starts.
    common::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    const auto start = Clock::now();
    auto result = skills::extract(std::move(fd), out, alive, cancelled,
                                  skills::ExtractOptions{.pause = pause});
    const auto took = Clock::now() - start;
    if (!result) {
      std::fprintf(stderr, "extract failed: %s\n", result.error().c_str());
      std::exit(1);
    }
    return took;
  };
  // The time includes starting the bsdtar process and waiting for its exit, whereas the extraction
  // above runs inside this process.
  auto peer = [&] {
    const fs::path out = root / "peer";
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    if (!run({"bsdtar", "-xf", archive.string(), "-C", out.string()})) std::exit(1);
    return Clock::now() - start;
  };

  // Starting from the largest duration lets the first round replace each value.
  Clock::duration best_free = Clock::duration::max(), best_paced = Clock::duration::max(),
                  best_peer = Clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    best_peer = std::min(best_peer, peer());
    best_free = std::min(best_free, ours(std::chrono::milliseconds(0)));
    best_paced = std::min(best_paced, ours(std::chrono::milliseconds(8)));
  }
  std::printf("bsdtar -xf:                 %.3f s\n", seconds(best_peer));
  std::printf("skills::extract, no pauses: %.3f s  ratio %.2f (goal <= 1.2)\n", seconds(best_free),
              seconds(best_free) / seconds(best_peer));
  std::printf("skills::extract, paced:     %.3f s  ratio %.2f (half a core by design)\n",
              seconds(best_paced), seconds(best_paced) / seconds(best_peer));
  // Unpaced time over bsdtar's: 0.55 s against 0.50 s gives 1.10 and meets the goal.
  const double ratio = seconds(best_free) / seconds(best_peer);
  bench_table::row("unpacking a 60 MiB skill archive of 5,000 files (without the pauses)",
                   bench_table::format("%.3f s", seconds(best_free)),
                   bench_table::format("bsdtar -xf %.3f s", seconds(best_peer)), ratio, "≤ 1.2×",
                   ratio <= 1.2);
  fs::remove_all(root);
  return 0;
}
