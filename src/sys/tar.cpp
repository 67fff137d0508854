#include "sys/tar.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace sys::tar {

namespace fs = std::filesystem;

namespace {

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

// Whether `name` is the root itself: only "." components and slashes, not starting with "/".
bool names_root(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  return name.find_first_not_of("./") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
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
  void operator()(::archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
  void operator()(::archive* a) const { archive_write_free(a); }
};

std::string archive_text(::archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "安装包解压失败";
}

}  // namespace

common::Status unpack_gz(std::string_view bytes, const fs::path& target, SpecialEntries special) {
  // Entry paths are made absolute below the resolved target, whose own components are then
  // free of links: the writer refuses to pass through any link it meets.
  std::error_code ec;
  const fs::path root = fs::canonical(target, ec);
  if (ec) return common::fail(common::err(ec));

  std::unique_ptr<::archive, ReadCloser> reader(archive_read_new());
  std::unique_ptr<::archive, WriteCloser> writer(archive_write_disk_new());
  if (!reader || !writer) return common::fail("安装包解压失败");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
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
    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    const auto relative = contained(name);
    if (!relative) {
      // "./" of an archive made from a folder's contents names the target itself.
      if (type == AE_IFDIR && hardlink == nullptr && names_root(name)) continue;
      return common::fail("安装包包含目标目录之外的路径：" + name);
    }
    if (hardlink != nullptr) {
      const auto linked = contained(hardlink);
      if (!linked) return common::fail("安装包包含指向目标目录之外的链接：" + name);
      archive_entry_set_hardlink(entry, (root / *linked).c_str());
      // Data would be written through the link into the file it names.
      archive_entry_set_size(entry, 0);
    } else if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(*relative, link)) {
        return common::fail("安装包包含指向目标目录之外的链接：" + name);
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      if (special == SpecialEntries::refuse) return common::fail("安装包包含不支持的条目：" + name);
      continue;
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_set_pathname(entry, (root / *relative).c_str());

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

}  // namespace sys::tar
