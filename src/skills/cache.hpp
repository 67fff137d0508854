// The skill cache: what lies in the skills directory and how it is found, named, read back and
// deleted.
//
//   <skills>/<cache folder>/   one installed skill: "zip_fid", "skill_id", "directory_name"
//                              (bare UTF-8 text, no line end), "entry.json" (the SKILL.md's
//                              path inside "package" as a JSON string) and "package"
//   <skills>/.transfers/<sha256 of the connection id>/<transfer uuid>/   one upload
//   <skills>/<sha256 of a zip_fid>/   a folder of the older layout, moved by a probe
//   <skills>/.quorvane-old-<cache folder>/   the version a new one is replacing, for the moment
//                              of the swap (replace_folder); settle_replaced() at start
//
// A folder belongs to a skill by its "skill_id" marker alone. Links are never followed into:
// a candidate cache folder, a listed directory or a legacy folder that is a symbolic link is
// refused ("技能缓存目录不能是链接"), and listings keep only real subfolders.
//
// The calls run inside skill jobs, which hold the extraction slot (extraction.hpp), so no two
// run at once; they block (file system) and belong on the blocking pool. I/O errors read
// "<system message> (os error N)".
#pragma once

#include <boost/json/object.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace skills {

inline constexpr std::string_view kTransfersFolder = ".transfers";
// Prefix of the name a replaced cache folder is renamed to while its successor moves in. A
// cache folder's name never begins with ".", and this prefix with the longest cache name fits
// a file name (255 bytes).
inline constexpr std::string_view kReplacedPrefix = ".quorvane-old-";
inline constexpr std::string_view kBadDirectoryName = "技能目录名称无效";
inline constexpr std::string_view kBadSkillId = "技能编号无效";
inline constexpr std::string_view kLinkedCache = "技能缓存目录不能是链接";
inline constexpr std::string_view kBadEntryPath = "技能执行缓存路径无效";
inline constexpr std::string_view kBadEntryFolder = "技能执行目录无效";
inline constexpr std::string_view kEmptySkill = "SKILL.md 不能为空";
inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kIdPartChars = 40;

// The cache folder of a skill in `skills_dir`: with N the requested name and ID the skill id
// reduced to ASCII letters, digits, "_" and "-" (first 40), the first of N, N-ID, N-ID-2,
// N-ID-3, … that does not exist (a dangling link counts as free) or whose "skill_id" marker is
// this skill's. Fails with "技能目录名称无效" for a name that is empty, over 240 bytes, begins
// with ".", ends with " " or ".", or holds a control character or one of < > : " / \ | ? *;
// "技能编号无效" when ID is empty; "技能缓存目录不能是链接" for a link at a candidate.
common::Result<std::filesystem::path> named_directory(const std::filesystem::path& skills_dir,
                                                      std::string_view name,
                                                      std::string_view skill_id);

// <skills_dir>/.transfers/<lower-case hexadecimal SHA-256 of `owner`>.
std::filesystem::path owner_directory(const std::filesystem::path& skills_dir,
                                      std::string_view owner);

// A skill ready in its cache folder.
struct ReadySkill {
  // The SKILL.md's path inside the archive, as "entry.json" records it.
  std::string archive_entry;
  // The canonical paths of the SKILL.md's folder and of the SKILL.md.
  std::string directory;
  std::string entry;
  // The SKILL.md's full text, when it was asked for.
  std::optional<std::string> instructions;

  // {"archive_entry", "directory", "entry", "instructions"?, "ready": true}.
  boost::json::object to_json() const;
};

// The skill in cache folder `folder`, with `instructions` the SKILL.md's text. Fails with the
// I/O or JSON text of reading "entry.json" or resolving the paths, "技能执行缓存路径无效" when
// the SKILL.md is not a regular file inside "package", "技能执行目录无效" when it has no
// parent, "SKILL.md 不能为空" for a blank SKILL.md.
common::Result<ReadySkill> ready(const std::filesystem::path& folder, bool instructions);

// The real subfolders of `dir` (links and files skipped), as `dir`'s canonical path joined
// with each name, in listing order. A missing `dir` lists as empty; a `dir` that is a link
// fails with "技能缓存目录不能是链接".
common::Result<std::vector<std::filesystem::path>> cache_directories(
    const std::filesystem::path& dir);

// Deletes every listed subfolder of `dir` whose "skill_id" marker (a regular file of at most
// 128 bytes, not a link) holds exactly `skill_id`; returns how many. The first error ends the
// work; what was deleted before stays deleted.
common::Result<std::size_t> remove_matching_directories(const std::filesystem::path& dir,
                                                        std::string_view skill_id);

// Every copy of a skill: the matching cache folders and the matching transfer folders of every
// connection. "技能编号无效" unless `skill_id` is 1 to 128 bytes.
common::Result<std::size_t> remove_cache(const std::filesystem::path& skills_dir,
                                         std::string_view skill_id);

// Moves the older layout's folder of `zip_fid` to `cache` when `cache` does not exist and that
// folder does: writes `skill_id` into its marker, then renames it. Nothing happens otherwise.
common::Status move_legacy(const std::filesystem::path& skills_dir,
                           const std::filesystem::path& cache, std::string_view zip_fid,
                           std::string_view skill_id);

// Puts the folder `incoming` (on the same file system) in the place of the existing cache folder
// `cache`, so that a kill at any moment leaves one of the two whole under the cache name or
// in reach of settle_replaced(): `cache` is renamed aside to kReplacedPrefix + its name (a
// stale folder of that name, left by a run that could not remove it, is removed first), then
// `incoming` is renamed to `cache`, then the aside folder is removed (its failure is ignored:
// the next start removes it). When `incoming` cannot take the place, the aside folder is renamed
// back and the failure of the rename is answered. Other failures answer the system's text with
// `cache` as it was. Removals go through paths::tree::remove_beneath.
common::Status replace_folder(const std::filesystem::path& cache,
                              const std::filesystem::path& incoming);

// What replace_folder() calls killed midway left in `skills_dir`: for every real folder whose
// name is kReplacedPrefix and a cache name, renames it back when that cache name is free (the
// kill came between the two renames), and removes it otherwise (its successor is in place).
// Answers how many folders were renamed back or removed. Errors are ignored. Call at start-up,
// before any skill job runs.
std::size_t settle_replaced(const std::filesystem::path& skills_dir);

// Reads a small file of the cache as bytes (the markers). Fails with the I/O text.
common::Result<std::string> read_marker(const std::filesystem::path& file);

// Makes `text` the content of `file` (paths::files::replace_file: the old marker stays whole
// until the new one is complete; a new file gets 0666 before the mask). Fails with the I/O text.
common::Status write_marker(const std::filesystem::path& file, std::string_view text);

// The path as text for the page (invalid UTF-8 replaced).
std::string display(const std::filesystem::path& path);

}  // namespace skills
