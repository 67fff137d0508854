// Unpacking gzip-compressed tar archives from untrusted sources (runtime downloads, tool
// packages) into a folder of the host's choosing.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace sys::tar {

// What becomes of entries that are neither folders, regular files nor links (devices, FIFOs,
// sockets).
enum class SpecialEntries {
  skip,
  // Fails the unpacking with "安装包包含不支持的条目：<entry>".
  refuse,
};

// Unpacks the gzip-compressed tar archive `bytes` into the existing folder `target`.
//
// Written: directories, regular files (permission bits without the set-user-id, set-group-id
// and sticky bits; modification times), symbolic links whose target is relative and stays
// inside `target`, and hard links to entries inside `target` (a hard link's own data is
// ignored). Skipped: a folder entry naming `target` itself ("./"), and every other entry type
// (devices, FIFOs, sockets) unless `special` refuses them. Existing files are replaced, never written through: no existing
// link, inside `target` or on the way to an entry, is followed. Nothing is written outside
// `target`. `target` itself may be reached through links.
//
// Fails, keeping what was unpacked so far, with "安装包包含目标目录之外的路径：<entry>" for an
// entry whose path is absolute or climbs out of `target`, "安装包包含指向目标目录之外的链接：
// <entry>" for a link that would lead out of it, "安装包解压失败" when no reader can be made,
// and the archive reader's or writer's text otherwise (a truncated or corrupt archive). The
// caller removes what a failed unpacking left. Blocks: call it from a thread that may block.
common::Status unpack_gz(std::string_view bytes, const std::filesystem::path& target,
                         SpecialEntries special = SpecialEntries::skip);

}  // namespace sys::tar
