// A private home for one test: HOME and the XDG base directories point into a fresh
// temporary folder that is removed afterwards.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testing_home {

class TempHome {
 public:
  TempHome() {
    // mkdtemp overwrites the X characters in place, so the pattern has to be a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "qvx-projects-XXXXXX").string();
    // canonical resolves symbolic links in the temporary directory's path, so paths built from
    // dir_ compare equal to canonicalised ones.
    dir_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    // Only the home folder is made here; the XDG folders stay absent until something writes to
    // them.
    std::filesystem::create_directories(dir_ / "home");
  }
  ~TempHome() {
    std::error_code ec;
    // This overload reports file errors through ec instead of throwing out of the destructor.
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config() const { return dir_ / "config" / "ai.quorvane.desktop"; }
  std::filesystem::path data() const { return dir_ / "data" / "ai.quorvane.desktop"; }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace testing_home
