// The polling file watcher of the runtime action "watch".
//
// A watch belongs to one client (runtime session id) of a session. Every 600 ms it compares a
// snapshot of the project tree with the previous one and sends the differences to that client
// alone as one "files" event: {"type": "files", "events": [change...]}, a
// change being {"type": "add_file" | "change" | "add_dir" | "remove_file" | "remove_dir",
// "path": "/workspace/<relative path>", "buffer" (not for removals): the file's bytes as a
// list of numbers or null, "mtime": 0, "ino": 0}. A newer "watch" of the same client, its
// "unwatch", its detach and the end of the session end it at its next check.
//
// The watches of all sessions share at most kPollers threads, started when watches come and
// ended when none is left: however many watches clients ask for, they add no thread. Each
// watch is polled 600 ms after its previous poll ended, by one thread at a time.
//
// The snapshot never follows a symbolic link: links are neither listed nor entered, and
// excluded names (at any depth), ".desktop-runtime-approved", ".quorvane-initialized" and
// ".DS_Store" are skipped with everything below them. Content is opened beneath the root one
// component at a time with O_NOFOLLOW and without blocking, and only regular files are read,
// so a link, FIFO or device put in a file's place after the scan yields "buffer" null. The
// content of one poll is bounded: a file gets its bytes only while they fit in what is left
// of kContentBudget, otherwise null (a build writing many large files costs at most that much
// per event).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/requests.hpp"

namespace node_runtime::sessions {
class Session;
}

namespace node_runtime::watcher {

inline constexpr std::chrono::milliseconds kPeriod{600};
// The threads that poll every watch of every session, at most.
inline constexpr std::size_t kPollers = 2;
// The largest file whose content a change carries.
inline constexpr std::uint64_t kMaxContentBytes = 33554432;
// The file bytes one poll sends at most, all changes together.
inline constexpr std::uint64_t kContentBudget = 33554432;
inline constexpr std::array<std::string_view, 3> kSkippedNames = {".desktop-runtime-approved",
                                                                  ".quorvane-initialized", ".DS_Store"};

// What is compared for each path. `modified` is (seconds, nanoseconds).
struct Fingerprint {
  std::optional<std::pair<std::int64_t, std::int64_t>> modified;
  std::uint64_t size = 0;
  bool is_dir = false;
  bool operator==(const Fingerprint&) const = default;
};

// Relative path below the root, as the file system spells it ("src/a.ts") -> fingerprint.
using Snapshot = std::unordered_map<std::string, Fingerprint>;

struct Options {
  std::vector<std::string> excludes{"node_modules", ".git"};
  bool include_content = true;
  std::uint64_t content_budget = kContentBudget;
  // The largest file whose content a change carries (kMaxContentBytes but in tests).
  std::uint64_t max_content_bytes = kMaxContentBytes;
};

// The options of a "watch" request (read by requests::watch()).
Options options(const requests::Watch& request);

// Every file and folder below `root` that the rules above keep. Folders that cannot be
// listed and entries that cannot be inspected are left out; so are entries deeper than 512
// components or whose "/workspace/" path would reach PATH_MAX bytes (the runtime refuses such
// paths). Holds a handful of descriptors whatever the depth.
Snapshot snapshot(const std::filesystem::path& root, const std::vector<std::string>& excludes);

// The changes from `before` to `after`: additions and changes (a folder whose fingerprint
// changed is "add_dir"; a file is "change" when its path was there before, as anything, else
// "add_file"), then removals; sorted by the byte length of "path", shortest first, then
// additions before removals, then by path. Content is read now, in that order, within the
// budget.
boost::json::array changes(const std::filesystem::path& root, const Snapshot& before, const Snapshot& after,
                           const Options& options);

// One watch's view of the tree: the first snapshot is taken on construction; each poll takes
// a new one and answers the changes since the previous.
class Poller {
 public:
  Poller(std::filesystem::path root, Options options);
  boost::json::array poll();

 private:
  std::filesystem::path root_;
  Options options_;
  Snapshot previous_;
};

// The runtime action "watch" for the client `caller` (its runtime session id): takes the first
// snapshot, makes this the client's current watch (ending an earlier one) and hands it to the
// pollers. Errors: the poisoned-lock text of the session's watch table, and "无法启动后台线程：
// <system error>" when no poller runs and none can be started (the client then has no
// current watch).
common::Result<boost::json::value> watch(const std::shared_ptr<sessions::Session>& session,
                                         const std::string& caller, const requests::Watch& request);

}  // namespace node_runtime::watcher
