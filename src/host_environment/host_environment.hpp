// The user's login-shell PATH, the command search path and small process helpers.
//
// Every child process the host starts gets the search path that the user's login shell
// builds, besides the application's own PATH. The login shell is asked once per process (on a
// thread of its own, started by warm() at start-up); the answer, or its absence, is cached
// for the life of the process.
//
// Unless stated otherwise every function may be called from any thread at the same time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host_environment {

// The 12-character marker the login shell prints before and after its PATH.
inline constexpr std::string_view kPathMarker = "__QVX_PATH__";

// The user's login shell: $SHELL when it is an absolute path naming an existing regular file
// (links followed); otherwise the account's shell from the account database under the same
// rule; otherwise "/bin/sh". Never fails.
std::string user_shell();

// The arguments that ask the shell whose final path component is `shell_name` for its PATH
// between two markers ("-ilc" for zsh, ksh and bash; "-l", "-c" for fish; "-lc" otherwise).
std::vector<std::string> shell_arguments(std::string_view shell_name);

// The text between the first marker in `output` and the next one after it, trimmed of white
// space; nullopt when either marker is missing or the text is empty.
std::optional<std::string> marked_path(std::string_view output);

// Asks user_shell() for its PATH (see shell_arguments) and returns it, or nullopt when the
// shell cannot be started, fails, prints no usable answer or is still running after
// `timeout`. Blocks; a shell that is too slow is killed with what it started. Called once per
// process to fill the cached login-shell PATH; tests may call it directly.
std::optional<std::string> user_path(std::chrono::milliseconds timeout = std::chrono::seconds(8));

// The cached login-shell PATH. The first caller computes it with user_path() (concurrent
// first callers wait for it); every later call returns the same value at once.
const std::optional<std::string>& login_path();

// The command search path built from `login_path`, then `app_path` (both split at ":"),
// then "/usr/local/bin", "/usr/bin" and "/bin". Empty and relative entries are dropped, and
// so is every entry equal as a path (see same_path) to an earlier one; the first occurrence
// stays, written as it was listed. Nothing is checked for existence.
std::vector<std::string> merge_search_path(const std::optional<std::string>& login_path,
                                           const std::optional<std::string>& app_path);

// merge_search_path(login_path(), $PATH). Blocks until the login-shell PATH is known (at most
// about 8 seconds after start-up). Join with ":" for a child's PATH.
std::vector<std::string> command_path();

// Starts the computation of the login-shell PATH on a detached thread and returns at once.
// When the system gives no thread, the first command_path() computes it instead.
void warm();

// Runs `program` with `args` (standard error discarded) for at most `timeout` and returns
// its standard output decoded as UTF-8 (invalid sequences replaced by U+FFFD). nullopt when
// the program cannot be started, times out (it is then killed and reaped), or ends other
// than by exiting with code 0.
std::optional<std::string> run(const std::filesystem::path& program,
                               const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout);

// In the order of `directories`, every path directory/name that is a regular file (links
// followed) with at least one execute bit set. Relative directories are not searched. It is
// not an error if nothing is found (empty result).
std::vector<std::filesystem::path> find(std::string_view name,
                                        const std::vector<std::string>& directories);

// True when `p` is a regular file (links followed) with at least one execute bit set.
bool executable_file(const std::filesystem::path& p);

// The entries of directory `dir` as full paths, in the order the system lists them; empty
// when the directory cannot be read, and cut short where reading fails part way.
std::vector<std::filesystem::path> directory_entries(const std::filesystem::path& dir);

// The canonical form of `p` (links and relative parts resolved), or `p` itself when that
// fails.
std::filesystem::path canonical_or_self(const std::filesystem::path& p);

// True when `a` and `b` name the same path component by component: a trailing "/", doubled
// separators and inner "." components make no difference; case does; links are not
// resolved.
bool same_path(std::string_view a, std::string_view b);

// `paths` without every entry whose canonical form (links and relative parts resolved; the
// path itself when that fails) equals that of an earlier kept entry. Entries are kept as
// listed.
std::vector<std::filesystem::path> distinct(const std::vector<std::filesystem::path>& paths);

// The user's home directory ($HOME when absolute, else the account database), or nullopt.
std::optional<std::filesystem::path> home_directory();

// `text` split at ":" keeping only absolute entries, in order.
std::vector<std::string> absolute_entries(std::string_view text);

}  // namespace host_environment
