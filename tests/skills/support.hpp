// Temp folders and small file helpers of the skill tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include "common/fd.hpp"
#include "common/runtime.hpp"

namespace skills_test {

namespace fs = std::filesystem;

// Gives a test a private folder and the file helpers to fill and inspect it. TempDir creates the
// folder in its constructor and deletes it with its contents in its destructor, so paths built
// from it hold only while the object lives. write_file puts input there, and read_file, tree and
// mode_of look at what the tested code left behind.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qvx-skills-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the pattern must be a writable string. canonical
    // resolves links in the temp path.
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    std::error_code ec;
    // Without owner access remove_all could not empty the folder; the error_code overloads keep
    // the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline common::Fd open_file(const fs::path& path) {
  return common::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Every path below `root`, relative, links not followed.
inline void collect(const fs::path& root, const fs::path& dir, std::set<std::string>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().lexically_relative(root).string());
    if (it->symlink_status(ec).type() == fs::file_type::directory) collect(root, it->path(), out);
  }
}
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  collect(root, root, out);
  return out;
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

inline unsigned creation_mode(unsigned requested) {
  // The umask can only be read by setting it, so it is put back at once. With mask 022, 0666 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return requested & ~mask;
}

template <class T>
T await(boost::asio::awaitable<T> task) {
  // Blocks the calling thread until the task ends; get() rethrows its exception.
  return boost::asio::co_spawn(common::runtime::global().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace skills_test
