// Small helpers shared by the environment test suites: temporary folders, executable scripts
// and process checks.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "../support/processes.hpp"
#include "../support/temp_dir.hpp"

namespace env_test {

namespace fs = std::filesystem;

using TempDir = test_support::TempDir;

inline void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a /bin/sh script with the given body and makes it executable.
inline fs::path script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return path;
}

inline pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The folder the host was started in, holding modules named as those a Python probe imports,
// each of which leaves a mark (its name) in "imported" beside them when it is imported and
// then ends the interpreter; the process works in that folder while the object lives.
class PlantedFolder {
 public:
  explicit PlantedFolder(const fs::path& folder) : folder_(folder), before_(fs::current_path()) {
    for (const char* module : {"pip", "requests", "uv", "ssl", "json"}) {
      write_file(folder / (std::string(module) + ".py"),
                 "open('" + (folder / "imported").string() + "', 'a').write('" + module +
                     "\\n')\nraise SystemExit(3)\n");
    }
    fs::current_path(folder);
  }
  ~PlantedFolder() { fs::current_path(before_); }
  PlantedFolder(const PlantedFolder&) = delete;
  PlantedFolder& operator=(const PlantedFolder&) = delete;
  // The modules imported so far, one name a line.
  std::string marks() const {
    return fs::exists(folder_ / "imported") ? read_file(folder_ / "imported") : "";
  }

 private:
  fs::path folder_;
  fs::path before_;
};

// Points HOME, the XDG folders and PATH at places inside `root` for the rest of the test.
inline void isolate_environment(const fs::path& root, const std::string& path_value) {
  fs::create_directories(root / "home");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("PATH", path_value.c_str(), 1);
}

}  // namespace env_test
