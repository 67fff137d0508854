// Downloads started in the web view: WebKit writes each one into a private folder of the
// application cache under a name of its own; once it has finished, the user chooses where it
// goes in the save dialog and the file is copied there.
//
// Downloads are tracked by the web view's download (its id), not by URL, so two downloads of
// one URL in flight at once each keep their own file. Nothing the server sends becomes part of
// a path on the way: the private files are named by a random UUID only, and the server's name
// is only the name the save dialog proposes. The page is never told the outcome; a download
// that cannot be recorded or saved is reported on standard error, one line each.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "desktop/file_dialogs.hpp"

namespace desktop {

// The private folder's name in the application cache directory.
inline constexpr std::string_view kDownloadFolderName = "web-downloads";
// The lines on standard error; the second is followed by the error.
inline constexpr std::string_view kDownloadNotRecorded = "无法记录 WebView 下载任务";
inline constexpr std::string_view kDownloadSaveFailed = "保存 WebView 下载失败：";
// The save of a finished download when there are no file dialogs (no display).
inline constexpr std::string_view kNoSaveDialog = "无法显示保存对话框";

// The name the save dialog proposes for the destination `proposed` by the web view: its last
// component when that is valid UTF-8 and neither empty, "." nor "..", else "download".
std::string offered_name(std::string_view proposed);

// Copies `from` to `to` through a new file beside `to` (created exclusively), synced and
// renamed over `to`: `to` is left as it was, or replaced by the complete copy. The new file is
// removed when anything fails. Fails with the system's text. Blocks.
common::Status copy_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

class WebDownloads : public std::enable_shared_from_this<WebDownloads> {
 public:
  struct Options {
    // The private folder (made mode 0700 when missing); empty: downloads are refused.
    std::filesystem::path folder;
    // The save dialogs; null when there is no display (the save then fails with
    // kNoSaveDialog).
    std::function<FileChooser*()> chooser;
    // One line of standard error, given without its line end. Default: std::cerr.
    std::function<void(const std::string& line)> report;
  };

  static std::shared_ptr<WebDownloads> create(Options options);

  // At start-up: removes whatever an earlier run left in the folder (a download in flight when
  // it ended) and makes sure the folder exists with mode 0700. It is not an error if the
  // folder does not exist yet. Fails with the system's text.
  common::Status clear();

  // The web view's download `id` asks where to write; `proposed` is the web view's proposed
  // destination (or just a file name). Records the download and answers its private file, or
  // nothing when it cannot be recorded (a poisoned table, no folder): kDownloadNotRecorded is
  // reported and the download is to be refused. Main thread.
  std::optional<std::filesystem::path> requested(std::uint64_t id, std::string_view proposed);

  // The download `id` ended, written completely or not. A failed one's file is removed; a
  // complete one is saved in a task of the runtime: the save dialog (one open at a time) with
  // the offered name, then copy_replacing() to the chosen file; the private file is removed
  // in every case, and a failure reported as kDownloadSaveFailed and its text. Cancelling the
  // dialog saves nothing and reports nothing. An id that is not recorded is ignored. Main
  // thread.
  void finished(std::uint64_t id, bool succeeded);

  // Downloads recorded and not yet finished.
  std::size_t pending();
  // Saves started and not yet done.
  std::size_t saving() const { return saving_.load(); }

 private:
  struct Pending {
    std::filesystem::path file;
    std::string name;
  };

  explicit WebDownloads(Options options);
  static boost::asio::awaitable<void> save(std::shared_ptr<WebDownloads> self, Pending download);
  boost::asio::awaitable<common::Status> save_to_chosen(const Pending& download);

  Options options_;
  common::Guarded<std::map<std::uint64_t, Pending>> pending_;
  common::runtime::AsyncMutex dialog_;
  std::atomic<std::size_t> saving_{0};
};

}  // namespace desktop
