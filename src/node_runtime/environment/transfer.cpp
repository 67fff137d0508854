#include "node_runtime/environment/transfer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace node_runtime::environment::detail {

namespace fs = std::filesystem;

namespace {

struct Sink {
  std::string body;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->max_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A relative path with no empty, "." or ".." component after normalisation; nullopt when the
// path is absolute or climbs out of its root.
std::optional<fs::path> contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  std::size_t i = 0;
  while (i <= name.size()) {
    const std::size_t slash = name.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(i, end - i);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    i = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Whether a symbolic link at `entry` (relative to the root) with `link_target` stays inside
// the root: a relative target whose ".." components all come first and climb no higher than
// the link's own folder. Later ".." components are refused, since the names before them may
// be links themselves.
bool link_stays_inside(const fs::path& entry, std::string_view link_target) {
  if (link_target.empty() || link_target.front() == '/') return false;
  std::size_t depth = 0;
  for (auto it = entry.begin(); it != entry.end(); ++it) ++depth;
  depth -= 1;  // the link's own name
  std::size_t climbs = 0;
  bool named = false;
  std::size_t i = 0;
  while (i <= link_target.size()) {
    const std::size_t slash = link_target.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? link_target.size() : slash;
    const std::string_view part = link_target.substr(i, end - i);
    if (part == "..") {
      if (named) return false;
      ++climbs;
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    i = end + 1;
  }
  return climbs <= depth;
}

struct ReadCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "安装包解压失败";
}

}  // namespace

common::Result<std::string> fetch(const std::string& url, std::chrono::seconds timeout,
                                  std::uint64_t max_bytes) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return common::fail("无法创建 HTTP 客户端");
  Sink sink;
  sink.max_bytes = max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvaneai");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (max_bytes < static_cast<std::uint64_t>(INT64_MAX)) {
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  }

  const CURLcode rc = curl_easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return common::fail(std::string(kTooLarge));
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    return common::fail(text);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) {
    return common::fail("下载失败：HTTP " + std::to_string(status) + "（" + url + "）");
  }
  return std::move(sink.body);
}

common::Status unpack_tar_gz(std::string_view bytes, const fs::path& target) {
  std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return common::fail("安装包解压失败");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Entry paths are checked here and rewritten to absolute paths below `target`; the writer
  // still refuses ".." and writing through an existing link.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return common::fail(archive_text(reader.get()));
  }

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return common::fail(archive_text(reader.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name != nullptr ? raw_name : "";
    const auto relative = contained(name);
    if (!relative) return common::fail("安装包包含目标目录之外的路径：" + name);

    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (hardlink != nullptr) {
      const auto linked = contained(hardlink);
      if (!linked) return common::fail("安装包包含指向目标目录之外的链接：" + name);
      archive_entry_set_hardlink(entry, (target / *linked).c_str());
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(*relative, link)) {
        return common::fail("安装包包含指向目标目录之外的链接：" + name);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      continue;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (target / *relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return common::fail(archive_text(writer.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) return common::fail(archive_text(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return common::fail(archive_text(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return common::fail(archive_text(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) {
    return common::fail(archive_text(writer.get()));
  }
  return {};
}

}  // namespace node_runtime::environment::detail
