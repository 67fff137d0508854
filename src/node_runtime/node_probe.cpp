/*
 * Runs a Node.js executable for short questions and turns its output into a version verdict or a
 * clock object. candidates() only lists places to look; compatible() and clock() pass one path to
 * run(), which starts the child, drains its output until end of file or the deadline, and then
 * collects its exit state. Both use the output only if the child started, finished in time and
 * exited with 0. No state is kept between calls.
 */
#include "node_runtime/node_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <set>

#include "common/json.hpp"
#include "project_paths/unicode.hpp"

extern char** environ;

namespace node_runtime::node_probe {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// -1 marks an end that is not open. Code that closes an end by hand must set it back to -1, or the
// destructor closes that number again, by then perhaps another thread's descriptor.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The whole text must be a number that fits an int: "12" gives 12, while "12-rc" and an empty text
// give nothing.
std::optional<int> numeric(std::string_view text) {
  int value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

// getMonth() counts from 0, hence the +1. getTimezoneOffset() is UTC minus local time, hence the
// minus: at UTC+8 it returns -480 and the script reports 480. The date is local but the time is
// UTC, so near midnight they can name different days.
const char* const kClockScript =
    "const d=new Date();const p=n=>String(n).padStart(2,'0');let tz=null,loc=null;"
    "try{const o=Intl.DateTimeFormat().resolvedOptions();tz=o.timeZone||null;loc=o.locale||null}"
    "catch(e){}"
    "process.stdout.write(JSON.stringify({currentDate:d.getFullYear()+'-'+p(d.getMonth()+1)+'-'"
    "+p(d.getDate()),currentTime:d.toISOString(),timezone:tz,"
    "utcOffsetMinutes:-d.getTimezoneOffset(),locale:loc}))";

common::Result<Output> run(const fs::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  Pipe out;
  // Close-on-exec keeps both ends out of the started program; the dup2 copy on descriptor 1 lacks
  // the flag and stays open there.
  if (::pipe2(out.fds, O_CLOEXEC) != 0) return common::fail(common::last_os_error());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A program inherits blocked and ignored signals, so the child gets an empty mask and the
  // default SIGPIPE whatever the calling thread has set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> storage;
  storage.push_back(program.string());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // `storage` must be complete before this loop, because growing it could move the strings these
  // pointers refer to.
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return common::fail(common::os_error(rc));
  ::close(out.fds[1]);
  // The pipe reports end of file only once no write end is open, so the parent must give up its
  // own before reading.
  out.fds[1] = -1;

  Output result;
  // Reading and waiting for the exit share this one deadline.
  const auto deadline = Clock::now() + timeout;
  auto remaining_ms = [&]() -> int {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
  };
  bool open = true;
  while (open) {
    const int wait = remaining_ms();
    if (wait == 0) {
      result.timed_out = true;
      break;
    }
    pollfd p{out.fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out.fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
    } else if (result.out.size() < (1u << 20)) {
      // Past 1 MiB the output is still read but dropped, so that the child never blocks on a full
      // pipe.
      result.out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // End of file only shows that standard output was closed; the child may still be running, so its
  // exit is polled for.
  while (!result.timed_out) {
    siginfo_t info{};
    // Peek without reaping, so that the group id still belongs to the child while what it
    // left running in its group is killed.
    const int peeked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // With WNOHANG, waitid() also returns 0 when nothing has ended; the zeroed `info` then still
    // has si_pid 0.
    if (peeked == 0 && info.si_pid == pid) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (peeked < 0 && errno != EINTR) return result;
    if (remaining_ms() == 0) {
      result.timed_out = true;
      break;
    }
    ::usleep(5000);
  }
  ::kill(-pid, SIGKILL);
  reap(pid);
  result.exit_code = -1;
  return result;
}

std::string trim(std::string_view text) {
  const std::string decoded = project_paths::unicode::encode(project_paths::unicode::decode(text));
  std::string_view view(decoded);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.front()))) view.remove_prefix(1);
  while (!view.empty() && std::isspace(static_cast<unsigned char>(view.back()))) view.remove_suffix(1);
  return std::string(view);
}

// "v22.12.0" is split into 22, 12 and 0 and passes since 12 >= 12; "v20.18.3" fails on 18, and
// every 21 fails. The third part is not examined.
bool supported_version(std::string_view version) {
  std::string text = trim(version);
  if (text.starts_with('v')) text.erase(0, 1);
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (true) {
    const std::size_t dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const auto major = numeric(parts[0]);
  if (!major) return false;
  // A missing minor counts as 0, so "22" fails. Majors above 22 are accepted before the minor is
  // looked at.
  const auto minor = parts.size() > 1 ? numeric(parts[1]) : std::optional<int>(0);
  if (*major > 22) return true;
  if (!minor) return false;
  if (*major == 22) return *minor >= 12;
  if (*major == 20) return *minor >= 19;
  return false;
}

std::vector<fs::path> candidates(const std::vector<std::string>& search_path, const fs::path& node_dir) {
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  auto add = [&](fs::path p) {
    if (seen.insert(p).second) out.push_back(std::move(p));
  };
  for (const auto& entry : search_path) {
    // Relative entries are skipped, as they would depend on the current directory.
    if (!entry.empty() && entry.front() == '/') add(fs::path(entry) / "node");
  }
  add("/usr/local/bin/node");
  add("/usr/bin/node");
  std::error_code ec;
  std::vector<fs::path> versions;
  // A missing `node_dir` sets `ec`, so the loop adds nothing.
  for (fs::directory_iterator it(node_dir, ec), end; !ec && it != end; it.increment(ec)) {
    versions.push_back(it->path());
  }
  std::sort(versions.rbegin(), versions.rend());
  for (const auto& v : versions) add(v / "bin" / "node");
  return out;
}

bool compatible(const fs::path& node, std::chrono::milliseconds timeout) {
  struct stat st {};
  // stat() follows links, so a link to a regular file passes.
  if (::stat(node.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto ran = run(node, {"--version"}, timeout);
  if (!ran || ran->timed_out || ran->exit_code != 0) return false;
  if (!supported_version(ran->out)) return false;
  struct stat npm {};
  return ::stat((node.parent_path() / "npm").c_str(), &npm) == 0 && S_ISREG(npm.st_mode);
}

boost::json::object clock(const fs::path& node, std::chrono::milliseconds timeout) {
  boost::json::object nulls{{"currentDate", nullptr}, {"currentTime", nullptr}, {"timezone", nullptr},
                            {"utcOffsetMinutes", nullptr}, {"locale", nullptr}};
  auto ran = run(node, {"-e", kClockScript}, timeout);
  if (!ran || ran->timed_out || ran->exit_code != 0) return nulls;
  auto parsed = common::json::parse(trim(ran->out));
  if (!parsed || !parsed->is_object()) return nulls;
  return std::move(parsed->as_object());
}

}  // namespace node_runtime::node_probe
