#include "host_environment/runtimes.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#include "host_environment/host_environment.hpp"
#include "common/utf8.hpp"

namespace local_environment {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::vector<fs::path> python_candidates(const fs::path& runtime_dir) {
  std::vector<fs::path> out;
  out.push_back(runtime_dir / "python/bin/python3");
  out.push_back(runtime_dir / "python-env/bin/python3");
  for (const auto& entry : host_environment::directory_entries(runtime_dir)) {
    if (host_environment::lossy_utf8(entry.filename().string()).starts_with("python-")) {
      out.push_back(entry / "bin/python3");
    }
  }
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : host_environment::absolute_entries(path)) {
      out.push_back(fs::path(dir) / "python3");
      out.push_back(fs::path(dir) / "python");
    }
  }
  out.emplace_back("/usr/local/bin/python3");
  out.emplace_back("/usr/bin/python3");
  if (const auto home = host_environment::home_directory()) {
    out.push_back(*home / ".pyenv/shims/python3");
    out.push_back(*home / ".asdf/shims/python3");
    for (const char* versions : {".pyenv/versions", ".asdf/installs/python"}) {
      for (const auto& entry : host_environment::directory_entries(*home / versions)) {
        out.push_back(entry / "bin/python3");
      }
    }
  }
  return out;
}

std::optional<fs::path> npm_cli(const fs::path& node, std::string_view tool) {
  const fs::path canonical = host_environment::canonical_or_self(node);
  const std::string script = std::string(tool) + "-cli.js";
  for (const fs::path& form : {node, canonical}) {
    if (!form.has_parent_path()) continue;
    const fs::path parent = form.parent_path();
    for (const char* place :
         {"node_modules/npm/bin", "../lib/node_modules/npm/bin", "../share/nodejs/npm/bin"}) {
      fs::path candidate = parent / place / script;
      if (regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace local_environment
