// A private HOME and XDG base directories for one test, set in this process's environment.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace shell_test {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvx-shell-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const auto& [variable, folder] : {std::pair{"HOME", "home"}, {"XDG_DATA_HOME", "data"},
                                           {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"},
                                           {"XDG_RUNTIME_DIR", "run"}}) {
      std::filesystem::create_directories(root_ / folder);
      ::setenv(variable, (root_ / folder).c_str(), 1);
    }
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The default chat database of the application under this HOME.
  std::filesystem::path database() const {
    return root_ / "data/ai.quorvane.desktop/data/quorvane.sqlite3";
  }

 private:
  std::filesystem::path root_;
};

}  // namespace shell_test
