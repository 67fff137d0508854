// Reading OpenSSH client configuration files.
//
// A configuration and every file it includes become one flat list of word lines (the first
// word of a line is its keyword). Only Include, Host, Match, HostName and User mean anything
// here; every other line is kept and ignored. The bounds below keep a hostile configuration
// cheap: files of at most 1 MiB, Include nested at most 16 levels below the top file, at most
// 128 files per source and 128 matches per Include argument.
//
// All functions read the file system and nothing else; they may run on any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace node_runtime::ssh {

inline constexpr std::size_t kMaxConfigBytes = 1048576;
inline constexpr int kMaxIncludeDepth = 16;
inline constexpr std::size_t kMaxFiles = 128;
inline constexpr std::size_t kMaxMatches = 128;

inline constexpr std::string_view kConfigTooLarge = "Config exceeds 1 MB";
inline constexpr std::string_view kNotRegularFile = "Not a regular file";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// The error of reading a configuration: its display text, and whether it means that the file
// does not exist (a missing configuration is an empty source, not a failure).
struct ReadError {
  std::string text;
  bool not_found = false;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

using Line = std::vector<std::string>;

// The text of one configuration file, links followed. Errors: the system's text for a file
// that cannot be inspected, opened or read; "Not a regular file"; "Config exceeds 1 MB" for
// more than 1,048,576 bytes; "stream did not contain valid UTF-8". The file is opened without
// blocking and checked again once open, so a FIFO put in its place never blocks the caller.
ReadResult<std::string> read_config(const std::filesystem::path& path);

// "~/rest" (or "~\rest") as `home`/rest; any other text, "~" alone included, as it is.
std::filesystem::path home_path(std::string_view text, const std::filesystem::path& home);

// The words of one line: double quotes group (and are not part of a word), unquoted space,
// tab, CR and LF separate, "#" at the start of a word begins a comment, and the first "="
// after the keyword (or joined to it) separates like a space. Empty words are dropped.
Line words(std::string_view line);

// Appends the lines of the file `path` and, in place of each Include line, the lines of the
// files it names (relative names are taken in ~/.ssh, globs are expanded in name order).
// `visited` holds the canonical paths already read for this source; a file already in it is
// skipped, which breaks include cycles. Only the file's own errors (canonicalising and
// reading it) are returned; a depth beyond 16 or a full visited set returns without reading,
// and failures of included files are skipped.
ReadResult<void> collect(const std::filesystem::path& path, const std::filesystem::path& home,
                         std::set<std::filesystem::path>& visited, std::vector<Line>& lines, int depth = 0);

// Whether `word` is a plain Host name: not empty, no leading "-", only ASCII letters, digits,
// ".", "-", "_" and ":". Patterns (wildcards, "!") are not.
bool is_plain_host(std::string_view word);

// The plain names of every Host line, in line order (repeats kept).
std::vector<std::string> host_names(const std::vector<Line>& lines);

// Glob matching of a Host pattern against an alias: "*", "?" and bracket classes ("[a-z]",
// "[!x]"), ASCII letters compared without regard to case; "*" also matches "/" and a leading
// ".". Fails (returns nothing) for a pattern that is not valid: an unclosed "[", or "**"
// that is not a whole path component, or three stars in a row.
std::optional<bool> glob_match(std::string_view pattern, std::string_view text);

// The label shown for `alias`: the first HostName and User that apply to it (settings before
// the first Host or Match apply to every alias; "Match all" applies, any other Match does
// not; a Host line applies when a pattern matches and no "!" pattern does), with "%h" in the
// host name replaced by the alias. "<user>@<name>" when a user is configured or
// `default_user` is not empty, else the name.
std::string alias_label(std::string_view alias, const std::vector<Line>& lines, std::string_view default_user);

}  // namespace node_runtime::ssh
