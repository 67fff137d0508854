// How the write journal knows a folder: by its device and inode. A path is only where the folder
// was; it is used to find the folder again, and what it opens counts only when its device and
// inode are the recorded ones. Any thread may call these.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace paths::write_journal {

// A file or folder by its device and inode.
using FileId = std::pair<dev_t, ino_t>;

struct FileIdHash {
  std::size_t operator()(const FileId& id) const noexcept {
    return std::hash<unsigned long long>()(static_cast<unsigned long long>(id.first) * 1000003ULL ^
                                           static_cast<unsigned long long>(id.second));
  }
};

inline FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
inline bool same(const struct stat& st, dev_t dev, ino_t ino) {
  return st.st_dev == dev && st.st_ino == ino;
}

// The absolute path of the open folder `dir`: what the kernel names through /proc; for a path
// longer than the kernel names there (PATH_MAX), the nearest ancestor it names, followed by the
// name of each folder below it, read from its parent's listing (so only the levels beyond
// PATH_MAX need to be listable). Fails with a text that says why when a level's name cannot be
// read.
common::Result<std::string> path_of(int dir);

// Opens the folder at the absolute `path` (not followed when its last component is a link),
// also one longer than the system takes in one call: in pieces shorter than PATH_MAX, each opened
// from the folder before it. errno tells why it failed.
common::Fd open_path_folder(const std::string& path);

// The most folders one walk of walk_folders() visits, and how deep it goes.
inline constexpr std::size_t kWalkLimit = 100000;
inline constexpr std::size_t kWalkDepth = 64;

// Visits the folders beneath the open folder `root` (not `root` itself), depth first, on
// `root`'s device only, never following a link: `visit` gets each one open and its status, and
// answers whether to go on. Visits at most kWalkLimit folders, at most kWalkDepth levels deep;
// folders it may not open are skipped. Holds at most one descriptor per level.
void walk_folders(int root, const std::function<bool(int folder, const struct stat& st)>& visit);

}  // namespace paths::write_journal
