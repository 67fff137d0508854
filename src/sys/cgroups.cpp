/*
 * Locates a cgroup v2 directory this process may manage and runs groups below it through plain
 * file operations on their directories. base() caches what find_base() returns: the process's own
 * delegated cgroup or, if request_scope() came before the first look-up, a scope obtained over
 * D-Bus. Group::create() makes a directory there and records its path in a registry shared by all
 * threads. A dropped group whose directory cannot be removed yet moves from the live set to the
 * pending one, where collect() retries it and end_all() still reaches it. The registry's mutex is
 * held for set operations only, not while directories are walked or processes killed.
 */
#include "sys/cgroups.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>

#include "common/crypto.hpp"
#include "sys/orphans.hpp"
#include "sys/process_tree.hpp"

namespace sys::cgroups {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Bounds the rescans in kill_frozen() when the freeze failed, so that members which keep forking
// cannot hold the caller in the loop for ever.
constexpr int kMaxKillRounds = 16;

// "\040" and the like, as the mount table escapes blanks and backslashes.
std::string unescape_mount_field(std::string_view text) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // All three digits must be there; a backslash followed by anything else is copied as it
    // stands.
    if (text[i] == '\\' && i + 3 < text.size() && octal(text[i + 1]) && octal(text[i + 2]) &&
        octal(text[i + 3])) {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank; "\134" gives 64 + 24 + 4 = 92, the
      // backslash itself.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// The fields are views into `line`, which must outlive them. A run of blanks counts as one
// separator, so no field is empty.
std::vector<std::string_view> split_blanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t begin = 0;
  while (begin < line.size()) {
    while (begin < line.size() && line[begin] == ' ') ++begin;
    if (begin >= line.size()) break;
    auto end = line.find(' ', begin);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(begin, end - begin));
    begin = end;
  }
  return fields;
}

// The mount point and root of the first cgroup v2 mount of this process's mount table.
std::optional<std::pair<fs::path, std::string>> cgroup2_mount() {
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    const auto fields = split_blanks(line);
    // Six fixed fields come first, then a varying number of optional ones closed by "-", and the
    // file system type follows that dash. The search therefore starts at index 6.
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (fields.size() < 5 || dash + 1 >= fields.size() || fields[dash + 1] != "cgroup2") continue;
    return std::pair{fs::path(unescape_mount_field(fields[4])), unescape_mount_field(fields[3])};
  }
  return std::nullopt;
}

// The text must go out in a single write, so a short write counts as failure. The file is not
// created when absent: kill_group() relies on that to notice a kernel without "cgroup.kill".
bool write_text(const fs::path& file, std::string_view text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const bool ok = n == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The pids listed in `group`/cgroup.procs and in those of every group below it.
void collect_members(const fs::path& group, std::vector<pid_t>& out) {
  const std::string list = process_tree::read_small((group / "cgroup.procs").c_str());
  std::size_t begin = 0;
  while (begin < list.size()) {
    auto end = list.find('\n', begin);
    if (end == std::string::npos) end = list.size();
    if (auto pid = process_tree::parse_pid(std::string_view(list).substr(begin, end - begin)))
      out.push_back(*pid);
    begin = end + 1;
  }
  DIR* dir = ::opendir(group.c_str());
  if (dir == nullptr) return;
  // Subgroups are gathered first and visited after closedir(), so the recursion holds no directory
  // stream open, however deep the groups are nested.
  std::vector<fs::path> below;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_DIR && entry->d_name[0] != '.') below.push_back(group / entry->d_name);
  }
  ::closedir(dir);
  for (const auto& sub : below) collect_members(sub, out);
}

// The start goes along with the pid, because a pid alone may later belong to another process. A
// process that can no longer be read is skipped.
void adopt(pid_t pid) {
  if (const auto entry = process_tree::read(pid)) orphans::adopt(pid, entry->start);
}

// Waits until "cgroup.events" of `group` reports it frozen, at most kFreezeWait.
bool wait_frozen(const fs::path& group) {
  const int fd = ::open((group / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + kFreezeWait;
  bool frozen = false;
  for (;;) {
    char text[256];
    // Reading at offset 0 gets the current state anew from the same descriptor. It comes before
    // the poll, so a group that is already frozen costs no wait.
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n > 0) {
      text[n] = '\0';
      frozen = std::string_view(text, static_cast<std::size_t>(n)).find("frozen 1") !=
               std::string_view::npos;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Tested after the read, so a freeze seen just at the deadline still counts. The remainder is
    // cut to whole milliseconds: 0.4 ms left becomes 0 and ends the wait.
    if (frozen || n <= 0 || left.count() <= 0) break;
    // The file signals a change with POLLPRI.
    pollfd wait{fd, POLLPRI, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  ::close(fd);
  return frozen;
}

// Freezes the group, kills every member but `spared` (none when 0), thaws it.
void kill_frozen(const fs::path& group, pid_t spared) {
  // False when the freeze was refused or took too long. The killing goes on regardless, but then
  // in repeated rounds, since members may still fork.
  const bool frozen = write_text(group / "cgroup.freeze", "1") && wait_frozen(group);
  std::unordered_set<pid_t> killed;
  for (int round = 0; round < kMaxKillRounds; ++round) {
    std::vector<pid_t> members;
    collect_members(group, members);
    bool fresh = false;
    for (const pid_t pid : members) {
      // A killed process can stay listed for a while, so only pids not met before make a round
      // fresh. Unfrozen example: round one kills 10 and 11, round two lists 11 and 12 and kills
      // 12, round three finds nothing new and ends the loop.
      if (pid == spared || !killed.insert(pid).second) continue;
      // Before the kill, while the process's entry can still be read.
      adopt(pid);
      ::kill(pid, SIGKILL);
      fresh = true;
    }
    // Frozen, nothing can have started anything meanwhile: one round is all.
    if (!fresh || frozen) break;
  }
  // Written on every path, also after a freeze that timed out: the spared process was frozen with
  // the rest and would otherwise stay stopped.
  write_text(group / "cgroup.freeze", "0");
}

void kill_group(const fs::path& group) {
  std::vector<pid_t> members;
  collect_members(group, members);
  // Members are adopted before the write below, after which they may already have left the list.
  for (const pid_t pid : members) adopt(pid);
  // One write kills the whole subtree, including processes forked meanwhile. The freezer is the
  // fallback when that write fails.
  if (!write_text(group / "cgroup.kill", "1")) kill_frozen(group, 0);
}

// Removes `group` and the groups below it, deepest first. True when it is gone.
bool remove_group(const fs::path& group) {
  if (DIR* dir = ::opendir(group.c_str())) {
    std::vector<fs::path> below;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_type == DT_DIR && entry->d_name[0] != '.')
        below.push_back(group / entry->d_name);
    }
    ::closedir(dir);
    // The results can be ignored: a subgroup that stays makes the rmdir of its parent fail, and
    // that is what the caller sees.
    for (const auto& sub : below) remove_group(sub);
  }
  // A cgroup directory is removed by rmdir alone, without unlinking its control files, and only
  // once it has neither live members nor subgroups. One that has already vanished counts as gone.
  return ::rmdir(group.c_str()) == 0 || errno == ENOENT;
}

struct Registry {
  std::mutex mutex;
  // Paths rather than pointers to Group objects, so moving a Group needs no update here.
  std::set<fs::path> live;
  // Dropped groups that still had members.
  std::set<fs::path> pending;
};

Registry& registry() {
  static auto* r = new Registry();  // used at the process's exit, after static destructors
  return *r;
}

std::atomic<bool> g_scope_requested{false};

// Works byte by byte: "my-app 2" becomes "my_app_2". Since "-" is replaced too, it only separates
// the parts of the unit name.
std::string unit_name_part(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? std::string("host") : out;
}

// Asks the user's service manager for a scope with delegation holding this process, and
// waits until the process is in it. The scope's cgroup, or nothing.
std::optional<fs::path> scope_from_manager() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const fs::path socket = fs::path(runtime) / "systemd" / "private";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;

  // Some characters have a meaning of their own in a D-Bus address, so the path is escaped. The
  // result belongs to the caller and is freed once copied.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  const std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
  if (connection == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // The random part keeps the name from meeting a leftover unit of an earlier process with the
  // same pid; in mode "fail" such a clash could refuse the call.
  const std::string unit = "app-" + unit_name_part(program_invocation_short_name) + "-" +
                           std::to_string(::getpid()) + "-" + common::hex(common::random_bytes(4)) +
                           ".scope";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a(sv)"));
  g_variant_builder_add(&properties, "(sv)", "Description",
                        g_variant_new_string(program_invocation_short_name));
  const guint32 self = static_cast<guint32>(::getpid());
  g_variant_builder_add(&properties, "(sv)", "PIDs",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, &self, 1, sizeof self));
  g_variant_builder_add(&properties, "(sv)", "Delegate", g_variant_new_boolean(TRUE));
  // Lets the manager unload the scope when it ends, even in a failed state.
  g_variant_builder_add(&properties, "(sv)", "CollectMode",
                        g_variant_new_string("inactive-or-failed"));
  GVariantBuilder auxiliary;
  g_variant_builder_init(&auxiliary, G_VARIANT_TYPE("a(sa(sv))"));
  // The connection leads straight to the manager, not to a message bus, hence no destination name.
  // g_variant_new() consumes both builders and the call takes over the floating parameters, so
  // only the reply needs releasing.
  GVariant* reply = g_dbus_connection_call_sync(
      connection, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
      "StartTransientUnit",
      g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &properties, &auxiliary),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kManagerWait.count()),
      nullptr, &error);
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  g_variant_unref(reply);
  // The manager answers before its job has moved the process: wait for the move.
  const auto deadline = Clock::now() + kManagerWait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const auto own = own_cgroup();
    // The scope's cgroup directory bears the unit's name, so this match shows that the move has
    // happened.
    if (own && own->filename() == unit) return own;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    // Sleeps of 1, 2, 4, 8, 16 and 32 ms, then 50 ms each: quick to notice a prompt move, cheap
    // during a long wait.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<Base> find_base() {
  const auto own = own_cgroup();
  if (own && delegated(*own)) {
    // A delegated cgroup that fails to open is no dead end: control falls through to the scope
    // request.
    if (auto opened = Base::open(*own)) return std::move(*opened);
  }
  if (!g_scope_requested.load()) return std::nullopt;
  const auto scope = scope_from_manager();
  if (!scope) return std::nullopt;
  if (auto opened = Base::open(*scope)) return std::move(*opened);
  return std::nullopt;
}

}  // namespace

common::Result<Base> Base::open(const fs::path& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return common::fail(common::last_os_error());
  // Set explicitly, because the stat succeeded and errno says nothing about this case.
  if (!S_ISDIR(st.st_mode)) return common::fail(common::os_error(ENOTDIR));
  if (::access(directory.c_str(), W_OK) != 0 ||
      ::access((directory / "cgroup.procs").c_str(), W_OK) != 0) {
    return common::fail(common::last_os_error());
  }
  Base base;
  base.path_ = directory;
  return base;
}

bool delegated(const fs::path& directory) {
  for (const char* name : {"user.delegate", "trusted.delegate"}) {
    char value[8];
    const ssize_t n = ::getxattr(directory.c_str(), name, value, sizeof value);
    // The value carries no terminator, so its length is tested too: "10" does not match. A
    // missing, unreadable or longer than 8 byte attribute gives -1 and counts as unmarked.
    if (n == 1 && value[0] == '1') return true;
  }
  return false;
}

std::optional<fs::path> own_cgroup() {
  std::ifstream table("/proc/self/cgroup");
  std::string path;
  for (std::string line; std::getline(table, line);) {
    // The v2 entry has hierarchy number 0 and an empty controller list. On a hybrid system it
    // stands among v1 lines, which are passed over.
    if (line.starts_with("0::")) {
      path = line.substr(3);
      break;
    }
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  const auto mount = cgroup2_mount();
  if (!mount) return std::nullopt;
  const auto& [point, root] = *mount;
  std::string_view relative(path);
  if (root != "/") {
    // The character after the root must be a slash: with root "/a", the path "/a/b" lies below it
    // and "/ab" does not.
    if (!relative.starts_with(root) ||
        (relative.size() > root.size() && relative[root.size()] != '/')) {
      return std::nullopt;
    }
    relative.remove_prefix(root.size());
  }
  while (relative.starts_with('/')) relative.remove_prefix(1);
  // Leading slashes had to go, because joining an absolute path would discard the mount point.
  // With mount point "/sys/fs/cgroup", root "/a" and path "/a/b", the result is
  // "/sys/fs/cgroup/b".
  return relative.empty() ? point : point / relative;
}

// Has no effect after the first call of base(), whose answer is kept.
void request_scope() {
  g_scope_requested.store(true);
}

const Base* base() {
  // The initialisation runs once, and threads arriving meanwhile wait for it. A failed search is
  // kept as well, and the object is never freed, so the returned pointer stays valid.
  static const std::optional<Base>* found = new std::optional<Base>(find_base());
  return found->has_value() ? &**found : nullptr;
}

// Held by pointer, so a move leaves the source Group with a null state_, which the destructor and
// most methods test for.
struct Group::State {
  fs::path path;
  common::Fd entry;
};

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
Group::Group(Group&&) noexcept = default;

Group& Group::operator=(Group&& other) noexcept {
  if (this != &other) {
    // Takes the old group so that its destructor removes the directory and updates the registry.
    // Assigning state_ directly would free the State and skip both.
    Group dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

common::Result<Group> Group::create(const Base& base) {
  static std::atomic<unsigned long> counter{0};
  auto state = std::make_unique<State>();
  for (;;) {
    state->path =
        base.path() / ("tree-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    if (::mkdir(state->path.c_str(), 0755) == 0) break;
    // A directory left by an earlier process with the same pid may hold the name; the loop then
    // tries the next number.
    if (errno != EEXIST) return common::fail(common::last_os_error());
  }
  state->entry.reset(::open((state->path / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!state->entry) {
    // Fetched before the rmdir, which may change errno.
    const std::string error = common::last_os_error();
    ::rmdir(state->path.c_str());
    return common::fail(error);
  }
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.live.insert(state->path);
  }
  return Group(std::move(state));
}

std::optional<Group> Group::for_tree() {
  const Base* found = base();
  if (found == nullptr) return std::nullopt;
  auto group = create(*found);
  if (!group) return std::nullopt;
  return std::move(*group);
}

Group::~Group() {
  if (!state_) return;
  state_->entry.reset();
  // Tried before the lock is taken, so other threads do not wait for the directory walk.
  const bool gone = remove_group(state_->path);
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(state_->path);
  // Done under the same lock as the erase, so end_all() finds a group that still has members in
  // one of the two sets.
  if (!gone) r.pending.insert(state_->path);
}

int Group::entry() const {
  return state_ ? state_->entry.get() : -1;
}

// Must not be called on a moved-from Group, as state_ is dereferenced untested.
const fs::path& Group::path() const {
  return state_->path;
}

std::vector<pid_t> Group::members() const {
  std::vector<pid_t> out;
  if (state_) collect_members(state_->path, out);
  return out;
}

void Group::kill() {
  if (state_) kill_group(state_->path);
}

// Takes the freezer route directly, since "cgroup.kill" cannot leave one member out.
void Group::kill_except(pid_t spared) {
  if (state_) kill_frozen(state_->path, spared);
}

void Group::signal(int sig) {
  for (const pid_t pid : members()) {
    adopt(pid);
    ::kill(pid, sig);
  }
}

void end_all() {
  std::vector<fs::path> groups;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied so that the lock is free during the kills, each of which may wait up to kFreezeWait
    // for a freeze.
    groups.assign(r.live.begin(), r.live.end());
    groups.insert(groups.end(), r.pending.begin(), r.pending.end());
  }
  for (const auto& group : groups) kill_group(group);
}

void collect() {
  auto& r = registry();
  std::set<fs::path> pending;
  {
    std::lock_guard lock(r.mutex);
    if (r.pending.empty()) return;
    // Takes the whole set, so groups dropped during the removals gather in the emptied one. With a
    // and b taken, a removed and c dropped meanwhile, the merge leaves b and c.
    pending.swap(r.pending);
  }
  std::erase_if(pending, [](const fs::path& group) { return remove_group(group); });
  std::lock_guard lock(r.mutex);
  r.pending.merge(pending);
}

}  // namespace sys::cgroups
