/*
 * Turns OpenSSH-style configuration text into word lists and answers questions about them.
 * collect() drives the reading: it resolves a path, gets the text from read_config(), splits it
 * with words() and calls itself for the files an Include names, appending to one shared vector.
 * host_names() and alias_label() then walk that vector without touching the disk, and both count
 * on a line having at least one word, which collect() ensures. Since alias_label() takes the first
 * setting that applies, the order of appending decides its result.
 */
#include "node_runtime/ssh/config.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/c_text.hpp"
#include "common/fd.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

namespace node_runtime::ssh {
namespace fs = std::filesystem;
namespace {

// Stripped by collect() from the start of a line, since a mark left in place would join the
// keyword and `Host` would not be recognised.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::unexpected<ReadError> os_failure(int error) {
  return std::unexpected(ReadError{common::os_error(error), error == ENOENT});
}

std::unexpected<ReadError> failure(std::string_view text) {
  return std::unexpected(ReadError{std::string(text), false});
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char32_t lower(char32_t c) { return c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c; }
char32_t upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The paths a glob pattern names, in path order (component by component, bytewise).
std::vector<fs::path> expand(const std::string& pattern) {
  glob_t found{};
  std::vector<fs::path> out;
  // A pattern without a match makes glob() return non-zero, which leaves the result empty rather
  // than failing. Sorting is left to the path comparison below, which puts `a/b` before `a-b`; a
  // plain string comparison would do the reverse.
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) out.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  std::sort(out.begin(), out.end());
  return out;
}

struct Token {
  enum Kind { kChar, kAny, kStar, kClass } kind = kChar;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::optional<std::vector<Token>> compile(const std::vector<char32_t>& p) {
  std::vector<Token> tokens;
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] == U'?') {
      tokens.push_back({Token::kAny});
      ++i;
    } else if (p[i] == U'*') {
      std::size_t run = 0;
      while (i + run < p.size() && p[i + run] == U'*') ++run;
      if (run > 2) return std::nullopt;
      if (run == 2) {
        const bool starts = i == 0 || p[i - 1] == U'/';
        const bool ends = i + 2 == p.size() || p[i + 2] == U'/';
        if (!starts || !ends) return std::nullopt;
      }
      tokens.push_back({Token::kStar});
      i += run;
    } else if (p[i] == U'[') {
      Token token{Token::kClass};
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == U'!') {
        token.negated = true;
        ++j;
      }
      const std::size_t first = j;
      std::size_t close = std::string_view::npos;
      for (std::size_t k = first; k < p.size(); ++k) {
        // A `]` directly after the opening is a member, so `[]a]` is the class of `]` and `a`.
        if (p[k] == U']' && k > first) {
          close = k;
          break;
        }
      }
      if (close == std::string_view::npos) return std::nullopt;
      for (std::size_t k = first; k < close;) {
        // A `-` needs a member on both sides to form a range. In `[a-]`, with `close` at 3 and k
        // at 1, k + 2 is not below 3, so `a` and `-` become single members.
        if (k + 2 < close && p[k + 1] == U'-') {
          token.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          token.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      tokens.push_back(std::move(token));
      i = close + 1;
    } else {
      tokens.push_back({Token::kChar, p[i]});
      ++i;
    }
  }
  return tokens;
}

bool in_class(const Token& token, char32_t c) {
  bool hit = false;
  for (const auto& [from, to] : token.ranges) {
    // Testing both letter cases lets `[a-z]` accept `Q`. Negation is applied afterwards, so `[!x]`
    // rejects `X` as well.
    for (char32_t variant : {c, lower(c), upper(c)}) hit = hit || (variant >= from && variant <= to);
  }
  return hit != token.negated;
}

bool matches_one(const Token& token, char32_t c) {
  switch (token.kind) {
    case Token::kAny:
      return true;
    case Token::kClass:
      return in_class(token, c);
    default:
      return lower(token.c) == lower(c);
  }
}

}  // namespace

ReadResult<std::string> read_config(const fs::path& path) {
  if (common::has_nul(path.native())) return failure(common::kPathHasNul);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_failure(errno);
  // This check comes before open() because opening a device can itself have effects. The fstat()
  // below repeats it on the descriptor, as the path may lead to another file by then.
  if (!S_ISREG(st.st_mode)) return failure(kNotRegularFile);
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return os_failure(errno);
  if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
  if (!S_ISREG(st.st_mode)) return failure(kNotRegularFile);
  std::string text;
  // The extra byte tells a file of exactly 1,048,576 bytes, which is accepted, from a longer one,
  // which fills the buffer and is refused without reading the rest.
  text.resize(kMaxConfigBytes + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kMaxConfigBytes) return failure(kConfigTooLarge);
  if (!common::utf8::valid(text)) return failure(kNotUtf8);
  return text;
}

fs::path home_path(std::string_view text, const fs::path& home) {
  if (text.size() >= 2 && text[0] == '~' && (text[1] == '/' || text[1] == '\\')) {
    return home / fs::path(std::string(text.substr(2)));
  }
  return fs::path(std::string(text));
}

// A quote toggles a state and does not end a word, so `a"b c"d` gives the one word `ab cd`. An
// unclosed quote runs to the end of the line, and the last finish() still stores its text.
Line words(std::string_view line) {
  Line out;
  std::string current;
  bool quoted = false;
  const auto finish = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    current.clear();
  };
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      current.push_back(c);
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      finish();
    } else if (c == '#' && current.empty()) {
      break;
    } else if (c == '=' && out.empty()) {
      // `User=bob` ends its keyword here. In `User = bob` the space has done so already and the
      // next branch drops the sign; in `SetEnv A=b` the word `A` has begun, so the sign stays part
      // of it.
      finish();
    } else if (c == '=' && out.size() == 1 && current.empty()) {
      // the separator between keyword and value
    } else {
      current.push_back(c);
    }
  }
  finish();
  return out;
}

ReadResult<void> collect(const fs::path& path, const fs::path& home, std::set<fs::path>& visited,
                         std::vector<Line>& lines, int depth) {
  if (depth > kMaxIncludeDepth || visited.size() >= kMaxFiles) return {};
  if (common::has_nul(path.native())) return failure(common::kPathHasNul);
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(ReadError{common::err(ec), ec == std::errc::no_such_file_or_directory});
  // Recorded before reading, so a file that includes itself finds its own entry. The canonical
  // path makes several links to one file count once.
  if (!visited.insert(canonical).second) return {};
  auto text = read_config(canonical);
  if (!text) return std::unexpected(text.error());

  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    Line line_words = words(line);
    if (line_words.empty()) continue;
    if (!iequals(line_words[0], "include")) {
      lines.push_back(std::move(line_words));
      continue;
    }
    for (std::size_t i = 1; i < line_words.size(); ++i) {
      if (common::has_nul(line_words[i])) continue;
      fs::path target = home_path(line_words[i], home);
      if (target.is_relative()) target = home / ".ssh" / target;
      auto matches = expand(common::utf8::lossy(target.native()));
      // expand() has sorted the matches, so the ones kept are the first in path order.
      if (matches.size() > kMaxMatches) matches.resize(kMaxMatches);
      // Recursing here puts the included lines at the position of the Include. The result is
      // dropped so that one unreadable file does not lose the others.
      for (const auto& match : matches) (void)collect(match, home, visited, lines, depth + 1);
    }
  }
  return {};
}

bool is_plain_host(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == ':';
  });
}

std::vector<std::string> host_names(const std::vector<Line>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) {
    if (!iequals(line[0], "host")) continue;
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (is_plain_host(line[i])) names.push_back(line[i]);
    }
  }
  return names;
}

std::optional<bool> glob_match(std::string_view pattern, std::string_view text) {
  const auto tokens = compile(common::utf8::decode(pattern));
  if (!tokens) return std::nullopt;
  const auto chars = common::utf8::decode(text);
  std::size_t t = 0;
  std::size_t c = 0;
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (c < chars.size()) {
    if (t < tokens->size() && (*tokens)[t].kind == Token::kStar) {
      star = t++;
      resume = c;
    } else if (t < tokens->size() && matches_one((*tokens)[t], chars[c])) {
      ++t;
      ++c;
    } else if (star != std::string_view::npos) {
      // The last star takes one more character and matching restarts behind it. For `*ab` against
      // `aab`, `b` fails at index 1, `resume` becomes 1, and `ab` then matches the rest. Earlier
      // stars need no retry, since the latest one can absorb whatever they could.
      t = star + 1;
      c = ++resume;
    } else {
      return false;
    }
  }
  while (t < tokens->size() && (*tokens)[t].kind == Token::kStar) ++t;
  return t == tokens->size();
}

std::string alias_label(std::string_view alias, const std::vector<Line>& lines, std::string_view default_user) {
  bool applies = true;
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  for (const auto& line : lines) {
    const std::string& keyword = line[0];
    if (iequals(keyword, "match")) {
      applies = line.size() == 2 && iequals(line[1], "all");
    } else if (iequals(keyword, "host")) {
      bool positive = false;
      bool negative = false;
      for (std::size_t i = 1; i < line.size(); ++i) {
        const std::string_view word = line[i];
        if (word.starts_with('!')) {
          // An invalid pattern counts as no match. `Host !db` alone has no positive match and so
          // applies to nothing.
          negative = negative || glob_match(word.substr(1), alias).value_or(false);
        } else {
          positive = positive || glob_match(word, alias).value_or(false);
        }
      }
      applies = positive && !negative;
    } else if (iequals(keyword, "hostname")) {
      // The first value is kept. A line without a value is passed over, and a later one can still
      // set it.
      if (applies && !host_name && line.size() > 1) host_name = line[1];
    } else if (iequals(keyword, "user")) {
      if (applies && !user && line.size() > 1) user = line[1];
    }
  }
  std::string name;
  if (host_name) {
    std::string_view rest = *host_name;
    // The search resumes behind the inserted alias, so an alias containing `%h` is not expanded
    // again. With alias `db`, `%h.lan` becomes `db.lan`.
    for (std::size_t at; (at = rest.find("%h")) != std::string_view::npos;) {
      name.append(rest.substr(0, at));
      name.append(alias);
      rest.remove_prefix(at + 2);
    }
    name.append(rest);
  } else {
    name = alias;
  }
  const std::string_view shown_user = user ? std::string_view(*user) : default_user;
  if (shown_user.empty()) return name;
  return std::string(shown_user) + "@" + name;
}

}  // namespace node_runtime::ssh
