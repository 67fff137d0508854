#include "node_runtime/watcher/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <map>
#include <mutex>

#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/sessions/session.hpp"

namespace node_runtime::watcher {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::string_view kWorkspacePrefix = "/workspace/";
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
constexpr int kStepFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Fingerprint fingerprint(const struct stat& st) {
  return Fingerprint{std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec),
                     static_cast<std::uint64_t>(st.st_size), S_ISDIR(st.st_mode)};
}

bool skipped(std::string_view name, const std::vector<std::string>& excludes) {
  for (const auto skip : kSkippedNames) {
    if (name == skip) return true;
  }
  for (const auto& exclude : excludes) {
    if (name == exclude) return true;
  }
  // A name that is not UTF-8 is compared in its decoded form, as the page sees it.
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || common::utf8::valid(name)) return false;
  return std::find(excludes.begin(), excludes.end(), common::utf8::lossy(name)) != excludes.end();
}

// One folder of the walk. Its descriptor is closed while the walk is more than
// beneath::kKeptLevels folders below it, and opened again from the root when needed.
struct Level {
  common::Fd fd;
  std::string rel;  // "" for the root
  std::size_t depth = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> folders;  // subfolders not entered yet
};

bool identify(Level& level) {
  struct stat st {};
  if (::fstat(level.fd.get(), &st) != 0) return false;
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  return true;
}

// Records the entries of the open folder `level` and queues its subfolders.
void scan(Level& level, const std::vector<std::string>& excludes, Snapshot& out) {
  alignas(8) char buffer[32768];
  for (;;) {
    const ssize_t n = ::getdents64(level.fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name(entry->d_name);
      if (name == "." || name == ".." || skipped(name, excludes)) continue;
      struct stat st {};
      if (::fstatat(level.fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
        continue;
      }
      std::string rel;
      rel.reserve(level.rel.size() + 1 + name.size());
      if (!level.rel.empty()) {
        rel += level.rel;
        rel += '/';
      }
      rel += name;
      if (level.depth + 1 > beneath::kMaxDepth || kWorkspacePrefix.size() + rel.size() >= PATH_MAX) continue;
      out.insert_or_assign(std::move(rel), fingerprint(st));
      if (S_ISDIR(st.st_mode)) level.folders.emplace_back(name);
    }
  }
}

// Opens `level` again by its names from the root, never through a link; it must still be the
// folder it was.
bool reopen(int root, Level& level) {
  common::Fd current;
  int at = root;
  std::string_view rest = level.rel;
  if (rest.empty()) current.reset(::openat(root, ".", kFolderFlags));
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    common::Fd next(::openat(at, name.c_str(), rest.empty() ? kFolderFlags : kStepFlags));
    if (!next) return false;
    current = std::move(next);
    at = current.get();
  }
  struct stat st {};
  if (!current || ::fstat(current.get(), &st) != 0 || st.st_dev != level.dev || st.st_ino != level.ino) {
    return false;
  }
  level.fd = std::move(current);
  return true;
}

// The bytes of the regular file `rel`, opened beneath `root` without following any link and
// without blocking; nothing when it is not a regular file or holds more than `limit` bytes.
std::optional<std::string> read_content(int root, std::string_view rel, std::uint64_t limit) {
  common::Fd holder;
  int at = root;
  std::string_view rest = rel;
  std::size_t slash;
  while ((slash = rest.find('/')) != std::string_view::npos) {
    const std::string name(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    common::Fd next(::openat(at, name.c_str(), kStepFlags));
    if (!next) return std::nullopt;
    holder = std::move(next);
    at = holder.get();
  }
  const std::string name(rest);
  struct stat before {};
  if (::fstatat(at, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      static_cast<std::uint64_t>(before.st_size) > limit) {
    return std::nullopt;
  }
  common::Fd file(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(std::min<std::uint64_t>(limit, opened.st_size)) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit) return std::nullopt;
      bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() * 2));
    }
    const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return std::nullopt;
  bytes.resize(got);
  return bytes;
}


enum class Kind { kAddFile, kChange, kAddDir, kRemoveFile, kRemoveDir };

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kAddFile:
      return "add_file";
    case Kind::kChange:
      return "change";
    case Kind::kAddDir:
      return "add_dir";
    case Kind::kRemoveFile:
      return "remove_file";
    default:
      return "remove_dir";
  }
}

struct Change {
  const std::string* rel;
  Kind kind;
  std::uint64_t size;
  std::string path;  // "/workspace/<rel>", as UTF-8
  bool removal() const { return kind == Kind::kRemoveFile || kind == Kind::kRemoveDir; }
};

bool is_current(sessions::Session& session, const std::string& id, std::uint64_t generation) {
  auto watchers = session.watchers.lock();
  if (!watchers) return false;
  const auto found = (*watchers)->find(id);
  return found != (*watchers)->end() && found->second == generation;
}

// One client's watch, as the pollers keep it.
struct Watch {
  std::shared_ptr<sessions::Session> session;
  std::string id;
  std::uint64_t generation;
  Poller poller;

  bool running() { return !session->closed() && is_current(*session, id, generation); }

  // One poll; false once the watch has ended.
  bool step() {
    try {
      if (!running()) return false;
      json::array found = poller.poll();
      if (!running()) return false;
      if (found.empty()) return true;
      json::object event;
      event["type"] = "files";
      event["events"] = std::move(found);
      sessions::send_to(*session, id, std::move(event));
      return true;
    } catch (const std::exception&) {
      return false;  // out of memory or a broken lock: the watch ends, the host goes on
    }
  }
};

// The threads that poll every watch of every session: at most kPollers, started as watches
// come and ended when none is left. Each watch is polled kPeriod after its previous poll
// ended (after its first snapshot, for the first poll), by whichever thread is free; a watch
// is never polled by two threads at once.
class Pollers {
 public:
  static Pollers& shared() {
    // Never destroyed: its threads may still poll while static objects are torn down.
    static auto* pollers = new Pollers();
    return *pollers;
  }

  common::Status add(std::shared_ptr<Watch> watch) {
    std::multimap<Clock::time_point, std::shared_ptr<Watch>> unserved;  // dropped after the lock
    std::lock_guard lock(mutex_);
    due_.emplace(Clock::now() + kPeriod, std::move(watch));
    wake_.notify_all();
    if (threads_ >= kPollers || threads_ >= due_.size() + busy_) return {};
    ++threads_;
    auto started = common::start_thread("qvx-watcher", [this] { serve(); });
    if (started) {
      started->detach();
      return {};
    }
    --threads_;
    if (threads_ > 0) return {};  // the running pollers take it
    unserved.swap(due_);
    return common::fail(started.error());
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kIdle = std::chrono::seconds(10);

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (due_.empty()) {
        if (wake_.wait_for(lock, kIdle) == std::cv_status::timeout && due_.empty()) break;
        continue;
      }
      const auto first = due_.begin();
      if (first->first > Clock::now()) {
        // A copy: while this thread waits, another may take the entry and free it.
        const Clock::time_point when = first->first;
        wake_.wait_until(lock, when);
        continue;
      }
      auto watch = std::move(first->second);
      due_.erase(first);
      ++busy_;
      lock.unlock();
      const bool again = watch->step();
      if (!again) watch.reset();  // lets the session go without holding the lock
      lock.lock();
      --busy_;
      if (again) due_.emplace(Clock::now() + kPeriod, std::move(watch));
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<Clock::time_point, std::shared_ptr<Watch>> due_;
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
};

}  // namespace

Options options(const requests::Watch& request) {
  Options out;
  out.excludes = request.excludes;
  out.include_content = request.include_content;
  return out;
}

Snapshot snapshot(const fs::path& root, const std::vector<std::string>& excludes) {
  Snapshot out;
  common::Fd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return out;
  std::vector<Level> levels;
  {
    Level first;
    first.fd.reset(::openat(top.get(), ".", kFolderFlags));
    if (!first.fd || !identify(first)) return out;
    scan(first, excludes, out);
    levels.push_back(std::move(first));
  }
  while (!levels.empty()) {
    Level& current = levels.back();
    if (current.folders.empty()) {
      levels.pop_back();
      if (!levels.empty() && !levels.back().fd && !reopen(top.get(), levels.back())) {
        levels.back().folders.clear();  // moved away meanwhile: the rest of it is not seen
      }
      continue;
    }
    const std::string name = std::move(current.folders.back());
    current.folders.pop_back();
    Level next;
    next.fd.reset(::openat(current.fd.get(), name.c_str(), kFolderFlags));
    if (!next.fd || !identify(next)) continue;
    next.rel = current.rel.empty() ? name : current.rel + "/" + name;
    next.depth = current.depth + 1;
    scan(next, excludes, out);
    levels.push_back(std::move(next));
    if (levels.size() > beneath::kKeptLevels + 1) levels[levels.size() - beneath::kKeptLevels - 2].fd.reset();
  }
  return out;
}

json::array changes(const fs::path& root, const Snapshot& before, const Snapshot& after, const Options& options) {
  std::vector<Change> found;
  const auto path_of = [](const std::string& rel) {
    std::string path(kWorkspacePrefix);
    path += common::utf8::lossy(rel);
    return path;
  };
  for (const auto& [rel, print] : after) {
    const auto earlier = before.find(rel);
    if (earlier != before.end() && earlier->second == print) continue;
    const Kind kind = print.is_dir ? Kind::kAddDir : earlier != before.end() ? Kind::kChange : Kind::kAddFile;
    found.push_back(Change{&rel, kind, print.size, path_of(rel)});
  }
  for (const auto& [rel, print] : before) {
    if (after.contains(rel)) continue;
    found.push_back(Change{&rel, print.is_dir ? Kind::kRemoveDir : Kind::kRemoveFile, 0, path_of(rel)});
  }
  std::sort(found.begin(), found.end(), [](const Change& a, const Change& b) {
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    if (a.removal() != b.removal()) return b.removal();
    return a.path < b.path;
  });

  common::Fd top;
  std::uint64_t left = options.content_budget;
  json::array out;
  out.reserve(found.size());
  for (auto& change : found) {
    json::object item;
    item["type"] = kind_name(change.kind);
    item["path"] = std::move(change.path);
    item["mtime"] = 0;
    item["ino"] = 0;
    if (change.kind == Kind::kAddDir) item["buffer"] = nullptr;
    if (change.kind == Kind::kAddFile || change.kind == Kind::kChange) {
      std::optional<std::string> bytes;
      const std::uint64_t limit = std::min(options.max_content_bytes, left);
      if (options.include_content && change.size <= limit) {
        if (!top) top.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (top) bytes = read_content(top.get(), *change.rel, limit);
      }
      if (bytes) {
        left -= bytes->size();
        item["buffer"] = common::json::byte_array(*bytes);
      } else {
        item["buffer"] = nullptr;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

Poller::Poller(fs::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)), previous_(snapshot(root_, options_.excludes)) {}

json::array Poller::poll() {
  Snapshot next = snapshot(root_, options_.excludes);
  json::array found = changes(root_, previous_, next, options_);
  previous_ = std::move(next);
  return found;
}

common::Result<json::value> watch(const std::shared_ptr<sessions::Session>& session, const std::string& caller,
                                  const requests::Watch& request) {
  const std::uint64_t generation = session->watch_generation.fetch_add(1) + 1;
  {
    auto watchers = session->watchers.lock();
    if (!watchers) return common::fail(watchers.error());
    (**watchers)[caller] = generation;
  }
  auto added = Pollers::shared().add(
      std::make_shared<Watch>(Watch{session, caller, generation, Poller(session->root, options(request))}));
  if (!added) {
    // The watch never ran: it is not the client's current watch any more.
    if (auto watchers = session->watchers.lock()) {
      const auto found = (*watchers)->find(caller);
      if (found != (*watchers)->end() && found->second == generation) (*watchers)->erase(found);
    }
    return common::fail(added.error());
  }
  return json::value(true);
}

}  // namespace node_runtime::watcher
