/*
 * Downloads an installer over HTTPS into a folder and turns a path into a file URI. The URL and
 * file name are checked before the folder is created, so refused input touches no disk. The
 * response then flows through two HTTP callbacks: the head callback opens a temporary file, and
 * the piece callback appends to it and reports progress. Once the length matches, the file is
 * renamed to its final name, so a partial download never appears under that name. Failures come
 * back as results, and the temporary file is removed when its owner goes out of scope.
 */
#include "updates/updates.hpp"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "paths/app_paths.hpp"
#include "sys/http.hpp"

namespace updates {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

// Compared with the size in bytes, not characters: 81 three-byte characters make 243 bytes and are
// refused.
constexpr std::size_t kMaxNameBytes = 240;
// Banning the slash keeps a name a single path component, so joining it to the folder cannot lead
// elsewhere.
constexpr std::u32string_view kForbidden = U"\"*/:<>?\\|";

// The array has a fixed size of two, so a platform with one format fills the other slot with an
// empty text, which validation must skip.
struct PlatformFormats {
  std::string_view platform;
  std::array<std::string_view, 2> extensions;
};
constexpr PlatformFormats kFormats[] = {
    {"mac", {"dmg", "pkg"}},
    {"windows", {"exe", "msi"}},
    {"linux", {"deb", ""}},
};

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string status_error(long status, const std::string& url) {
  return "下载失败：HTTP " + std::to_string(status) + "（" + url + "）";
}

// The download's own file in the folder: created exclusively, removed unless it was renamed
// into place.
class PartFile {
 public:
  static common::Result<PartFile> create(const fs::path& folder) {
    PartFile part;
    part.path_ = folder / (std::string(kPartPrefix) + common::uuid_v4() + ".part");
    const int fd =
        ::open(part.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // Ownership is not yet taken here: if the exclusive open fails because the name exists, the
    // destructor must not delete that other file.
    if (fd < 0) return common::fail(common::last_os_error());
    part.fd_.reset(fd);
    part.owned_ = true;
    return part;
  }

  PartFile() = default;
  // Ownership moves with the path. Otherwise the destructor of the moved-from object would delete
  // the file the new owner is still writing.
  PartFile(PartFile&& other) noexcept
      : path_(std::move(other.path_)),
        fd_(std::move(other.fd_)),
        owned_(std::exchange(other.owned_, false)) {}
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (owned_) {
      std::error_code ignored;
      fs::remove(path_, ignored);
    }
  }

  common::Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      // The system may accept fewer bytes than offered: if 4096 of 8192 are taken, the loop offers
      // the remaining 4096. A signal interruption just retries.
      const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(common::last_os_error());
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Syncs data and metadata, closes, and renames the file to `target`, replacing it.
  common::Status publish(const fs::path& target) {
    // The sync precedes the rename so the final name does not point to data that failed to reach
    // the disk. A failure at any of these three steps leaves ownership set, and the destructor
    // then removes the temporary file.
    if (::fsync(fd_.get()) != 0) return common::fail(common::last_os_error());
    if (fd_.close() != 0) return common::fail(common::last_os_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) return common::fail(common::last_os_error());
    // The old path no longer exists under this owner, so cleanup must stop here.
    owned_ = false;
    return {};
  }

 private:
  fs::path path_;
  common::Fd fd_;
  bool owned_ = false;
};

common::Result<fs::path> folder_of(const Options& options) {
  fs::path folder = options.folder;
  if (folder.empty()) {
    auto cache = paths::app_paths::cache_directory();
    if (!cache) return common::fail(cache.error());
    folder = *cache / kFolderName;
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return common::fail(common::err(ec));
  return folder;
}

}  // namespace

json::object DownloadProgress::record() const {
  json::object out;
  out["downloaded"] = downloaded;
  // The total becomes null when the length is unknown, which a reader can tell apart from a length
  // of 0.
  out["total"] = total ? json::value(*total) : json::value(nullptr);
  out["finished"] = finished;
  return out;
}

void notify(const ProgressSink& sink, const DownloadProgress& progress) {
  if (!sink) return;
  try {
    sink(progress);
  } catch (...) {
    // A record that cannot be delivered does not stop the download.
  }
}

common::Status validate_installer(std::string_view name, std::string_view platform) {
  // Refusing a leading dot rules out hidden files as well as "." and "..".
  if (name.empty() || name.size() > kMaxNameBytes || name.front() == '.') {
    return common::fail(std::string(kInvalidName));
  }
  for (const char32_t c : common::utf8::decode(name)) {
    if (common::utf8::is_control(c) || kForbidden.find(c) != std::u32string_view::npos) {
      return common::fail(std::string(kInvalidName));
    }
  }
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return common::fail(std::string(kWrongFormat));
  // "Setup.1.DEB" yields "deb", since the last dot counts and case is ignored.
  const std::string extension = lower_ascii(name.substr(dot + 1));
  for (const auto& formats : kFormats) {
    if (formats.platform != platform) continue;
    for (const auto allowed : formats.extensions) {
      // Without the empty check, "setup." would match the filler slot on linux. An unlisted
      // platform matches nothing and ends as a wrong format.
      if (!allowed.empty() && allowed == extension) return {};
    }
  }
  return common::fail(std::string(kWrongFormat));
}

// Checks nothing itself; download reports a missing url or filename.
Installer read_installer(const json::value& args) {
  return Installer{.url = common::json::string_member(args, "url"),
                   .filename = common::json::string_member(args, "filename")};
}

common::Result<fs::path> download(const Installer& installer, const Options& options,
                                  const ProgressSink& progress) {
  if (!installer.url) return common::fail(common::missing_parameter("url"));
  auto url = common::url::parse(*installer.url);
  if (!url) return common::fail(url.error());
  if (url->scheme() != "https") return common::fail(std::string(kNotHttps));
  const auto& name = installer.filename;
  if (!name) return common::fail(common::missing_parameter("filename"));
  if (auto valid = validate_installer(*name, kPlatform); !valid) return common::fail(valid.error());

  auto folder = folder_of(options);
  if (!folder) return common::fail(folder.error());
  const fs::path target = *folder / *name;

  DownloadProgress state;
  notify(progress, state);

  sys::http::Options client_options;
  client_options.total_timeout = options.total_timeout;
  client_options.redirects = sys::http::RedirectPolicy::follow(10);
  // The scheme check above covers just the first URL, so redirects need this rule of their own.
  client_options.redirects.https_only = true;
  client_options.ca_file = options.ca_file;
  client_options.cancel = options.cancel;
  const sys::http::Client client(std::move(client_options));

  // The request goes to the URL as a browser would send it: percent-encoded, IDNA host.
  sys::http::Request request;
  request.url = std::string(url->buffer());
  std::optional<PartFile> part;
  Clock::time_point last_report;
  sys::http::Handlers handlers;
  // The callbacks hold references to locals of this function, which outlive the send call below.
  // An error status fails before a file is created.
  handlers.head = [&](const sys::http::Head& head) -> common::Status {
    if (head.status >= 400) return common::fail(status_error(head.status, request.url));
    state.total = head.length;
    notify(progress, state);
    auto created = PartFile::create(*folder);
    if (!created) return common::fail(created.error());
    part.emplace(std::move(*created));
    last_report = Clock::now();
    return {};
  };
  handlers.piece = [&](std::string_view piece) -> common::Status {
    // Relies on the head callback having run first, since that is what fills the optional.
    if (auto written = part->write(piece); !written) return written;
    state.downloaded += piece.size();
    const auto now = Clock::now();
    if (now - last_report >= kProgressInterval) {
      notify(progress, state);
      last_report = now;
    }
    return {};
  };
  if (auto sent = client.send(request, handlers); !sent) return common::fail(sent.error());
  if (!part) return common::fail(std::string(sys::http::kNoAnswer) + request.url);
  // A total of 1000 with 900 received fails here, before publishing. With no announced length
  // there is nothing to compare.
  if (state.total && *state.total != state.downloaded) {
    return common::fail(std::string(kIncomplete));
  }
  if (auto published = part->publish(target); !published) return common::fail(published.error());

  std::error_code ec;
  fs::path canonical = fs::canonical(target, ec);
  if (ec) return common::fail(common::err(ec));
  // Set after the rename and path resolution, so a finished record means the file is in place.
  state.finished = true;
  notify(progress, state);
  return canonical;
}

common::Result<std::string> file_uri(const fs::path& path) {
  GError* error = nullptr;
  // GLib needs an absolute path here, and the returned text belongs to the caller, hence the copy
  // followed by g_free. On failure the message is likewise copied before its error object is
  // freed.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string text = error != nullptr ? error->message : "invalid file name";
    if (error != nullptr) g_error_free(error);
    return common::fail(std::move(text));
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

}  // namespace updates
