/*
 * Finds the processes of a launched tree by reading /proc, and signals them together. snapshot()
 * gathers one Entry per process; members() picks out the tree by parentage, by session or group
 * and, through holders(), by an open anchor or the token in the environment. signal_tree() and
 * kill_tree() mark each member with orphans::adopt() before signalling it, so that the reaper can
 * collect it. The leader is never among the members: its signal is the caller's to send. No state
 * is kept between calls.
 */
#include "sys/process_tree.hpp"

#include "sys/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace sys::process_tree {
namespace {

constexpr int kMaxStopRounds = 16;

// "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parentheses.
std::optional<Entry> parse_stat(pid_t pid, std::string_view stat) {
  // Searched from the right: in "7 (a) b) S 1 7 7" the last parenthesis leaves " S 1 7 7", while
  // the first would leave "b)" to be taken for the state.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  const auto state_at = rest.find_first_not_of(' ');
  const char state = state_at == std::string_view::npos ? '?' : rest[state_at];
  // After the state letter: ppid, pgrp, session, ... starttime (the 19th).
  constexpr int kStart = 18;
  long long fields[kStart + 1] = {};
  // -1 stands for the state letter, which is skipped and not parsed as a number; ppid then lands
  // in fields[0] and the start time in fields[18].
  int index = -1;
  while (index <= kStart) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    const auto end = rest.find(' ');
    const auto field = rest.substr(0, end);
    if (index >= 0) {
      const auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), fields[index]);
      if (ec != std::errc()) return std::nullopt;
    }
    ++index;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return Entry{pid, static_cast<pid_t>(fields[0]), static_cast<pid_t>(fields[1]),
               static_cast<pid_t>(fields[2]), static_cast<unsigned long long>(fields[kStart]), state};
}

template <class F>
void for_each_pid(F&& f) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (const auto pid = parse_pid(entry->d_name)) f(*pid);
  }
  ::closedir(dir);
}

bool holds(pid_t pid, const Anchor& anchor) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  const int dir_fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return false;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st {};
    // Flag 0 follows the entry's link, so st describes the open file itself, as matches() needs.
    if (::fstatat(dir_fd, entry->d_name, &st, 0) == 0 && anchor.matches(st)) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The hexadecimal mask after "<name>:\t" in a /proc status text; nullopt when it is missing.
std::optional<std::uint64_t> status_mask(std::string_view status, std::string_view name) {
  for (std::size_t at = 0; at < status.size();) {
    const auto end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    std::uint64_t mask = 0;
    const auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    if (ec != std::errc()) return std::nullopt;
    return mask;
  }
  return std::nullopt;
}

// Whether a live thread of `pid` leaves `bit` unblocked. Each thread's status holds its own
// mask ("SigBlk"); a thread that has exited (state Z or X) takes no signal.
bool some_thread_unblocked(pid_t pid, std::uint64_t bit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const auto tid = parse_pid(entry->d_name);
    if (!tid) continue;
    char status_path[96];
    std::snprintf(status_path, sizeof status_path, "/proc/%d/task/%d/status", static_cast<int>(pid),
                  static_cast<int>(*tid));
    const std::string status = read_small(status_path);
    const auto state = status.find("\nState:\t");
    if (state == std::string::npos) continue;
    const char letter = state + 8 < status.size() ? status[state + 8] : '?';
    if (letter == 'Z' || letter == 'X') continue;
    const auto blocked = status_mask(status, "SigBlk");
    // A signal sent to a process may go to any thread that does not block it, so one such thread
    // decides.
    if (blocked && (*blocked & bit) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Anchor Anchor::terminal(dev_t tty) {
  Anchor anchor;
  if (tty == 0) return anchor;
  anchor.kind_ = Kind::terminal;
  anchor.device_ = tty;
  return anchor;
}

// Both ends of a pipe share one device and inode, so a process holding either end matches.
// Anything but a FIFO gives an anchor left at its defaults.
Anchor Anchor::pipe(int fd) {
  Anchor anchor;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return anchor;
  anchor.kind_ = Kind::pipe;
  anchor.device_ = st.st_dev;
  anchor.inode_ = st.st_ino;
  return anchor;
}

bool Anchor::matches(const struct stat& st) const {
  switch (kind_) {
    case Kind::terminal:
      return S_ISCHR(st.st_mode) && st.st_rdev == device_;
    case Kind::pipe:
      return S_ISFIFO(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_;
    case Kind::none:
      break;
  }
  return false;
}

std::optional<Entry> read(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return parse_stat(pid, read_small(path));
}

// The entries are read one after another, not at one instant: a process may fork, end or get a new
// parent during the scan.
std::vector<Entry> snapshot() {
  std::vector<Entry> entries;
  for_each_pid([&](pid_t pid) {
    if (const auto entry = read(pid)) entries.push_back(*entry);
  });
  return entries;
}

// Appends the descendants of pid to out, without pid itself. With 10 the parent of 20 and 30, and
// 20 the parent of 21, the walk from 10 gives 21, 20, 30.
void descendants(const std::vector<Entry>& snapshot, pid_t pid, std::vector<pid_t>& out) {
  std::unordered_map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : snapshot) {
    if (e.pid != e.ppid) children[e.ppid].push_back(e.pid);
  }
  std::unordered_set<pid_t> seen;
  // Iterative depth-first walk: a process is emitted after all of its descendants.
  struct Frame {
    pid_t pid;
    std::size_t next;
  };
  std::vector<Frame> stack{{pid, 0}};
  // Guards against a loop of parents, which entries read at different moments can form once a pid
  // is reused; the walk would not end otherwise.
  seen.insert(pid);
  while (!stack.empty()) {
    auto& top = stack.back();
    const auto it = children.find(top.pid);
    if (it != children.end() && top.next < it->second.size()) {
      // next moves on before push_back, which may move the frames and leave top dangling.
      const pid_t child = it->second[top.next++];
      if (seen.insert(child).second) stack.push_back({child, 0});
      continue;
    }
    const pid_t done = top.pid;
    stack.pop_back();
    if (!stack.empty()) out.push_back(done);
  }
}

std::vector<pid_t> holders(const std::vector<Entry>& snapshot, const Anchor& anchor,
                           unsigned long long since, std::string_view token) {
  std::vector<pid_t> found;
  if (!anchor && token.empty()) return found;
  const uid_t uid = ::geteuid();
  const pid_t self = ::getpid();
  for (const auto& e : snapshot) {
    // A process older than the leader cannot stem from it. One of the same clock tick is kept,
    // since a quick child may share the leader's start.
    if (e.start < since || e.pid == self) continue;
    const bool own_child = e.ppid == self;
    // A child of this process counts only by its token, and not while claimed: it is then a root
    // that its launcher waits for.
    if (own_child && (token.empty() || orphans::claimed(e.pid))) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(e.pid));
    struct stat st {};
    if (::stat(path, &st) != 0 || st.st_uid != uid) continue;
    // A child of this process may hold the anchor between its fork and its exec; the token
    // only reaches a program started with it.
    if (orphans::carries(e.pid, token) || (!own_child && anchor && holds(e.pid, anchor))) {
      found.push_back(e.pid);
    }
  }
  return found;
}

std::vector<pid_t> members(const std::vector<Entry>& snapshot, pid_t leader, const Anchor& anchor,
                           std::string_view token) {
  std::vector<pid_t> ordered;
  descendants(snapshot, leader, ordered);
  std::vector<pid_t> roots;
  for (const auto& e : snapshot) {
    // A process whose parent has died is no longer below the leader, but keeps the session or
    // group it was in.
    if (e.pid != leader && (e.sid == leader || e.pgrp == leader)) roots.push_back(e.pid);
  }
  unsigned long long since = 0;
  for (const auto& e : snapshot) {
    if (e.pid == leader) since = e.start;
  }
  for (const pid_t pid : holders(snapshot, anchor, since, token)) roots.push_back(pid);
  for (const pid_t root : roots) {
    descendants(snapshot, root, ordered);
    ordered.push_back(root);
  }
  const pid_t self = ::getpid();
  std::unordered_set<pid_t> seen;
  std::vector<pid_t> result;
  for (const pid_t pid : ordered) {
    if (pid <= 1 || pid == self || pid == leader) continue;
    // A process can be reached in several ways. Its first place is kept, so it still comes after
    // its own descendants.
    if (seen.insert(pid).second) result.push_back(pid);
  }
  return result;
}

// One pass without stopping anything: a process forked after the snapshot misses the signal.
// kill_tree() is the one that looks again.
void signal_tree(pid_t leader, const Anchor& anchor, int sig, std::string_view token) {
  if (leader <= 1) return;
  const auto processes = snapshot();
  std::unordered_map<pid_t, unsigned long long> started;
  for (const auto& e : processes) started.emplace(e.pid, e.start);
  for (const pid_t pid : members(processes, leader, anchor, token)) {
    orphans::adopt(pid, started[pid]);
    ::kill(pid, sig);
  }
}

// Stops the members round by round and kills them once a round finds nobody new or the rounds run
// out, since a stopped process cannot fork. If 102 forks 103 after the first snapshot but before
// its stop, the second round stops 103 and the third finds nothing fresh. The leader is neither
// stopped nor killed here; end_all() sends it SIGKILL afterwards.
void kill_tree(pid_t leader, const Anchor& anchor, std::string_view token) {
  if (leader <= 1) return;
  std::unordered_set<pid_t> stopped;
  std::vector<pid_t> order;
  for (int round = 0; round < kMaxStopRounds; ++round) {
    const auto processes = snapshot();
    const auto current = members(processes, leader, anchor, token);
    std::unordered_map<pid_t, unsigned long long> started;
    for (const auto& e : processes) started.emplace(e.pid, e.start);
    bool fresh = false;
    for (const pid_t pid : current) {
      if (stopped.insert(pid).second) {
        // Marked before it can end: once its parent is gone it is this process's to reap.
        orphans::adopt(pid, started[pid]);
        ::kill(pid, SIGSTOP);
        fresh = true;
      }
    }
    order = current;
    if (!fresh) break;
  }
  // Members seen in an earlier round but no longer found (their parent was re-read) are
  // still ended.
  std::unordered_set<pid_t> listed(order.begin(), order.end());
  for (const pid_t pid : stopped) {
    if (!listed.contains(pid)) order.push_back(pid);
  }
  // SIGKILL also ends a stopped process, so no SIGCONT is needed, which would let it fork again.
  for (const pid_t pid : order) ::kill(pid, SIGKILL);
}

// Tells from the masks in /proc what sig would do, without sending it. A caught signal is answered
// as handled even if it is blocked. The default action is not looked up, so ends is meant for
// signals that terminate by default.
SignalEffect signal_effect(pid_t pid, int sig) {
  if (pid <= 0 || sig < 1 || sig > 64) return SignalEffect::none;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  const std::string status = read_small(path);
  const auto ignored = status_mask(status, "SigIgn");
  const auto caught = status_mask(status, "SigCgt");
  if (!ignored || !caught) return SignalEffect::none;
  // Signal n is bit n - 1: SIGTERM, 15, gives 0x4000. The limit of 64 above keeps the shift within
  // the mask.
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  if ((*ignored & bit) != 0) return SignalEffect::none;
  if ((*caught & bit) != 0) return SignalEffect::handled;
  return some_thread_unblocked(pid, bit) ? SignalEffect::ends : SignalEffect::none;
}

// The whole text must be one positive number, which tells the numbered directories of /proc from
// the rest: "12" passes; "12a", "self", "0" and an empty text do not.
std::optional<pid_t> parse_pid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Reads in pieces until the end, since files in /proc report no useful size. A file that cannot be
// opened gives an empty text, and a failing read gives what came before it.
std::string read_small(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace sys::process_tree
