// Removing a folder tree through descriptors.
//
// A tree is removed from an open parent folder down, one level at a time, with openat,
// fstatat and unlinkat on the descriptors of the folders being emptied: no path string is
// looked up again, no symbolic link is followed (a link is removed as a link), and a folder
// is only entered when it lies on the same file system as the folder the removal started in.
// An entry swapped for something else meanwhile (a folder for a link, a file for a folder) is
// looked at again and removed as what it now is; a folder moved away while it is emptied is
// emptied where it went (its contents were part of the tree), and never leads the removal out
// of it. Any depth is removed with at most kKeptLevels + 2 descriptors and without recursion.
//
// Blocking (file system); any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace paths::tree {

// Descriptors of the folders just above the one being emptied that a removal keeps open.
inline constexpr std::size_t kKeptLevels = 8;

inline constexpr std::string_view kMovedWhileRemoving = "删除期间文件夹被移动，已停止删除";
inline constexpr std::string_view kOtherFileSystem = "文件夹内有其他文件系统的挂载点，已停止删除";

struct RemoveOptions {
  // Gives every folder owner read, write and search rights before emptying it: for trees the
  // caller copied itself, read-only folders included.
  bool make_writable = false;
};

// Removes the entry `name` of the open folder `dir`: a folder with everything in it, any other
// kind (a symbolic link included) by unlinking it. It is not an error if `name` does not exist.
// Fails with the system's text (the first failure stops the removal; what was removed stays
// removed), with kOtherFileSystem when a folder of the tree (`name` itself included) lies on
// another file system than `dir` (nothing of it is entered), and with kMovedWhileRemoving when
// a folder above the one just emptied, whose descriptor had been closed, is no longer its
// parent. `name` must be one plain component.
common::Status remove_beneath(int dir, const std::string& name, const RemoveOptions& options = {});

// Opens the absolute path `path` as a folder (O_PATH: usable as the folder of *at calls and by
// fstat) one component at a time from "/", following no link on the way: a link anywhere fails
// with ELOOP's or ENOTDIR's text, a missing component with ENOENT's, "." and ".." components
// with EINVAL's. On failure `*error` (when given) is set to the errno the text stands for.
common::Result<common::Fd> open_exact(const std::filesystem::path& path, int* error = nullptr);

// The names in the open folder `folder`, "." and ".." left out, in the order the file system
// lists them, read from the start through a duplicate; `folder` stays open. Fails with the
// system's text.
common::Result<std::vector<std::string>> list_names(int folder);

// Renames `from` in the open folder `from_dir` (AT_FDCWD: a path) to `to` in `to_dir` only if
// `to` is free: an existing entry there, of any kind, fails with the system's file-exists text
// (os error 17) and both stay as they were. Where the file system cannot rename without
// replacing, the free name is checked first (a name taken in between is then replaced).
common::Status rename_free(int from_dir, const std::string& from, int to_dir,
                           const std::string& to);

}  // namespace paths::tree
