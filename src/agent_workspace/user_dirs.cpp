/*
 * Looks up one folder in the user-directories file line by line and falls back to a name under the
 * home folder.
 */
#include "agent_workspace/user_dirs.hpp"

#include <cstdlib>
#include <fstream>
#include <string>

#include "paths/app_paths.hpp"

namespace agent_workspace {
namespace {

std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
  // An empty or relative value counts as unset.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "user-dirs.dirs";
  }
  return home / ".config" / "user-dirs.dirs";
}

// The value of a shell-style `NAME="value"` line with \" and \\ escapes, or nothing.
std::optional<std::string> quoted_value(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') return out;
    // A backslash takes the next character as it is: "a\"b" gives a"b.
    if (c == '\\' && i + 1 < rest.size()) {
      out.push_back(rest[++i]);
      continue;
    }
    out.push_back(c);
  }
  // The closing quote was missing; text after a closing quote is ignored.
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> user_directory(std::string_view key, std::string_view fallback) {
  auto home = paths::app_paths::home_directory();
  if (!home) return std::nullopt;
  // The "=" is part of the prefix, so a longer key cannot match and the value starts right behind
  // it.
  const std::string name = "XDG_" + std::string(key) + "_DIR=";
  std::ifstream in(user_dirs_file(*home));
  // A later usable line replaces an earlier one.
  std::optional<std::filesystem::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (!view.starts_with(name)) continue;
    auto value = quoted_value(view.substr(name.size()));
    if (!value) continue;
    if (value->starts_with("$HOME")) {
      std::string_view tail = std::string_view(*value).substr(5);
      // Refuses "$HOMEDIR/x", where $HOME is only the start of another name.
      if (!tail.empty() && tail.front() != '/') continue;
      while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
      // The leading slashes had to go, since appending an absolute path would replace the home
      // folder.
      found = tail.empty() ? *home : *home / tail;
    } else if (value->starts_with('/')) {
      found = std::filesystem::path(*value);
    }
  }
  if (found) return found;
  return *home / fallback;
}

}  // namespace agent_workspace
