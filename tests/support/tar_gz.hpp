// Builds gzip-compressed tar archives in memory for unpacking tests (header-only; include by
// path; link libarchive).
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

namespace test_support {

// One archive member as tar_gz() writes it: the type letter decides which other fields count. The
// mode applies to files, devices and FIFOs only; folders get 0755 and symbolic links 0777,
// whatever it holds.
struct TarEntry {
  std::string path;
  // f: file, d: folder, l: symbolic link, h: hard link, c: character device, p: FIFO
  char type = 'f';
  std::string data;  // content, or the link's target
  int mode = 0644;
};

// Members are written in the order given, with paths passed to libarchive unchecked, so the caller
// orders a hard link after its target if the unpacker needs that.
inline std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The callback receives compressed blocks and appends them to `out`; returning n reports the
  // whole block as taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* data, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.type == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.type == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.data.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.type == 'h') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.data.c_str());
    } else if (e.type == 'c' || e.type == 'p') {
      archive_entry_set_filetype(entry, e.type == 'c' ? AE_IFCHR : AE_IFIFO);
      archive_entry_set_perm(entry, e.mode);
      if (e.type == 'c') archive_entry_set_rdev(entry, makedev(1, 3));
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size goes into the header, ahead of the content, so it must be set before
      // archive_write_header: "hello" declares 5 bytes.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.type == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes what the gzip filter still buffers into `out`, which is incomplete until then.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace test_support
