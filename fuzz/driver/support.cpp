/*
 * Gives the fuzz targets one way to abort and a private place on disk. The first request for a
 * folder makes a temporary root for the process; named folders below it are wiped on each request,
 * so one input's files do not reach the next. Failing to make a folder or write a file aborts like
 * a broken property.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <system_error>

#include "fuzz.hpp"

namespace fuzz {

namespace fs = std::filesystem;

void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  // Static destructors do not run on abort, so the scratch folder stays on disk after a failure.
  std::abort();
}

namespace {

struct Scratch {
  fs::path path;
  pid_t owner = ::getpid();
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "qvx-fuzz-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern must be writable and afterwards holds the
    // real name.
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make the scratch folder");
    path = pattern;
  }
  ~Scratch() {
    // afl-fuzz's fork server exits children too; only the process that made it removes it.
    if (::getpid() != owner) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

const fs::path& scratch() {
  static const Scratch folder;
  return folder.path;
}

fs::path fresh(std::string_view name) {
  const fs::path dir = scratch() / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  if (ec) fail("cannot make a fresh folder");
  return dir;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write an input file");
}

std::string listing(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  // A walk error, such as a missing root, ends the loop and leaves the names found so far.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.insert(fs::relative(it->path(), root).string());
  }
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

}  // namespace fuzz
