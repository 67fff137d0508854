/*
 * Carries out the file actions of a session. A path under the root goes through open_scoped() and
 * a beneath walk to an entry, a folder descriptor plus a last name, and the action then works on
 * that entry instead of the path text. write_text() and edit() resolve an approved target instead,
 * take the write lock, and resolve the target again before writing, so nothing checked before the
 * wait is relied on after it. Failures travel back as Result errors.
 */
#include "node_runtime/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/utf8.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/paths.hpp"

namespace node_runtime::files {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::size_t kDefaultLines = 200;
constexpr std::size_t kMaxLines = 500;
// The most one read() call fetches in read_text(); a longer line is joined across calls.
constexpr std::size_t kLineBuffer = 8192;

bool valid_utf8(std::string_view text) {
  return common::utf8::valid(text);
}

std::string lossy(std::string_view bytes) {
  return common::utf8::lossy(bytes);
}

// The existing entry that `path` names. The scope check's own walk already reached it when it
// exists; only a path the check found missing is walked again, for the error of the first
// component that is not there or not a folder.
common::Result<beneath::Entry> existing(const fs::path& root, std::string_view path) {
  auto scoped = open_scoped(root, path);
  if (!scoped) return common::fail(scoped.error());
  if (!scoped->checked.missing) return std::move(scoped->checked);
  auto entry = beneath::walk(scoped->root, scoped->parts);
  if (!entry) return entry;
  // A walk can succeed although the last component is absent, so that case is turned into ENOENT
  // here.
  if (entry->missing) return common::fail(common::os_error(ENOENT));
  return entry;
}

common::Result<std::string> read_entry(const beneath::Entry& entry) {
  if (entry.missing) return common::fail(common::os_error(ENOENT));
  auto file = beneath::open_file(entry, O_RDONLY);
  if (!file) return common::fail(file.error());
  return beneath::read_all(file->get(), kMaxReadBytes, kReadTooLarge);
}

// The text of the real target of an approved change, with the size limit of "edit".
common::Result<std::string> read_target_text(const fs::path& target) {
  auto entry = beneath::walk_exact(target, false);
  if (!entry) return common::fail(entry.error());
  if (entry->missing) return common::fail(common::os_error(ENOENT));
  auto file = beneath::open_file(*entry, O_RDONLY);
  if (!file) return common::fail(file.error());
  struct stat st {};
  // The opened descriptor is measured, not the path, so the size belongs to the file that is read
  // next.
  if (::fstat(file->get(), &st) != 0) return common::fail(common::last_os_error());
  if (static_cast<std::uint64_t>(st.st_size) > kMaxEditBytes) return common::fail(std::string(kTooLarge));
  auto text = beneath::read_all(file->get());
  if (!text) return text;
  // The file may have grown since fstat(), so the limit is applied again to the bytes actually
  // read.
  if (text->size() > kMaxEditBytes) return common::fail(std::string(kTooLarge));
  if (!valid_utf8(*text)) return common::fail(std::string(kInvalidUtf8));
  return text;
}

// Both callers hold the runtime's write lock here.
common::Status write_target(const fs::path& target, std::string_view content, bool append) {
  auto entry = beneath::walk_exact(target, true);
  if (!entry) return common::fail(entry.error());
  if (!append) return beneath::replace_file(*entry, content);
  // O_APPEND puts each write at the end the file has at that moment, and O_CREAT makes appending
  // to a missing file create it.
  auto file = beneath::open_file(*entry, O_WRONLY | O_CREAT | O_APPEND);
  if (!file) return common::fail(file.error());
  return beneath::write_all(file->get(), content);
}

// Replaces matches from left to right without overlap and never searches inserted text again:
// "aaa" with "aa" changed to "b" gives "ba" and a count of 1. `from` must not be empty, since
// find() would then match at the same position forever.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to,
                        std::size_t* count) {
  std::string out;
  std::size_t n = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t found = text.find(from, at);
    if (found == std::string_view::npos) break;
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
    ++n;
  }
  out.append(text.substr(at));
  if (count != nullptr) *count = n;
  return out;
}

// Only the pair is changed; a lone "\r" stays as it is.
std::string to_lf(std::string_view text) { return replace_all(text, "\r\n", "\n", nullptr); }

}  // namespace

std::string number_lines(const std::vector<std::string>& lines, std::size_t first) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out.push_back('\n');
    const std::string number = std::to_string(first + i);
    if (number.size() < 4) out.append(4 - number.size(), ' ');
    out.append(number);
    out.append(" | ");
    out.append(lines[i]);
  }
  return out;
}

common::Result<common::json::Written> read(const fs::path& root, const requests::Path& request) {
  auto entry = existing(root, request.path);
  if (!entry) return common::fail(entry.error());
  auto bytes = read_entry(*entry);
  if (!bytes) return common::fail(bytes.error());
  return common::json::byte_list(*bytes);
}

common::Result<common::json::Written> read_external(const requests::Path& request) {
  static constexpr std::string_view kNotAFile = "文件不存在或不是普通文件";
  const std::string& path = request.path;
  // A relative path would be resolved against the process's working directory, which has nothing
  // to do with the request.
  if (!fs::path(path).is_absolute()) return common::fail("外部文件必须使用绝对路径");
  if (auto bounded = bounded_path(path); !bounded) return common::fail(bounded.error());
  std::error_code ec;
  // Resolves the links up front, so the walk gets a path without them. A link to nothing fails
  // here as "no such file" and gets the same answer as a missing file.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec == std::errc::no_such_file_or_directory) return common::fail(std::string(kNotAFile));
  if (ec) return common::fail(common::err(ec));
  auto entry = beneath::walk_exact(canonical, false);
  if (!entry || entry->missing) return common::fail(std::string(kNotAFile));
  auto file = beneath::open_entry(*entry, O_RDONLY);
  if (!file) {
    // Only a system failure keeps its own text; the other kinds all mean that the path does not
    // lead to a usable regular file.
    if (file.error().kind != beneath::OpenFailure::Kind::system) {
      return common::fail(std::string(kNotAFile));
    }
    return common::fail(std::move(file.error().text));
  }
  auto bytes = beneath::read_all(file->get(), kMaxReadBytes, kReadTooLarge);
  if (!bytes) return common::fail(bytes.error());
  return common::json::byte_list(*bytes);
}

// Streams the file and stops once enough lines are taken, so a large file costs only the part up
// to the last wanted line. An offset past the end gives an empty string, not an error.
common::Result<json::value> read_text(const fs::path& root, const requests::ReadText& request) {
  auto entry = existing(root, request.path);
  if (!entry) return common::fail(entry.error());
  auto file = beneath::open_file(*entry, O_RDONLY);
  if (!file) return common::fail(file.error());

  const auto& offset_line = request.offset_line;
  const std::uint64_t offset = offset_line && *offset_line > 0 ? *offset_line - 1 : 0;
  std::size_t limit = kDefaultLines;
  if (const auto& asked = request.limit_lines) {
    // A request for 0 lines still reads one, and 9999 is cut to 500. The minimum is taken in 64
    // bits, before the cast can narrow the value.
    limit = *asked == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*asked, kMaxLines));
  }

  std::vector<std::string> taken;
  std::string line;
  std::uint64_t index = 0;
  char buffer[kLineBuffer];
  // Ends the current line; skipped lines are never kept, so their bytes cannot fail.
  auto finish_line = [&](bool newline) -> common::Status {
    if (index >= offset) {
      // Only a line closed by "\n" loses its "\r": "a\r\n" gives "a", while a final "a\r" without
      // a newline keeps it.
      if (newline && !line.empty() && line.back() == '\r') line.pop_back();
      // Validation waits for the whole line, because a multi-byte character may be split between
      // two reads.
      if (!valid_utf8(line)) return common::fail(std::string(kInvalidUtf8));
      taken.push_back(std::move(line));
    }
    line.clear();
    ++index;
    return {};
  };
  // Set while an unfinished line is pending. At the end of the file it tells "a\nb", where "b"
  // must still be ended, from "a\n", which has no second line.
  bool partial = false;
  while (taken.size() < limit) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::last_os_error());
    }
    if (n == 0) {
      if (partial) {
        if (auto done = finish_line(false); !done) return common::fail(done.error());
      }
      break;
    }
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // The limit is tested here too, because one buffer can hold more lines than are still wanted;
    // the rest of the buffer is dropped without validation.
    while (!chunk.empty() && taken.size() < limit) {
      const std::size_t newline = chunk.find('\n');
      // Without a newline the position is npos, and substr() then yields the whole remaining
      // chunk.
      const std::string_view piece = chunk.substr(0, newline);
      if (index >= offset) line.append(piece);
      if (newline == std::string_view::npos) {
        partial = true;
        break;
      }
      chunk.remove_prefix(newline + 1);
      partial = false;
      if (auto done = finish_line(true); !done) return common::fail(done.error());
    }
  }
  return json::value(number_lines(taken, offset + 1));
}

common::Result<json::value> readdir(const fs::path& root, const requests::Path& request) {
  auto entry = existing(root, request.path);
  if (!entry) return common::fail(entry.error());
  auto folder = beneath::open_folder(*entry);
  if (!folder) return common::fail(folder.error());
  // The directory stream takes over the descriptor it is given, so it gets a duplicate and
  // `folder` stays usable for fstatat().
  auto own = folder->duplicate();
  if (!own) return common::fail(own.error());
  DIR* dir = ::fdopendir(own->get());
  if (dir == nullptr) return common::fail(common::last_os_error());
  // Given up only after fdopendir() has succeeded, because it takes ownership only then;
  // closedir() closes the descriptor later.
  own->release();
  json::array out;
  common::Status status;
  for (;;) {
    // readdir() returns null both at the end and on an error; errno, cleared before each call,
    // tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) status = common::fail(common::last_os_error());
      break;
    }
    const std::string_view name(e->d_name);
    // The session's own marker file is kept out of the listing.
    if (name == "." || name == ".." || name == kMarker) continue;
    struct stat st {};
    // Describes the entry itself, so a link to a folder is listed with "symlink" true and
    // "directory" false.
    if (::fstatat(folder->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Leaves the loop instead of returning, so that closedir() still runs.
      status = common::fail(common::last_os_error());
      break;
    }
    json::object item;
    // File names are plain bytes and need not be UTF-8, while JSON text must be.
    item["name"] = lossy(name);
    item["directory"] = S_ISDIR(st.st_mode);
    item["file"] = S_ISREG(st.st_mode);
    item["symlink"] = S_ISLNK(st.st_mode);
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  if (!status) return common::fail(status.error());
  return json::value(std::move(out));
}

common::Result<json::value> write(const fs::path& root, const requests::Write& request) {
  auto scoped = open_scoped(root, request.path);
  if (!scoped) return common::fail(scoped.error());
  if (scoped->parts.empty()) return common::fail("不能覆盖项目根目录");
  const auto& bytes = request.bytes;
  // Tested before the walk, which may create parent folders, so a bad byte list leaves no new
  // folders behind.
  if (!bytes) return common::fail(bytes.error());
  beneath::WalkOptions options;
  options.create_parents = true;
  auto entry = beneath::walk(scoped->root, scoped->parts, options);
  if (!entry) return common::fail(entry.error());
  if (auto written = beneath::replace_file(*entry, *bytes); !written)
    return common::fail(written.error());
  return json::value(true);
}

common::Result<json::value> write_text(const Context& context, const requests::WriteText& request) {
  const std::string& path = request.path;
  const auto& approved = request.approved_path;
  // This first pass refuses a bad or unapproved path without waiting for the lock; its result is
  // otherwise unused.
  if (auto first = approved_file_change(context.root, path, approved); !first) {
    return common::fail(first.error());
  }
  auto write_lock = context.runtime.write_lock.lock();
  if (!write_lock) return common::fail(write_lock.error());
  // The wait for the lock may have been long, so the target that is written comes from this second
  // check.
  auto change = approved_file_change(context.root, path, approved);
  if (!change) return common::fail(change.error());
  // Checked after the lock is held, so a scope that changed during the wait is judged by its
  // present state.
  if (auto scope = context.access.check_scope(context.caller); !scope) return common::fail(scope.error());
  if (auto written = write_target(change->target, request.content, request.append); !written) {
    return common::fail(written.error());
  }
  return json::value(true);
}

// Computes the new text without holding the write lock, then takes the lock and writes only if the
// target and its content are still the ones the match was made on.
common::Result<json::value> edit(const Context& context, const requests::Edit& request) {
  const std::string& path = request.path;
  const auto& approved = request.approved_path;
  auto change = approved_file_change(context.root, path, approved);
  if (!change) return common::fail(change.error());
  const auto& old_text = request.old_text;
  if (!old_text) return common::fail(common::missing_parameter("oldText"));
  const auto& new_text = request.new_text;
  if (!new_text) return common::fail(common::missing_parameter("newText"));
  // An empty old text would keep replace_all() from ending. The old text needs no size limit of
  // its own, since one longer than the file simply finds no match.
  if (old_text->empty() || new_text->size() > kMaxEditBytes) return common::fail(std::string(kInvalidEdit));

  auto before = read_target_text(change->target);
  if (!before) return common::fail(before.error());
  // A single "\r\n" marks the whole file as Windows text. Matching is done on LF forms, so the old
  // text matches whichever line ending the caller sent.
  const bool windows = before->find("\r\n") != std::string::npos;
  const std::string content = to_lf(*before);
  const std::string from = to_lf(*old_text);
  const std::string to = to_lf(*new_text);
  std::size_t matches = 0;
  std::string updated = replace_all(content, from, to, &matches);
  // No match fails even with replace_all set; two or more pass only with it.
  if (!(matches == 1 || (matches >= 2 && request.replace_all))) {
    return common::fail(std::string(kNotExactlyOne));
  }

  auto write_lock = context.runtime.write_lock.lock();
  if (!write_lock) return common::fail(write_lock.error());
  auto again = approved_file_change(context.root, path, approved);
  if (!again) return common::fail(again.error());
  if (auto scope = context.access.check_scope(context.caller); !scope) return common::fail(scope.error());
  // The same path can lead to another file after the wait, and text computed from the first file
  // must not be written into it.
  if (again->target != change->target) return common::fail(std::string(kTargetChanged));
  auto now = read_target_text(again->target);
  if (!now) return common::fail(now.error());
  // Compares the text as read, before line endings are converted, so a change of line endings
  // alone also stops the edit.
  if (*now != *before) return common::fail(std::string(kChangedWhileWaiting));
  // Every "\n" is expanded, including those that were bare before: "a\r\nb\n" is written back as
  // "a\r\nb\r\n".
  if (windows) updated = replace_all(updated, "\n", "\r\n", nullptr);
  if (auto written = write_target(again->target, updated, false); !written) {
    return common::fail(written.error());
  }
  return json::value(json::object{{"edited", true}});
}

common::Result<json::value> mkdir(const fs::path& root, const requests::Path& request) {
  auto scoped = open_scoped(root, request.path);
  if (!scoped) return common::fail(scoped.error());
  beneath::WalkOptions options;
  options.create_parents = true;
  auto entry = beneath::walk(scoped->root, scoped->parts, options);
  if (!entry) return common::fail(entry.error());
  // An empty name means there is no last component to create.
  if (entry->name.empty()) return json::value(true);
  if (::mkdirat(entry->dir.get(), entry->name.c_str(), 0777) != 0) {
    // Saved at once, because the fstatat() below may overwrite errno.
    const int error = errno;
    struct stat st {};
    // An existing folder counts as success, and so does a link to one, because flags of 0 follow
    // links. An existing plain file answers with the saved EEXIST.
    if (error != EEXIST || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, 0) != 0 ||
        !S_ISDIR(st.st_mode)) {
      return common::fail(common::os_error(error));
    }
  }
  return json::value(true);
}

common::Result<json::value> remove(const fs::path& root, const requests::Path& request) {
  auto scoped = open_scoped(root, request.path);
  if (!scoped) return common::fail(scoped.error());
  if (scoped->parts.empty()) return common::fail("不能删除项目根目录");
  beneath::WalkOptions options;
  // The last component is not followed, so a link is handled as itself and its target is left
  // alone.
  options.follow_final = false;
  options.lenient = true;
  auto entry = beneath::walk(scoped->root, scoped->parts, options);
  if (!entry) return common::fail(entry.error());
  // Removing something that is not there succeeds, so the action can be repeated.
  if (entry->missing) return json::value(true);
  struct stat own {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    // The entry vanished between the walk and this call, which is the result that was asked for.
    if (errno == ENOENT) return json::value(true);
    return common::fail(common::last_os_error());
  }
  if (S_ISLNK(own.st_mode)) {
    struct stat target {};
    // A link to nothing stays; any other link is removed itself, never what it points to.
    if (::fstatat(entry->dir.get(), entry->name.c_str(), &target, 0) != 0) return json::value(true);
  }
  if (auto removed = beneath::remove_entry(*entry); !removed) return common::fail(removed.error());
  return json::value(true);
}

common::Result<json::value> rename(const fs::path& root, const requests::Rename& request) {
  auto from = open_scoped(root, request.path);
  if (!from) return common::fail(from.error());
  auto to = open_scoped(root, request.destination);
  if (!to) return common::fail(to.error());
  if (from->parts.empty() || to->parts.empty()) return common::fail("不能重命名项目根目录");
  beneath::WalkOptions source_options;
  // Neither end follows a link in its last component: a source link is moved itself, and a link at
  // the destination is replaced, not the file it points to.
  source_options.follow_final = false;
  // Walked before the destination, whose walk may create parent folders, so a failure here leaves
  // none behind.
  auto source = beneath::walk(from->root, from->parts, source_options);
  if (!source) return common::fail(source.error());
  beneath::WalkOptions target_options;
  target_options.follow_final = false;
  target_options.create_parents = true;
  auto target = beneath::walk(to->root, to->parts, target_options);
  if (!target) return common::fail(target.error());
  // An existing destination file is replaced in one step. Moving between file systems is not
  // possible this way and fails with EXDEV.
  if (::renameat(source->dir.get(), source->name.c_str(), target->dir.get(), target->name.c_str()) != 0) {
    return common::fail(common::last_os_error());
  }
  return json::value(true);
}

common::Status write_marker(const fs::path& root) {
  auto opened = beneath::open_root(root);
  if (!opened) return common::fail(opened.error());
  // The entry below owns its folder descriptor, so it gets a duplicate and `opened` keeps its own.
  auto dir = opened->fd.duplicate();
  if (!dir) return common::fail(dir.error());
  struct stat st {};
  const bool missing =
      ::fstatat(dir->get(), std::string(kMarker).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
  // Put together by hand instead of by a walk: the marker is a fixed name directly in the root, so
  // there are no components to resolve.
  const beneath::Entry entry{std::move(*dir), std::string(kMarker), missing};
  return beneath::replace_file(entry, {});
}

}  // namespace node_runtime::files
