#include "sys/orphans.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/workers.hpp"
#include "sys/cgroups.hpp"
#include "sys/process_tree.hpp"

namespace sys::orphans {
namespace {

using Clock = std::chrono::steady_clock;
using Key = std::pair<pid_t, unsigned long long>;  // pid and start time

constexpr auto kInterval = std::chrono::milliseconds(250);
// Bounds of the exit's search for orphans (end_orphans).
constexpr int kEndRounds = 1000;
constexpr auto kEndLimit = std::chrono::seconds(3);

struct Claim {
  int count = 0;
  std::string token;
};

struct Registry {
  // Recursive: end_all() holds it while it ends the trees, which marks their members.
  std::recursive_mutex mutex;
  std::unordered_map<pid_t, Claim> claims;
  std::unordered_set<std::string> tokens;
  // Identified orphans (and members of ended trees) waiting to end.
  std::set<Key> adopted;
  // Living children looked at and found to be no orphan of a tracked tree.
  std::set<Key> foreign;
  // Unclaimed zombie children nobody has reaped yet, with the time they were first seen.
  std::map<Key, Clock::time_point> zombies;
};

Registry& registry() {
  static auto* r = new Registry();  // used by the reaper thread until the process ends
  return *r;
}

// The children of this process: every thread's "children" list, or, on a system without
// those lists, a scan of /proc.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* tasks = ::opendir("/proc/self/task");
  bool listed = false;
  if (tasks != nullptr) {
    while (const dirent* task = ::readdir(tasks)) {
      const auto tid = process_tree::parse_pid(task->d_name);
      if (!tid) continue;
      char path[96];
      std::snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(*tid));
      if (::access(path, R_OK) != 0) continue;
      listed = true;
      const std::string text = process_tree::read_small(path);
      std::size_t begin = 0;
      while (begin < text.size()) {
        auto end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        if (auto pid = process_tree::parse_pid(std::string_view(text).substr(begin, end - begin))) out.push_back(*pid);
        begin = end + 1;
      }
    }
    ::closedir(tasks);
  }
  if (listed) return out;
  const pid_t self = ::getpid();
  for (const auto& e : process_tree::snapshot()) {
    if (e.ppid == self) out.push_back(e.pid);
  }
  return out;
}

bool carries_any(pid_t pid, const std::unordered_set<std::string>& tokens) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const std::string environ_text = process_tree::read_small(path);
  const std::string prefix = std::string(kTokenVariable) + "=";
  std::size_t begin = 0;
  while (begin < environ_text.size()) {
    auto end = environ_text.find('\0', begin);
    if (end == std::string::npos) end = environ_text.size();
    const std::string_view entry(environ_text.data() + begin, end - begin);
    if (entry.starts_with(prefix) && tokens.contains(std::string(entry.substr(prefix.size())))) return true;
    begin = end + 1;
  }
  return false;
}

bool reap(pid_t pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

std::once_flag g_once;
bool g_subreaper = false;
// "<kHostVariable>=<value>", set once by become_subreaper before any thread reads it. Made on
// first use: become_subreaper may run while static objects are still being initialised.
std::string& host_mark() {
  static auto* mark = new std::string();
  return *mark;
}
// The reaper's wake-up. Never destroyed: the detached reaper waits on it until the process ends,
// after static destructors have run.
struct Wake {
  std::mutex mutex;
  std::condition_variable cv;
};
Wake& wake() {
  static auto* w = new Wake();
  return *w;
}

void reaper_loop() {
  for (;;) {
    {
      std::unique_lock lock(wake().mutex);
      wake().cv.wait_for(lock, kInterval);
    }
    reap_now();
    cgroups::collect();
  }
}

bool carries_entry(pid_t pid, std::string_view wanted) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const std::string environ_text = process_tree::read_small(path);
  std::size_t begin = 0;
  while (begin < environ_text.size()) {
    auto end = environ_text.find('\0', begin);
    if (end == std::string::npos) end = environ_text.size();
    if (std::string_view(environ_text.data() + begin, end - begin) == wanted) return true;
    begin = end + 1;
  }
  return false;
}

// Whether `pid` runs one of the web view's helper programs (WebKitWebProcess,
// WebKitNetworkProcess …), which live in WebKit's own folder.
bool web_view_helper(pid_t pid) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  if (n <= 0) return false;
  const std::string_view exe(target, static_cast<std::size_t>(n));
  return exe.find("/webkit2gtk-4.") != std::string_view::npos ||
         exe.find("/webkitgtk-") != std::string_view::npos;
}

bool same_user(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
  struct stat st {};
  return ::stat(path, &st) == 0 && st.st_uid == ::geteuid();
}

// Whether end_orphans() leaves `pid` alone: another user's process, or one this process
// started through a library on purpose (it carries `mark`, or is one of the web view's helpers).
bool spared(pid_t pid, const std::string& mark) {
  return !same_user(pid) || carries_entry(pid, mark) || web_view_helper(pid);
}

// Ends `orphan`, a child of this process that is not spared: frozen at once (it cannot fork
// while stopped), marked for the reaper, then its process group with one signal, which no
// fork in flight escapes (every generation of a program that keeps forking and exiting stays
// in the group it started in), then itself. The group is left alone when it lies in this
// process's own session (a job of the user's shell may share it) or its leader runs and is
// spared. Cheap (a few small reads of /proc): its descendants need no search of the machine,
// since each comes back to this process, the subreaper, once its parent has died.
void end_orphan(const process_tree::Entry& orphan, const std::string& mark) {
  adopt(orphan.pid, orphan.start);
  ::kill(orphan.pid, SIGSTOP);
  const pid_t group = orphan.pgrp;
  if (group > 1 && orphan.sid != ::getsid(0) && group != ::getpgrp()) {
    const auto leader = process_tree::read(group);
    const bool leader_spared =
        leader && leader->state != 'Z' && leader->state != 'X' && spared(group, mark);
    if (!leader_spared) ::kill(-group, SIGKILL);
  }
  ::kill(orphan.pid, SIGKILL);
}

// The last net of end_all(): orphans that nothing else identifies. One look at the children
// is not enough: an orphan may fork just before it is ended, and its child comes back to this
// process only as its parent dies, maybe after the look. So the children are looked at again,
// round after round, until every ended one has died and two rounds in a row found nothing to
// end (a child seen dead in one round may have handed its children over just before; the next
// round's look comes after that), within kEndRounds and kEndLimit.
void end_orphans() {
  const std::string& mark = host_mark();
  if (!g_subreaper || mark.empty()) return;
  const pid_t self = ::getpid();
  std::set<Key> ended;
  // Children seen dead, not looked at again: a zombie keeps its pid until it is reaped, and the
  // reaper waits for the registry's lock, held by end_all (a library's child watch may reap a
  // child of its own, whose pid a later program of the library then spares anyway).
  std::unordered_set<pid_t> dead;
  const auto until = Clock::now() + kEndLimit;
  int clean = 0;
  for (int round = 0; round < kEndRounds && Clock::now() < until; ++round) {
    bool dying = false;
    bool fresh = false;
    auto listed = children();
    // Newest first: a child re-parented here lands at the end of its list. A program that keeps
    // forking leaves a zombie per generation, hundreds of them, before its living one.
    std::reverse(listed.begin(), listed.end());
    for (const pid_t pid : listed) {
      if (dead.contains(pid) || claimed(pid)) continue;
      const auto entry = process_tree::read(pid);
      if (!entry || entry->ppid != self) continue;
      if (entry->state == 'Z' || entry->state == 'X') {
        dead.insert(pid);
        continue;
      }
      if (ended.contains({pid, entry->start})) {
        dying = true;
        continue;
      }
      if (spared(pid, mark)) continue;
      end_orphan(*entry, mark);
      ended.emplace(pid, entry->start);
      fresh = true;
    }
    clean = fresh || dying ? 0 : clean + 1;
    if (clean == 2) return;
    if (!fresh) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

bool become_subreaper() {
  std::call_once(g_once, [] {
    const std::string value = new_token();
    host_mark() = std::string(kHostVariable) + "=" + value;
    ::setenv(std::string(kHostVariable).c_str(), value.c_str(), 1);
    g_subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) == 0;
    if (!g_subreaper) return;
    // Without the thread, orphans are still reaped when their tree is ended (reap_now).
    if (auto thread = common::start_thread("orphan-reaper", reaper_loop)) thread->detach();
  });
  return g_subreaper;
}

bool subreaper() { return g_subreaper; }

std::string new_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string bytes = common::random_bytes(16);
  std::string token;
  token.reserve(32);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0F]);
  }
  return token;
}

std::string token_entry(std::string_view token) {
  std::string entry(kTokenVariable);
  entry.push_back('=');
  entry.append(token);
  return entry;
}

bool host_entry(std::string_view entry) {
  const auto named = [entry](std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  return named(kTokenVariable) || named(kHostVariable);
}

bool carries(pid_t pid, std::string_view token) {
  if (token.empty()) return false;
  return carries_any(pid, {std::string(token)});
}

void track(pid_t root, std::string_view token) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (root > 0) {
    auto& claim = r.claims[root];
    ++claim.count;
    claim.token = token;
  }
  if (!token.empty()) r.tokens.emplace(token);
}

void untrack(pid_t root) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto it = r.claims.find(root);
  if (it != r.claims.end() && --it->second.count <= 0) r.claims.erase(it);
}

void end_all() {
  auto& r = registry();
  // Held throughout: a launcher ends its claim before it reaps its root, so no root seen
  // claimed here can be reaped (and its pid reused) while its tree is being ended.
  std::lock_guard lock(r.mutex);
  const auto roots = r.claims;
  for (const auto& [root, claim] : roots) {
    process_tree::kill_tree(root, process_tree::Anchor(), claim.token);
    ::kill(root, SIGKILL);
  }
  cgroups::end_all();
  end_orphans();
}

void end_all_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(+[] { end_all(); }); });
}

bool claimed(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.claims.contains(pid);
}

void adopt(pid_t pid, unsigned long long start) {
  if (pid <= 1) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.claims.contains(pid)) return;
  r.adopted.emplace(pid, start);
  r.foreign.erase({pid, start});
}

int reap_now() {
  auto& r = registry();
  const pid_t self = ::getpid();
  const auto now = Clock::now();
  std::set<Key> present;
  int reaped = 0;
  std::unique_lock lock(r.mutex);
  for (const pid_t pid : children()) {
    if (r.claims.contains(pid)) continue;
    const auto entry = process_tree::read(pid);
    if (!entry || entry->ppid != self) continue;
    const Key key{pid, entry->start};
    present.insert(key);
    const bool ended = entry->state == 'Z' || entry->state == 'X';
    if (!ended) {
      if (r.adopted.contains(key) || r.foreign.contains(key)) continue;
      const auto tokens = r.tokens;
      lock.unlock();
      const bool orphan = carries_any(pid, tokens);
      lock.lock();
      if (r.claims.contains(pid)) continue;  // claimed meanwhile: a root, never an orphan
      (orphan ? r.adopted : r.foreign).insert(key);
      continue;
    }
    bool take = r.adopted.contains(key);
    if (!take) {
      const auto [it, fresh] = r.zombies.emplace(key, now);
      take = !fresh && now - it->second >= kUnclaimedZombieAge;
    }
    // Neither claimed nor waited for by anyone else: this thread is the only one reaping it.
    if (take && reap(pid)) {
      ++reaped;
      r.adopted.erase(key);
      r.zombies.erase(key);
      present.erase(key);
    }
  }
  std::erase_if(r.foreign, [&](const Key& k) { return !present.contains(k); });
  std::erase_if(r.zombies, [&](const auto& z) { return !present.contains(z.first); });
  // A marked member that is gone, or whose pid now names another process, is forgotten.
  std::erase_if(r.adopted, [&](const Key& k) {
    if (present.contains(k)) return false;
    const auto entry = process_tree::read(k.first);
    return !entry || entry->start != k.second;
  });
  return reaped;
}

}  // namespace sys::orphans
