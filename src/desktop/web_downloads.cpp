/*
 * Carries a web view download from its private file to the place the user chooses. requested()
 * records the id with a fresh file, and finished() takes the record out again and either deletes
 * the file or starts save() on the runtime. save() awaits the dialog and the copy, then removes
 * the private file whatever the outcome. The pending table is shared under its lock, while dialog_
 * makes the save dialogs take turns. clear() belongs before the first request, since it empties
 * the folder without looking at the table.
 */
#include "desktop/web_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cerrno>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace desktop {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kFallbackName = "download";
constexpr std::string_view kCopyPrefix = ".quorvane-download-";

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Creates `folder` (and its parents) when missing and gives it mode 0700. A symbolic link or
// a file in its place fails.
common::Status private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return common::fail(common::err(ec));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return common::fail(common::last_os_error());
  }
  // mkdir also reports EEXIST for a file or a symbolic link. lstat does not follow links, so a
  // link to a folder fails the S_ISDIR test too.
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return common::fail(common::last_os_error());
  if (!S_ISDIR(info.st_mode)) return common::fail(common::os_error(ENOTDIR));
  // Covers a folder that already existed with another mode, such as 0755, and a umask that took
  // bits from the new one.
  if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
    return common::fail(common::last_os_error());
  }
  return {};
}

// Copies from the current offsets until end of file. Null offsets make copy_file_range advance
// both descriptors, so when it gives up midway the read loop continues exactly where it stopped.
common::Status copy_contents(int from, int to) {
  // copy_file_range lets the file system share or clone blocks; read and write do the rest.
  bool ranged = true;
  for (;;) {
    if (ranged) {
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These errors mean this pair of files cannot be copied by range, so plain reads and writes
      // take over; others, such as ENOSPC, end the copy.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
          errno != EPERM) {
        return common::fail(common::last_os_error());
      }
      ranged = false;
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
      const ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(common::last_os_error());
      }
      if (n == 0) return {};
      if (auto written = common::write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
        return written;
      }
    }
  }
}

}  // namespace

std::string offered_name(std::string_view proposed) {
  // "a/b.txt" gives "b.txt"; "a/" leaves an empty last part and gives "download".
  const auto slash = proposed.rfind('/');
  const std::string_view last =
      slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || !common::utf8::valid(last)) {
    return std::string(kFallbackName);
  }
  return std::string(last);
}

common::Status copy_replacing(const fs::path& from, const fs::path& to) {
  common::Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return common::fail(common::last_os_error());
  // The copy lies in the target's own folder because rename works only within one file system.
  const fs::path copy = to.parent_path() / (std::string(kCopyPrefix) + common::uuid_v4() + ".part");
  // Mode 0666 less the umask gives the saved file ordinary permissions, not those of the private
  // folder. When this open fails there is no copy to remove.
  common::Fd target(
      ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!target) return common::fail(common::last_os_error());
  auto copied = copy_contents(source.get(), target.get());
  // Each step runs only while the earlier ones succeeded, so the first error is the one returned.
  // Data is synced and the descriptor closed before the rename, because both can still report a
  // failed write and `to` must not be replaced by then.
  if (copied && ::fsync(target.get()) != 0) copied = common::fail(common::last_os_error());
  if (copied && target.close() != 0) copied = common::fail(common::last_os_error());
  if (copied && ::rename(copy.c_str(), to.c_str()) != 0)
    copied = common::fail(common::last_os_error());
  if (!copied) remove_quietly(copy);
  return copied;
}

std::shared_ptr<WebDownloads> WebDownloads::create(Options options) {
  // The constructor is private, which rules out make_shared. Shared ownership is required:
  // finished() calls shared_from_this().
  return std::shared_ptr<WebDownloads>(new WebDownloads(std::move(options)));
}

WebDownloads::WebDownloads(Options options)
    : options_(std::move(options)), dialog_(common::runtime::global().executor()) {
  if (!options_.report) {
    options_.report = [](const std::string& line) { std::cerr << line << '\n'; };
  }
}

common::Status WebDownloads::clear() {
  if (options_.folder.empty()) return {};
  if (auto made = private_folder(options_.folder); !made) return made;
  std::error_code ec;
  // An error in opening or advancing ends the loop through ec and is returned below it.
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return common::fail(common::err(removed));
  }
  if (ec) return common::fail(common::err(ec));
  return {};
}

std::optional<fs::path> WebDownloads::requested(std::uint64_t id, std::string_view proposed) {
  // The folder is checked at each request, as it may have been removed or changed since clear().
  if (options_.folder.empty() || !private_folder(options_.folder)) {
    options_.report(std::string(kDownloadNotRecorded));
    return std::nullopt;
  }
  Pending download{options_.folder / common::uuid_v4(), offered_name(proposed)};
  // Copied first, because the record is moved into the table below.
  fs::path file = download.file;
  auto table = pending_.lock();
  if (!table) {
    options_.report(std::string(kDownloadNotRecorded));
    return std::nullopt;
  }
  (*table)->insert_or_assign(id, std::move(download));
  return file;
}

void WebDownloads::finished(std::uint64_t id, bool succeeded) {
  std::optional<Pending> download;
  {
    // The record leaves the table under the lock, so a second call for the same id finds nothing;
    // the file work follows after the lock is released.
    auto table = pending_.lock();
    if (!table) return;
    auto found = (*table)->find(id);
    if (found == (*table)->end()) return;
    download = std::move(found->second);
    (*table)->erase(found);
  }
  if (!succeeded) {
    remove_quietly(download->file);
    return;
  }
  // Raised before the task starts, so saving() counts it by the time this call returns.
  ++saving_;
  asio::co_spawn(common::runtime::global().executor(),
                 save(shared_from_this(), std::move(*download)), asio::detached);
}

std::size_t WebDownloads::pending() {
  auto table = pending_.lock();
  return table ? (*table)->size() : 0;
}

// `self` and `download` are held by value in the coroutine frame, so both outlive the caller for
// the whole save.
asio::awaitable<void> WebDownloads::save(std::shared_ptr<WebDownloads> self, Pending download) {
  common::Status saved = co_await self->save_to_chosen(download);
  remove_quietly(download.file);
  if (!saved) self->options_.report(std::string(kDownloadSaveFailed) + saved.error());
  // Lowered last, after the private file's removal and any report.
  --self->saving_;
}

asio::awaitable<common::Status> WebDownloads::save_to_chosen(const Pending& download) {
  FileChooser* chooser = options_.chooser ? options_.chooser() : nullptr;
  if (chooser == nullptr) co_return common::fail(std::string(kNoSaveDialog));
  FileChoice chosen;
  {
    // One save dialog at a time: downloads that finish together are asked for in turn.
    auto turn = co_await dialog_.lock();
    // The turn ends with this block, so the next dialog can open while this file is still being
    // copied.
    FileDialog dialog;
    dialog.kind = FileDialogKind::save_file;
    dialog.suggested_name = download.name;
    chosen = co_await choose_path(*chooser, std::move(dialog));
  }
  if (!chosen) co_return common::fail(std::move(chosen.error()));
  // A cancelled dialog is a success without a path, so save() reports nothing.
  if (!*chosen) co_return common::Status{};
  const fs::path from = download.file;
  const fs::path to = **chosen;
  // The references stay valid because this frame is suspended, with its locals alive, until the
  // copy is done.
  auto copy = [&from, &to] { return copy_replacing(from, to); };
  common::Status copied = co_await common::runtime::blocking(std::move(copy));
  co_return copied;
}

}  // namespace desktop
