// The environment of an application started by a test: this process's own, with the home and
// XDG folders under `root` (home, data, config, cache, run), no accessibility bus, and the
// start-up trace on (the application notes its page's first load on its standard error).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// With `path_first`, PATH is that folder, then the inherited PATH.
inline std::vector<std::string> app_environment(
    const std::filesystem::path& root,
    const std::optional<std::filesystem::path>& path_first = std::nullopt) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
    if (path_first && entry.starts_with("PATH=")) continue;
    env.emplace_back(entry);
  }
  if (path_first) {
    const char* inherited = std::getenv("PATH");
    env.push_back("PATH=" + path_first->string() + ":" +
                  (inherited != nullptr ? inherited : "/usr/bin:/bin"));
  }
  env.push_back("HOME=" + (root / "home").string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("QVX_STARTUP_TRACE=1");
  return env;
}

// Makes `root` ready for a project session of the application started with app_environment:
// a stand-in Node.js in root/bin (it answers "--version" with v22.12.0 and "-e" with "{}"),
// so that a session opens without a real one when that folder goes first on the PATH, and the
// projects folder root/projects already chosen (config/ai.quorvane.desktop/projects.json).
// Returns the bin folder.
inline std::filesystem::path prepare_project_home(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "node", std::ios::binary)
      << "#!/bin/sh\ncase \"$1\" in\n  --version) echo 'v22.12.0' ;;\n  -e) printf '%s' '{}' ;;\nesac\n";
  fs::permissions(bin / "node", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path projects = root / "projects";
  fs::create_directories(projects);
  const fs::path config = root / "config/ai.quorvane.desktop";
  fs::create_directories(config);
  std::ofstream(config / "projects.json", std::ios::binary)
      << R"({"default":false,"directory":")" << projects.string() << R"("})";
  return bin;
}

}  // namespace test_support
