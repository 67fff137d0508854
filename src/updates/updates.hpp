// Installer downloads: the page has the host fetch a new installer over HTTPS into the
// application cache's "updates" folder and later asks it to open that file.
//
// download() does the whole transfer on its calling thread (it blocks for as long as the
// server takes, up to the total time-out): run it on the blocking pool. It records nothing;
// the callers keep the set of installers downloaded in this run.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace updates {

// The platform whose installer formats are accepted (see validate_installer()).
inline constexpr std::string_view kPlatform = "linux";
// The folder of the application cache directory that receives the installers.
inline constexpr std::string_view kFolderName = "updates";
// The start of the name of a download in progress, inside that folder.
inline constexpr std::string_view kPartPrefix = ".quorvane-download-";

inline constexpr std::string_view kNotHttps = "安装包必须使用 HTTPS 下载";
inline constexpr std::string_view kInvalidName = "安装包文件名无效";
inline constexpr std::string_view kWrongFormat = "安装包格式与当前平台不匹配";
inline constexpr std::string_view kIncomplete = "安装包下载不完整，请重试";

inline constexpr std::chrono::seconds kTotalTimeout{1800};
// Intermediate progress records are at least this far apart.
inline constexpr std::chrono::milliseconds kProgressInterval{150};

// A progress record for the page.
struct DownloadProgress {
  // Bytes written to the file so far.
  std::uint64_t downloaded = 0;
  // The length the server announced; nothing when it announced none.
  std::optional<std::uint64_t> total;
  // True only in the last record of a download that succeeded.
  bool finished = false;

  // The record as a JSON object whose members keep the order "downloaded", "total" (a number
  // or null), "finished": write it with common::json::write_record().
  boost::json::object record() const;

  bool operator==(const DownloadProgress&) const = default;
};

// Receives the progress records of one download, on the downloading thread. Its failures are
// its own business: the download goes on.
using ProgressSink = std::function<void(const DownloadProgress&)>;

// Hands `progress` to `sink`; does nothing without a sink.
void notify(const ProgressSink& sink, const DownloadProgress& progress);

// Checks an installer's file name for `platform` ("mac": dmg, pkg; "windows": exe, msi;
// "linux": deb; any other name: nothing). The name must be 1 to 240 bytes long, must not
// begin with ".", and must hold no control character (U+0000 to U+001F, U+007F to U+009F)
// and none of `"*/:<>?\|` (kInvalidName otherwise); its extension, the text after its last
// ".", must be one of the platform's with ASCII letters in any case (kWrongFormat otherwise,
// also for a name without a ".").
common::Status validate_installer(std::string_view name, std::string_view platform);

struct Options {
  // The folder the installer goes into; empty: kFolderName in the application cache
  // directory. It is created with its parents when missing.
  std::filesystem::path folder;
  // A PEM file of the certificate authorities to trust instead of the system's store.
  std::filesystem::path ca_file;
  // Connecting, every redirect, the answer and its whole body.
  std::chrono::milliseconds total_timeout = kTotalTimeout;
  // Checked during the transfer (at least once a second); once true the download ends with
  // the HTTP client's cancellation text. It must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
};

// An installer to download: "url" and "filename" as the caller gave them, nothing for one that
// was missing or no text (download() reports it in its order).
struct Installer {
  std::optional<std::string> url;
  std::optional<std::string> filename;
};

// The text members "url" and "filename" of `args`; a value that is no object has neither.
Installer read_installer(const boost::json::value& args);

// Downloads `installer` and returns the canonical path of the installed file.
//
// Checks, in this order, before anything touches the network or the disk: the URL is given
// ("缺少参数 url"), it reads as a URL (the parser's text), its scheme is https (kNotHttps);
// the file name is given ("缺少参数 filename") and validate_installer() accepts it for
// kPlatform.
// The body is streamed into a file of its own in the folder (kPartPrefix, a random UUID,
// ".part"; created exclusively, so concurrent downloads of one name never share it), synced,
// then renamed over "<folder>/<filename>": a reader sees the old installer or a complete new
// one. A failure after the file was created removes it. Redirects: at most 10 in a row,
// https only. No request header of our own is sent.
//
// Progress: {0, none, false} before the request; {0, announced length, false} once the head
// has arrived; then, after a piece was written, the count at most once per
// kProgressInterval; last, after the rename, the final count with `finished` true. A
// failed download never sends a finished record.
//
// Fails with the texts above, the HTTP client's (connection, TLS, redirect, time-out,
// cancellation), "下载失败：HTTP <status>（<url>）" for a status of 400 or above, kIncomplete
// when the body's length differs from the announced one, the application paths' text, or a
// file-system text.
common::Result<std::filesystem::path> download(const Installer& installer,
                                               const Options& options,
                                               const ProgressSink& progress);

// The file URI of an absolute path, for handing an installer to the desktop's default
// handler. Fails with GLib's text.
common::Result<std::string> file_uri(const std::filesystem::path& path);

}  // namespace updates
