/*
 * Builds ordered lists of possible interpreter paths from $PATH, fixed places, the home directory
 * and directory listings, and finds npm's scripts beside a given Node.js. The position in a list
 * is its priority, so moving a block changes which installation is tried first. The lists are
 * unfiltered: missing files and repeats are left to the caller, while npm_cli() does test each
 * file.
 */
#include "host_environment/runtimes.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"

namespace host_environment {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::vector<fs::path> node_candidates(const fs::path& node_runtime_dir) {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : absolute_entries(path)) out.push_back(fs::path(dir) / "node");
  }
  out.emplace_back("/usr/local/bin/node");
  out.emplace_back("/usr/bin/node");
  if (const auto home = home_directory()) {
    for (const char* current : {".volta/bin", ".local/share/fnm/aliases/default/bin",
                                ".fnm/aliases/default/bin", ".nvm/current/bin", ".asdf/shims"}) {
      out.push_back(*home / current / "node");
    }
    for (const char* versions : {".nvm/versions/node", ".local/share/fnm/node-versions",
                                 ".fnm/node-versions", ".asdf/installs/nodejs"}) {
      auto entries = directory_entries(*home / versions);
      // Names compare as bytes, not as version numbers: "v9.1.0" comes before "v22.3.0" because
      // '9' is greater than '2'.
      std::sort(entries.begin(), entries.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
      for (const auto& entry : entries) {
        // Version managers differ in layout: fnm puts an "installation" folder below the version,
        // others have "bin" directly. Both forms are listed for each entry.
        out.push_back(entry / "bin" / "node");
        out.push_back(entry / "installation" / "bin" / "node");
      }
    }
  }
  for (const auto& entry : directory_entries(node_runtime_dir)) {
    out.push_back(entry / "node");
    out.push_back(entry / "bin" / "node");
  }
  return out;
}

bool unfinished(const fs::path& folder) {
  std::error_code ec;
  // symlink_status() does not follow links, so a dangling link of this name counts as the mark
  // too.
  return fs::exists(fs::symlink_status(folder / kUnfinishedMark, ec));
}

std::vector<fs::path> python_candidates(const fs::path& runtime_dir) {
  std::vector<fs::path> out;
  out.push_back(runtime_dir / "python/bin/python3");
  out.push_back(runtime_dir / "python-env/bin/python3");
  for (const auto& entry : directory_entries(runtime_dir)) {
    // "python-env" matches this prefix as well, so its interpreter can appear twice; "python"
    // lacks the hyphen and does not match.
    if (common::utf8::lossy(entry.filename().string()).starts_with("python-") &&
        !unfinished(entry)) {
      out.push_back(entry / "bin/python3");
    }
  }
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : absolute_entries(path)) {
      // The folder outranks the name: "/a:/b" gives /a/python3, /a/python, /b/python3, /b/python.
      out.push_back(fs::path(dir) / "python3");
      out.push_back(fs::path(dir) / "python");
    }
  }
  out.emplace_back("/usr/local/bin/python3");
  out.emplace_back("/usr/bin/python3");
  if (const auto home = home_directory()) {
    out.push_back(*home / ".pyenv/shims/python3");
    out.push_back(*home / ".asdf/shims/python3");
    for (const char* versions : {".pyenv/versions", ".asdf/installs/python"}) {
      for (const auto& entry : directory_entries(*home / versions)) {
        out.push_back(entry / "bin/python3");
      }
    }
  }
  return out;
}

std::optional<fs::path> npm_cli(const fs::path& node, std::string_view tool) {
  // A node in a bin folder is often a link into the real installation, and npm then lies beside
  // the link's target, which only the canonical form reaches.
  const fs::path canonical = canonical_or_self(node);
  const std::string script = std::string(tool) + "-cli.js";
  for (const fs::path& form : {node, canonical}) {
    // A bare "node" has no parent; without this test the places would be searched relative to the
    // working folder.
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

}  // namespace host_environment
