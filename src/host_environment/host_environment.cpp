/*
 * Works out where commands are to be looked for and offers the file and process helpers needed for
 * that. user_path picks a shell, has it print its PATH between two markers and cuts the answer out
 * of the output. login_path keeps that answer for the whole process, and command_path merges it
 * with the PATH from the environment and three fixed directories. Paths are compared in two ways:
 * path_key looks only at the text, while distinct asks the file system and follows links.
 */
#include "host_environment/host_environment.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "sys/child.hpp"

namespace host_environment {

namespace fs = std::filesystem;

namespace {

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool usable_shell(const char* path) {
  return path != nullptr && path[0] == '/' && is_regular_file(path);
}

// `field` of the current user's entry in the account database, or nullopt.
std::optional<std::string> account_field(char* passwd::*field) {
  // sysconf gives -1 when the system states no size, so a fixed buffer size takes over.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->*field == nullptr) {
    return std::nullopt;
  }
  // Copied into a string because the fields of pw point into buffer, which ends with this
  // function.
  return std::string(found->*field);
}

std::string account_shell() {
  const auto shell = account_field(&passwd::pw_shell);
  if (!shell || !usable_shell(shell->c_str())) return {};
  return *shell;
}

struct PathKey {
  bool absolute = false;
  std::vector<std::string_view> parts;
  bool operator==(const PathKey&) const = default;
};

// Breaks a path into its named components without touching the disk: "/usr//bin/./" and "/usr/bin"
// both give absolute with the parts "usr" and "bin". A ".." stays as an ordinary part. The parts
// are views into `p`, so the text must outlive the key.
PathKey path_key(std::string_view p) {
  PathKey key;
  key.absolute = !p.empty() && p.front() == '/';
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t slash = p.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::string_view part = p.substr(i, end - i);
    if (!part.empty() && part != ".") key.parts.push_back(part);
    // Steps past the slash. After the last component this makes i one more than the size, which
    // ends the loop.
    i = end + 1;
  }
  return key;
}

// Keeps empty pieces, so "a::b" gives "a", "" and "b", and an empty text gives one empty piece.
// Callers filter these out. The views borrow from `text`.
std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t colon = text.find(':', i);
    if (colon == std::string_view::npos) {
      out.push_back(text.substr(i));
      return out;
    }
    out.push_back(text.substr(i, colon - i));
    i = colon + 1;
  }
}

std::optional<std::string> environment_path() {
  const char* value = std::getenv("PATH");
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string user_shell() {
  const char* shell = std::getenv("SHELL");
  if (usable_shell(shell)) return shell;
  if (auto account = account_shell(); !account.empty()) return account;
  return "/bin/sh";
}

std::vector<std::string> shell_arguments(std::string_view shell_name) {
  // The marker is spelled out in the command and has to stay identical to kPathMarker, which
  // marked_path searches for.
  static constexpr std::string_view kPrint = "printf '__QVX_PATH__%s__QVX_PATH__' \"$PATH\"";
  if (shell_name == "zsh" || shell_name == "ksh" || shell_name == "bash") {
    // An interactive login shell also reads the start-up files for interactive use, where PATH is
    // often extended.
    return {"-ilc", std::string(kPrint)};
  }
  if (shell_name == "fish") {
    // In fish PATH is a list, so it is joined with colons to give the same form as the other
    // shells.
    return {"-l", "-c", "printf '__QVX_PATH__%s__QVX_PATH__' (string join : $PATH)"};
  }
  return {"-lc", std::string(kPrint)};
}

std::optional<std::string> marked_path(std::string_view output) {
  // Start-up files may print text of their own, so whatever stands outside the markers is ignored:
  // "hello", marker, "/usr/bin:/bin", marker gives "/usr/bin:/bin".
  const std::size_t first = output.find(kPathMarker);
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t begin = first + kPathMarker.size();
  const std::size_t second = output.find(kPathMarker, begin);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view inner = common::utf8::trim(output.substr(begin, second - begin));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::optional<std::string> user_path(std::chrono::milliseconds timeout) {
  const fs::path shell = user_shell();
  const std::string name = common::utf8::lossy(shell.filename().string());
  if (name.empty()) return std::nullopt;
  const auto output = run(shell, shell_arguments(name), timeout);
  if (!output) return std::nullopt;
  return marked_path(*output);
}

const std::optional<std::string>& login_path() {
  // A function-local static is initialised once, with concurrent callers waiting. An empty answer
  // is stored too, so a shell that failed is not asked again.
  static const std::optional<std::string> cached = user_path();
  return cached;
}

std::vector<std::string> merge_search_path(const std::optional<std::string>& login,
                                           const std::optional<std::string>& app_path) {
  std::vector<std::string_view> listed;
  // The order of listing is the order of precedence: login entries come before the application's,
  // and the fixed directories come last.
  if (login) {
    for (auto e : split_colon(*login)) listed.push_back(e);
  }
  if (app_path) {
    for (auto e : split_colon(*app_path)) listed.push_back(e);
  }
  for (std::string_view fixed : {"/usr/local/bin", "/usr/bin", "/bin"}) listed.push_back(fixed);

  std::vector<std::string> out;
  std::vector<PathKey> seen;
  for (const auto entry : listed) {
    if (entry.empty() || entry.front() != '/') continue;
    // The key borrows from the two argument strings or from literals, all of which outlive `seen`.
    // With "/opt/bin:/usr/bin/" as login and "/usr/bin" as application PATH, the result is
    // "/opt/bin", "/usr/bin/", "/usr/local/bin", "/bin".
    PathKey key = path_key(entry);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> command_path() {
  return merge_search_path(login_path(), environment_path());
}

void warm() {
  // The merged list is thrown away; the call matters because it fills the cache inside login_path.
  if (auto started = common::start_thread("login-path", [] { (void)command_path(); })) {
    started->detach();
  }
}

std::optional<std::string> run(const fs::path& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout) {
  auto done = sys::child::run_bounded(program, args, timeout, false);
  if (!done || !done->success()) return std::nullopt;
  return common::utf8::lossy(done->out);
}

std::vector<fs::path> find(std::string_view name, const std::vector<std::string>& directories) {
  std::vector<fs::path> found;
  for (const auto& dir : directories) {
    if (dir.empty() || dir.front() != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    if (executable_file(candidate)) found.push_back(std::move(candidate));
  }
  return found;
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::vector<fs::path> directory_entries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep a failure from throwing. An error while opening or advancing
  // ends the loop with the entries gathered so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path());
  }
  return out;
}

fs::path canonical_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  return ec ? p : canonical;
}

bool same_path(std::string_view a, std::string_view b) { return path_key(a) == path_key(b); }

std::vector<fs::path> distinct(const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  std::vector<fs::path> keys;
  for (const auto& p : paths) {
    // If "/bin/python3" and "/usr/bin/python3" resolve to the same file, only the one listed first
    // is kept, under its listed name.
    fs::path key = canonical_or_self(p);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    kept.push_back(p);
  }
  return kept;
}

std::optional<fs::path> home_directory() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  if (auto dir = account_field(&passwd::pw_dir); dir && !dir->empty() && dir->front() == '/') {
    return fs::path(*dir);
  }
  return std::nullopt;
}

std::vector<std::string> absolute_entries(std::string_view text) {
  std::vector<std::string> out;
  for (auto e : split_colon(text)) {
    if (!e.empty() && e.front() == '/') out.emplace_back(e);
  }
  return out;
}

}  // namespace host_environment
