#include "paths/journal_waiting.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "common/fd.hpp"
#include "paths/file_bytes.hpp"

namespace paths::write_journal {
namespace {

using common::Fd;

constexpr const char* kWaiting = "waiting";
constexpr const char* kFolderFile = "folder";
constexpr const char* kIndexFile = "index";
constexpr std::string_view kIndexVersion = "quorvane-waiting-2";
// The index of earlier builds: groups without their entries.
constexpr std::string_view kIndexVersion1 = "quorvane-waiting-1";
constexpr std::size_t kMaxIndex = 256 * 1024 * 1024;
// Far more than any folder's path (at most some thousand levels of 255 bytes).
constexpr std::size_t kMaxPath = 4 * 1024 * 1024;
constexpr std::size_t kMaxEntry = 32 * 1024 * 1024;
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

template <typename T>
bool number(std::string_view text, T& out) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<T>(value);
  return true;
}

void field(std::string& out, std::string_view value) {
  out.append(value);
  out.push_back('\0');
}

std::string id_name(dev_t dev, ino_t ino) { return std::to_string(dev) + "-" + std::to_string(ino); }

// The identity at the start of "<device>-<inode>" or "<device>-<inode>-<rest>".
bool id_of_name(std::string_view name, FileId& id, bool whole) {
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || !number(name.substr(0, dash), id.first)) return false;
  const auto end = whole ? name.size() : name.find('-', dash + 1);
  return end != std::string_view::npos && number(name.substr(dash + 1, end - dash - 1), id.second);
}

Fd open_folder_at(int parent, const char* name, bool create) {
  if (create && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return Fd();
  return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// One waiting group.
struct Group {
  std::string path;               // its folder's path, as last recorded
  std::uint64_t tried = 0;        // the replay that last tried to open the folder
  std::set<std::string> entries;  // its entry files
  bool listed = true;             // `entries` is known (false: an index of an earlier build)
};

struct Index {
  std::uint64_t replays = 0;
  std::map<std::string, Group> groups;  // by group name "<device>-<inode>"
};

Index read_index(int waiting) {
  Index index;
  Fd file(::openat(waiting, kIndexFile, O_RDONLY | kOpenFlags));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return index;
  auto text = common::read_all(file.get(), kMaxIndex);
  if (!text) return index;
  std::vector<std::string_view> f;
  for (std::string_view rest = *text; !rest.empty();) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) return {};
    f.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  const bool older = !f.empty() && f[0] == kIndexVersion1;
  if (f.size() < 2 || (!older && f[0] != kIndexVersion) || !number(f[1], index.replays)) return {};
  for (std::size_t at = 2; at < f.size();) {
    const std::size_t fields = older ? 3 : 4;
    if (at + fields > f.size()) return {};
    Group group{std::string(f[at + 2]), 0, {}, !older};
    std::size_t count = 0;
    if (!number(f[at + 1], group.tried) || (!older && !number(f[at + 3], count))) return {};
    const std::string name(f[at]);
    at += fields;
    if (count > f.size() - at) return {};
    for (std::size_t i = 0; i < count; ++i) group.entries.emplace(f[at + i]);
    at += count;
    index.groups.emplace(name, std::move(group));
  }
  return index;
}

// Writes the index under a fresh name, then renames it over the old one: a reader sees one whole
// index or the other.
bool write_index(int waiting, const Index& index) {
  std::string text;
  field(text, kIndexVersion);
  field(text, std::to_string(index.replays));
  for (const auto& [name, group] : index.groups) {
    field(text, name);
    field(text, std::to_string(group.tried));
    field(text, group.path);
    field(text, std::to_string(group.entries.size()));
    for (const auto& entry : group.entries) field(text, entry);
  }
  const std::string draft = files::temporary_name(kIndexFile);
  Fd file(::openat(waiting, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!file) return false;
  if (!common::write_all(file.get(), text) ||
      ::renameat(waiting, draft.c_str(), waiting, kIndexFile) != 0) {
    (void)::unlinkat(waiting, draft.c_str(), 0);
    return false;
  }
  return true;
}

// The folder a group stands for, as its file "folder" names it; empty when that file is missing.
std::string group_folder(int group) {
  Fd file(::openat(group, kFolderFile, O_RDONLY | kOpenFlags));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  auto text = common::read_all(file.get(), kMaxPath);
  if (!text || !text->ends_with('\0') || !text->starts_with('/')) return {};
  text->pop_back();
  return *text;
}

// Gives a group its file "folder" when it has none: written under a fresh name, then linked.
void name_group_folder(int group, const std::string& folder) {
  if (!group_folder(group).empty()) return;
  const std::string draft = files::temporary_name(kFolderFile);
  Fd file(::openat(group, draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600));
  if (!file) return;
  std::string text = folder;
  text.push_back('\0');
  if (common::write_all(file.get(), text))
    (void)::linkat(group, draft.c_str(), group, kFolderFile, 0);
  (void)::unlinkat(group, draft.c_str(), 0);
}

// Lists a group the index does not know (or knows without its entries); an entry set aside by an
// earlier build, whose name does not carry its target's identity, is read once and renamed so.
void adopt(int waiting, const std::string& name, Group& g) {
  Fd group = open_folder_at(waiting, name.c_str(), false);
  if (!group) return;
  if (g.path.empty()) g.path = group_folder(group.get());
  g.entries.clear();
  for (std::string entry : names_in(group.get())) {
    FileId id;
    if (!id_of_name(entry, id, false)) {
      Fd file(::openat(group.get(), entry.c_str(), O_RDONLY | kOpenFlags));
      auto text = file ? common::read_all(file.get(), kMaxEntry) : common::Result<std::string>();
      const auto r = text ? Record::parse(*text) : std::nullopt;
      if (r) {
        const std::string named = id_name(r->target_dev, r->target_ino) + "-" + entry;
        if (::renameat(group.get(), entry.c_str(), group.get(), named.c_str()) == 0) entry = named;
      }
    }
    g.entries.insert(entry);
  }
  g.listed = true;
}

// Removes a group that holds no entry any more (its file "folder" and drafts a kill left too).
bool remove_group_if_empty(int waiting, const std::string& name, int group) {
  if (!names_in(group).empty()) return false;
  for (const std::string& left : names_in(group, true)) {
    if (left == kFolderFile || ours(left)) (void)::unlinkat(group, left.c_str(), 0);
  }
  return ::unlinkat(waiting, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Settles the group `name` through `found`, an open descriptor of its folder. True when the group
// is gone after it; otherwise `g` holds the entries left.
bool settle_group(int waiting, const std::string& name, int found, int journal_folder,
                  Replayed& done, Group& g) {
  Fd group = open_folder_at(waiting, name.c_str(), false);
  if (!group) return errno == ENOENT;
  std::size_t live = 0;
  (void)settle_entries(group.get(), journal_folder, found, done, live);
  if (remove_group_if_empty(waiting, name, group.get())) return true;
  const auto left = names_in(group.get());
  g.entries = std::set<std::string>(left.begin(), left.end());
  return false;
}

// The waiting groups of the journal this process writes, with their entries by target.
std::mutex g_state_mutex;
Index g_index;
std::unordered_map<FileId, std::vector<std::pair<std::string, std::string>>, FileIdHash> g_targets;
std::atomic<bool> g_any = false;
// One settling of waiting groups at a time.
std::mutex g_settle_mutex;
// The groups already looked for by a walk of a folder (by the folder's identity): a folder is
// walked again only for groups it was not walked for. Guarded by g_settle_mutex.
std::set<std::pair<FileId, std::string>> g_walked;

// Rebuilds g_targets from g_index; g_state_mutex held.
void index_targets() {
  g_targets.clear();
  for (const auto& [group, g] : g_index.groups) {
    for (const auto& entry : g.entries) {
      FileId id;
      if (!entry.ends_with(kEntrySuffix) || !id_of_name(entry, id, false) || id.second == 0)
        continue;
      g_targets[id].emplace_back(group, entry);
    }
  }
  g_any = !g_index.groups.empty();
}

// Writes the index, or removes it and "waiting" when no group is left.
void store(int journal_folder, int waiting, const Index& index) {
  if (!index.groups.empty()) {
    (void)write_index(waiting, index);
    return;
  }
  (void)::unlinkat(waiting, kIndexFile, 0);
  (void)::unlinkat(journal_folder, kWaiting, AT_REMOVEDIR);
}

common::Status sync_folder(int folder) {
  while (::fsync(folder) != 0) {
    if (errno != EINTR) return common::fail(common::last_os_error());
  }
  return {};
}

}  // namespace

Replayed replay_journal(int journal_folder, bool install) {
  Replayed done;
  Fd waiting = open_folder_at(journal_folder, kWaiting, false);
  Index index = waiting ? read_index(waiting.get()) : Index();
  ++index.replays;
  std::size_t live = 0;
  const auto left = settle_entries(journal_folder, journal_folder, -1, done, live);
  if (!left.empty()) {
    // Set aside: recorded in the index first, so that a kill between the two leaves the index
    // naming an entry still in the journal folder, never an entry it does not name.
    if (!waiting) waiting = open_folder_at(journal_folder, kWaiting, true);
    std::vector<std::pair<std::string, std::string>> moves;
    std::set<std::string> made;
    for (const auto& u : left) {
      const std::string group = id_name(u.record.folder_dev, u.record.folder_ino);
      // A group the index knows exists with its file "folder": no more reads of it per entry.
      if (!made.contains(group)) {
        const auto known = index.groups.find(group);
        const bool exists = known != index.groups.end() && known->second.listed;
        Fd opened = exists || !waiting ? Fd() : open_folder_at(waiting.get(), group.c_str(), true);
        if (!exists && !opened) continue;
        if (opened) name_group_folder(opened.get(), u.record.folder);
        made.insert(group);
      }
      const std::string to =
          id_name(u.record.target_dev, u.record.target_ino) + "-" + u.name;
      Group& g = index.groups[group];
      if (g.path.empty()) g.path = u.record.folder;
      g.tried = index.replays;
      g.entries.insert(to);
      moves.emplace_back(u.name, group + "/" + to);
    }
    if (waiting) (void)write_index(waiting.get(), index);
    for (const auto& [from, to] : moves) {
      if (::renameat(journal_folder, from.c_str(), waiting.get(), to.c_str()) == 0) ++done.set_aside;
    }
  }
  if (waiting) {
    // Groups on disk the index does not know, or knows without their entries; groups it names
    // that are gone.
    std::set<std::string> present;
    for (const std::string& name : names_in(waiting.get(), true)) {
      FileId id;
      if (name == kIndexFile || !id_of_name(name, id, true)) {
        // A draft of the index that a kill left.
        if (ours(name)) (void)::unlinkat(waiting.get(), name.c_str(), 0);
        continue;
      }
      present.insert(name);
      auto known = index.groups.find(name);
      if (known == index.groups.end()) known = index.groups.emplace(name, Group{{}, 0, {}, false}).first;
      if (!known->second.listed) adopt(waiting.get(), name, known->second);
    }
    std::erase_if(index.groups, [&](const auto& g) { return !present.contains(g.first); });
    std::vector<std::pair<std::uint64_t, std::string>> order;
    for (const auto& [name, group] : index.groups) order.emplace_back(group.tried, name);
    std::sort(order.begin(), order.end());
    if (order.size() > kTriesPerStart) order.resize(kTriesPerStart);
    for (const auto& [tried, name] : order) {
      Group& g = index.groups[name];
      if (g.tried == index.replays) continue;
      g.tried = index.replays;
      ++done.tried;
      FileId id;
      (void)id_of_name(name, id, true);
      Fd folder = g.path.empty() ? Fd() : open_path_folder(g.path);
      struct stat st {};
      if (!folder || ::fstat(folder.get(), &st) != 0 || !same(st, id.first, id.second)) continue;
      if (settle_group(waiting.get(), name, folder.get(), journal_folder, done, g))
        index.groups.erase(name);
    }
    done.waiting = index.groups.size();
    store(journal_folder, waiting.get(), index);
  }
  if (install) {
    std::lock_guard lock(g_state_mutex);
    g_index = std::move(index);
    index_targets();
  }
  return done;
}

void forget_waiting() {
  {
    std::lock_guard settling(g_settle_mutex);
    g_walked.clear();
  }
  std::lock_guard lock(g_state_mutex);
  g_index = {};
  index_targets();
}

bool any_waiting() { return g_any.load(); }

common::Status retire(int journal_folder, FileId target) {
  if (!g_any.load()) return {};
  std::vector<std::pair<std::string, std::string>> refs;
  {
    std::lock_guard lock(g_state_mutex);
    const auto found = g_targets.find(target);
    if (found == g_targets.end()) return {};
    refs = found->second;
  }
  Fd waiting = open_folder_at(journal_folder, kWaiting, false);
  if (!waiting) return errno == ENOENT ? common::Status() : common::fail(common::last_os_error());
  for (const auto& [group_name, name] : refs) {
    Fd group = open_folder_at(waiting.get(), group_name.c_str(), false);
    Fd file = group ? Fd(::openat(group.get(), name.c_str(), O_RDWR | kOpenFlags)) : Fd();
    if (!file) {
      // Settled meanwhile.
      if (errno == ENOENT) continue;
      return common::fail(common::last_os_error());
    }
    // A settling of it in progress ends first.
    while (::flock(file.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return common::fail(common::last_os_error());
    }
    struct stat st {};
    struct stat now {};
    if (::fstat(file.get(), &st) != 0 ||
        ::fstatat(group.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same(now, st.st_dev, st.st_ino)) {
      continue;
    }
    const std::string retired =
        name.substr(0, name.size() - kEntrySuffix.size()) + std::string(kRetiredSuffix);
    if (::renameat(group.get(), name.c_str(), group.get(), retired.c_str()) != 0)
      return common::fail(common::last_os_error());
    if (auto synced = sync_folder(group.get()); !synced) return synced;
    std::lock_guard lock(g_state_mutex);
    const auto g = g_index.groups.find(group_name);
    if (g != g_index.groups.end()) {
      g->second.entries.erase(name);
      g->second.entries.insert(retired);
    }
  }
  std::lock_guard lock(g_state_mutex);
  g_targets.erase(target);
  (void)write_index(waiting.get(), g_index);
  return {};
}

void settle_beneath(int journal_folder, int root, Replayed& done) {
  if (!g_any.load()) return;
  struct stat rst {};
  if (::fstat(root, &rst) != 0) return;
  std::lock_guard settling(g_settle_mutex);
  Fd waiting = open_folder_at(journal_folder, kWaiting, false);
  if (!waiting) return;
  std::map<std::string, Group> groups;
  {
    std::lock_guard lock(g_state_mutex);
    groups = g_index.groups;
  }
  auto root_path = path_of(root);
  std::map<FileId, std::string> left;  // groups of root's device not found by their path
  std::set<std::string> gone, settled;
  const auto settle_at = [&](const std::string& name, int folder) {
    settled.insert(name);
    if (settle_group(waiting.get(), name, folder, journal_folder, done, groups[name]))
      gone.insert(name);
  };
  for (auto& [name, g] : groups) {
    FileId id;
    if (!id_of_name(name, id, true)) continue;
    if (same(rst, id.first, id.second)) {
      settle_at(name, root);
      continue;
    }
    const std::string& prefix = root_path ? *root_path : std::string();
    const bool beneath = !prefix.empty() && g.path.starts_with(prefix) &&
                         (g.path.size() == prefix.size() || g.path[prefix.size()] == '/' ||
                          prefix == "/");
    if (beneath) {
      Fd folder = open_path_folder(g.path);
      struct stat st {};
      if (folder && ::fstat(folder.get(), &st) == 0 && same(st, id.first, id.second)) {
        settle_at(name, folder.get());
        continue;
      }
    }
    if (id.first == rst.st_dev) left.emplace(id, name);
  }
  std::erase_if(left, [&](const auto& group) { return g_walked.contains({id_of(rst), group.second}); });
  for (const auto& [id, name] : left) g_walked.emplace(id_of(rst), name);
  if (!left.empty()) {
    walk_folders(root, [&](int folder, const struct stat& st) {
      const auto at = left.find(id_of(st));
      if (at != left.end()) {
        settle_at(at->second, folder);
        left.erase(at);
      }
      return !left.empty();
    });
  }
  std::lock_guard lock(g_state_mutex);
  for (const auto& name : settled) {
    const auto now = g_index.groups.find(name);
    if (now == g_index.groups.end()) continue;
    if (gone.contains(name)) {
      g_index.groups.erase(now);
    } else {
      now->second.entries = groups[name].entries;
    }
  }
  index_targets();
  store(journal_folder, waiting.get(), g_index);
}

bool set_aside(int journal_folder, const std::string& name, const Record& r) {
  Fd waiting = open_folder_at(journal_folder, kWaiting, true);
  const std::string group = id_name(r.folder_dev, r.folder_ino);
  Fd opened = waiting ? open_folder_at(waiting.get(), group.c_str(), true) : Fd();
  if (!opened) return false;
  name_group_folder(opened.get(), r.folder);
  const std::string to = id_name(r.target_dev, r.target_ino) + "-" + name;
  std::lock_guard lock(g_state_mutex);
  Group& g = g_index.groups[group];
  if (g.path.empty()) g.path = r.folder;
  g.entries.insert(to);
  (void)write_index(waiting.get(), g_index);
  if (::renameat(journal_folder, name.c_str(), opened.get(), to.c_str()) != 0) {
    g.entries.erase(to);
    return false;
  }
  index_targets();
  return true;
}

}  // namespace paths::write_journal
