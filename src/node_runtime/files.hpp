// The file actions of a runtime session: read, read_external, read_text, readdir, write,
// write_text, edit, mkdir, remove, rename and initialized.
//
// Every action runs under the session's file lock (the dispatcher takes it) and takes its
// request as read by node_runtime/requests.hpp. Every path ("path", "destination",
// "approvedPath") passes bounded_path() (paths.hpp) before
// anything else: NUL bytes, too many components and too many bytes are refused. Paths are
// resolved beneath the session root at the moment of use (see beneath.hpp), so a link
// swapped in after a check never leads outside the root, and only regular files are read
// or written as files: a FIFO, socket or device is refused without blocking. "write_text"
// and "edit" may reach an approved file outside the root; they take the runtime's write
// lock for their final phase and check the client's directory-access scope before writing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "paths/directory_access.hpp"
#include "node_runtime/action_traits.hpp"
#include "node_runtime/requests.hpp"
#include "node_runtime/sessions/runtime_state.hpp"

namespace node_runtime::files {

inline constexpr std::string_view kMarker = ".quorvane-initialized";
inline constexpr std::size_t kMaxEditBytes = 4000000;
inline constexpr std::string_view kInvalidEdit = "Invalid edit parameters";
inline constexpr std::string_view kTooLarge = "File too large for text editing";
inline constexpr std::string_view kNotExactlyOne =
    "Expected exactly one matching text; read the file again before editing";
inline constexpr std::string_view kChangedWhileWaiting =
    "File changed while waiting for permission; read the file again before editing";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// "read" and "read_external" refuse larger files, before reading a byte: the page cannot hold
// the byte list of more (several characters per byte), and the answer alone would cost the
// process several times the file's size.
inline constexpr std::uint64_t kMaxReadBytes = kMaxAnswerBytes;
inline constexpr std::string_view kReadTooLarge = "文件超过 256 MiB，无法读取";

// What the text-changing actions need besides the root.
struct Context {
  std::filesystem::path root;
  sessions::RuntimeState& runtime;
  paths::directory_access::DirectoryAccessState& access;
  // The caller's runtime session id: its directory-access scope is checked before writing.
  std::string caller;
};

// "read" and "read_external" answer the file's byte list as written JSON text: a tree of one
// value per byte would cost many times the file's size. A file over kMaxReadBytes is refused
// with kReadTooLarge, from its size, before anything is read.
common::Result<common::json::Written> read(const std::filesystem::path& root, const requests::Path& request);
common::Result<common::json::Written> read_external(const requests::Path& request);
common::Result<boost::json::value> read_text(const std::filesystem::path& root, const requests::ReadText& request);
common::Result<boost::json::value> readdir(const std::filesystem::path& root, const requests::Path& request);
// The byte list's error, if any, is answered after the path's checks.
common::Result<boost::json::value> write(const std::filesystem::path& root, const requests::Write& request);
common::Result<boost::json::value> write_text(const Context& context, const requests::WriteText& request);
// A missing old or new text ("缺少参数 oldText" / "newText") is answered after the change
// target is checked.
common::Result<boost::json::value> edit(const Context& context, const requests::Edit& request);
common::Result<boost::json::value> mkdir(const std::filesystem::path& root, const requests::Path& request);
common::Result<boost::json::value> remove(const std::filesystem::path& root, const requests::Path& request);
common::Result<boost::json::value> rename(const std::filesystem::path& root, const requests::Rename& request);

// Creates or truncates the marker file in the root and flushes it to the disk. The caller
// then marks the session initialised.
common::Status write_marker(const std::filesystem::path& root);

// The lines of `text` (numbered from `first`, 1-based) in the "read_text" form.
std::string number_lines(const std::vector<std::string>& lines, std::size_t first);

}  // namespace node_runtime::files
