// Resolving agent paths beneath a session root at the moment of use.
//
// A path is walked one component at a time from an open descriptor of the root with
// O_NOFOLLOW, so no component is looked up twice: a symbolic link met on the way is read and
// followed by this code only while it stays beneath the root (an absolute link must point
// into the root's canonical path, ".." never climbs above the root), and a link swapped in
// after a check makes the next open fail instead of leading elsewhere. Operations then act
// on the final entry through its parent's descriptor (openat, mkdirat, unlinkat, renameat).
//
// A walk holds only a few descriptors whatever its depth: the names of every folder from the
// root down are kept, the descriptors of the nearest kKeptLevels only. A ".." (from a link's
// target) that climbs past them re-opens its folder by walking the names down from the root
// again, with the same O_NOFOLLOW opens, so it still never leaves the root. Recursive removal is
// paths::tree::remove_beneath, from the final entry's parent descriptor.
#pragma once

#include <cstddef>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace node_runtime::beneath {

// The deepest a walk goes: a path of more components, or a walk that would descend below
// this many folders (through links), fails with "路径层级过深".
inline constexpr std::size_t kMaxDepth = 512;
// Descriptors of the folders just above the current one that a walk or removal keeps open.
inline constexpr std::size_t kKeptLevels = 8;

using common::Fd;

// An open session root and its canonical path.
struct Root {
  Fd fd;
  std::filesystem::path path;
};

// Opens `root` (a canonical folder) as the start of walks. A root that is gone fails with
// "项目路径无效".
common::Result<Root> open_root(const std::filesystem::path& root);

// Where a walk ended: the final entry `name` inside the folder `dir`. An empty `name` means
// the folder `dir` itself is the target (the root, or a link that named a folder).
struct Entry {
  Fd dir;
  std::string name;
  // The entry does not exist (it may be created in `dir`).
  bool missing = false;
};

struct WalkOptions {
  // Follow a symbolic link in the final component (beneath the root only).
  bool follow_final = true;
  // Create missing intermediate folders (mode 0777 before umask).
  bool create_parents = false;
  // Stop without error at a missing or non-folder intermediate component and report the
  // entry as missing (used for checks; no operation follows).
  bool lenient = false;
};

// Walks the normal `components` (no ".", ".." or root; the caller has checked them) from the
// root. Errors: "路径包含空字符" for a component holding a NUL byte; "路径层级过深" for more
// than kMaxDepth components or a walk that would go deeper through links; "路径超出项目目录"
// for a link leading outside the root; the system's text for a missing intermediate folder, a
// component that is not a folder, too many links (ELOOP) and every other failure.
common::Result<Entry> walk(const Root& root, const std::vector<std::string>& components,
                           const WalkOptions& options = {});

// Walks an absolute canonical path from "/" without following any link: every existing
// component must be a real folder and the final one must not be a link. Missing folders are
// created when `create_parents`. A link anywhere fails with ELOOP's or ENOTDIR's text.
common::Result<Entry> walk_exact(const std::filesystem::path& path, bool create_parents);

// Opens the entry with `flags` | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, then requires
// a regular file: a folder fails with EISDIR's text, any other kind with "目标不是普通文件".
// O_NONBLOCK is cleared again once the file is known to be regular, so opening a FIFO, socket
// or device never blocks. O_TRUNC is refused (EINVAL's text): a whole file is rewritten with
// replace_file(), never cut first.
common::Result<Fd> open_file(const Entry& entry, int flags, unsigned mode = 0666);

// Why open_entry() failed: a folder, an entry of another kind than a regular file, or a call
// that failed with the system error `code`. `text` is open_file()'s text of the same failure.
struct OpenFailure {
  enum class Kind { folder, not_regular, system };
  Kind kind = Kind::system;
  int code = 0;
  std::string text;
};

// open_file(), for a caller that decides on the failure's kind.
std::expected<Fd, OpenFailure> open_entry(const Entry& entry, int flags, unsigned mode = 0666);

// Makes `bytes` the whole content of the entry's file, through a temporary file beside it in
// the same folder (paths::files::replace_file): the old content stays whole whatever happens
// during the write (a full disk, a crash), and a new file appears only complete. The file the
// entry names is replaced; a symbolic link that led to it stays a link. The replaced file keeps
// its permission bits, owner and group; a new one gets 0666 less the umask. A file with other
// hard links, one whose owner this process cannot give a new file, or one in a folder where it
// may not create the temporary is written in place after its new size has been reserved. An
// existing entry must be a regular file this process may write (open_file()'s errors).
common::Status replace_file(const Entry& entry, std::string_view bytes);

// Opens the entry as a folder for reading its entries.
common::Result<Fd> open_folder(const Entry& entry);

// Removes the entry: a folder with everything in it, any other kind by unlinking it, through
// paths::tree::remove_beneath (no link followed, one file system; its failure texts, among
// them "删除期间文件夹被移动，已停止删除"). It is not an error if the entry is gone.
common::Status remove_entry(const Entry& entry);

// Reads the whole file; writes every byte. A file larger than `limit` bytes (by its size before
// the read, or by what the read found when it grew meanwhile) fails with `over_limit`; the text
// is allocated once from the size.
using common::read_all;
using common::write_all;

}  // namespace node_runtime::beneath
