// Copying the project folders of one projects root into another.
//
// A migration copies, it never moves: the old root, its project folders and its index are
// only read. Everything is first copied into a staging folder inside the new root
// (".quorvane-migration-<nanoseconds since the epoch>", created as a new folder, removed at
// the end whatever happens), every file is checked against its source by size and SHA-256,
// everything copied is flushed to stable storage, and only then are the copies renamed into
// the new root, one name at a time, never over an existing entry. "projects.json" is written
// last. A failure takes back the names already published, so the new root ends as it was
// (apart from entries other programs made meanwhile) and "projects.json" is unchanged.
//
// A migration that dies with the process (killed, power lost) cannot clean up itself. So
// migrate() keeps a journal, kJournalName beside the config file: before it creates the
// staging folder it records the new root (canonical, with its device and inode) and the
// staging folder's name, and before it publishes an entry it adds that entry's name with the
// device and inode it has (a rename keeps them); the journal goes when the run has cleaned up.
// The next start (sweep_leftovers(), and migrate() itself before it copies) opens the recorded
// root again without following any link and acts only when it is still that folder: it moves
// the entries still there with their recorded device and inode back into the staging folder,
// unless the config file names that root (it was written: they are the projects in use), and
// removes the staging folder, only ever taken directly inside that root. A config file that
// cannot be read keeps those entries and the journal for a later start. A journal of another
// form (an older one that records only a staging path) or whose root cannot be proven proves
// nothing and removes nothing. Staging folders directly inside the current root, and inside
// the new root when a migration starts, go too. Every removal is paths::tree::remove_beneath
// from the root's descriptor: no link followed, one file system.
//
// Every call blocks on the file system; run them on the blocking pool, with the runtime's
// lifecycle lock held (no project folder may be created or named meanwhile); sweep_leftovers()
// needs no lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/result.hpp"

namespace project_paths {

inline constexpr std::string_view kStagingPrefix = ".quorvane-migration-";
inline constexpr std::string_view kJournalName = "projects-migration.json";
inline constexpr std::string_view kNewInsideOld = "新项目目录不能位于旧项目目录内部";
inline constexpr std::string_view kBothIndexes = "目标目录已有项目索引，已停止以避免覆盖";
inline constexpr std::string_view kOddProjectEntry = "项目根目录含有异常项目路径";
inline constexpr std::string_view kNotUtf8Root = "项目目录路径不是有效的 UTF-8 文本，无法记录";
// The texts below are followed by the source path (invalid UTF-8 replaced by U+FFFD).
inline constexpr std::string_view kCopyMismatch = "项目文件复制校验失败：";
inline constexpr std::string_view kAbsoluteLink = "项目含有绝对符号链接，请改成相对链接后迁移：";
inline constexpr std::string_view kLinkOutside = "项目含有指向目录外的链接，无法安全迁移：";
inline constexpr std::string_view kSpecialFile = "项目包含不支持迁移的特殊文件：";

// "目标目录已有项目 <name>，已停止以避免覆盖".
std::string name_taken(std::string_view name);

// The SHA-256 digest of the bytes of `file`, read in blocks of 65,536 bytes. Fails with the
// system's text when the file cannot be opened or read.
common::Result<common::Sha256Digest> hash(const std::filesystem::path& file);

// Copies the tree at `source` (not following links) to `destination`, which must not exist;
// its parent must. Folders are created one by one and get their source's permission bits
// once filled; regular files are created new (never opened over an existing entry), copied
// and checked by size and digest (kCopyMismatch), then get their source's permission bits.
// A symbolic link whose final target lies inside `boundary` is recreated with its own
// relative text (an absolute text fails with kAbsoluteLink); a target outside fails with
// kLinkOutside, a dangling link with the resolution's text. Named pipes, sockets and devices
// fail with kSpecialFile. Times, owners and extended attributes are not copied. The first
// failure ends the copy and leaves what was made so far; the caller removes it. Data is not
// flushed here (migrate() flushes everything once, before it publishes).
common::Status copy_tree(const std::filesystem::path& boundary, const std::filesystem::path& source,
                         const std::filesystem::path& destination);

// Test seams of migrate().
struct MigrationHooks {
  // Called just before a copied name is recorded in the journal and renamed into the new root.
  std::function<void(const std::string& name)> before_publish;
  // Called once everything is published, just before "projects.json" is written.
  std::function<void()> before_config;
  // Called once "projects.json" names the new root, before the staging folder is removed.
  std::function<void()> after_config;
};

// Makes `new_root` the projects root: copies the project entries of `old_root` into it and
// then writes {"default": is_default, "directory": <canonical new root>} to `config_file`.
//
// The old root counts as none when it is not given or does not exist. The same root (after
// canonicalisation) only rewrites the file, without a staging folder. A new root inside the
// old one fails with kNewInsideOld; an old root inside the new one is fine. Copied, in this
// order: the old root's index ".quorvane-projects.json" (kBothIndexes when the new root has
// one too), then, in listing order, every entry of the old root named by 64 hexadecimal
// digits or by a value of the old index; other entries are left alone. A project entry that
// is not a folder fails with kOddProjectEntry, one whose name is taken in the new root with
// name_taken(). An invalid old index fails with its error; a canonical new root that is not
// valid UTF-8 (it could not be recorded) with kNotUtf8Root. Other failures answer the
// system's text. The old root is never modified.
common::Status migrate(const std::optional<std::filesystem::path>& old_root,
                       const std::filesystem::path& new_root,
                       const std::filesystem::path& config_file, bool is_default,
                       const MigrationHooks& hooks = {});

// Whether `name` is a staging folder's name: kStagingPrefix and 1 to 20 decimal digits.
bool is_staging_name(std::string_view name);

// Removes what killed migrations left behind: what the journal beside `config_file` records
// (its published entries taken back unless `config_file` names its root, its staging folder,
// then the journal; see above), and every staging folder (a real folder, never a link)
// directly inside `current_root` when one is given. A migration running in this process, its
// journal and its staging folder are left alone. Answers how many staging folders were
// removed; failures are ignored (what stays is tried again at the next start). May take long
// (hundreds of megabytes): run it on the blocking pool. Needs no lock.
std::size_t sweep_leftovers(const std::filesystem::path& config_file,
                            const std::optional<std::filesystem::path>& current_root);

}  // namespace project_paths
