/*
 * Judges a target piece by piece against its backup and the recorded digests of the new content.
 * expected_digests() makes the list that what_it_holds() checks, and both cut with piece_end(), so
 * an index means the same bytes in both; changing the cutting or digest() would stop entries
 * already on disk from matching. what_it_holds() tries the whole old content first, then bounds
 * the size, then requires every piece to fit.
 */
#include "paths/journal_rule.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace paths::write_journal {
namespace {

// Also the most a piece can hold, so the page-sized buffers below are enough.
constexpr std::uint64_t kPage = 4096;

bool zeros(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// Continues after short reads. Reaching the end of the file before `size` bytes is a failure, so a
// file that shrinks meanwhile does not pass as read.
bool read_at(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The end of the piece that starts at `offset` (below max(old_size, new_size)): the next 4 KiB
// page boundary or size, whichever comes first.
std::uint64_t piece_end(std::uint64_t offset, std::uint64_t old_size, std::uint64_t new_size) {
  // With sizes 5000 and 6000 the pieces end at 4096, 5000 and 6000. A size at or below `offset` is
  // left out, since it would keep the end from advancing.
  std::uint64_t end = (offset / kPage + 1) * kPage;
  if (old_size > offset) end = std::min(end, old_size);
  if (new_size > offset) end = std::min(end, new_size);
  return end;
}

// FNV-1a, 64 bits.
std::uint64_t digest(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    // The cast keeps a byte above 0x7f from being sign-extended into the upper bits of the hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

bool holds_the_old_content(int target, int backup, std::uint64_t size) {
  char now[kPage], old[kPage];
  for (std::uint64_t at = 0; at < size; at += kPage) {
    const auto length = static_cast<std::size_t>(std::min(kPage, size - at));
    if (!read_at(target, now, length, at) || !read_at(backup, old, length, at) ||
        std::string_view(now, length) != std::string_view(old, length)) {
      return false;
    }
  }
  return true;
}

}  // namespace

Holds what_it_holds(int target, int backup, const Record& r) {
  struct stat tst {};
  struct stat bst {};
  if (::fstat(target, &tst) != 0 || ::fstat(backup, &bst) != 0) return Holds::kOther;
  const auto size = static_cast<std::uint64_t>(tst.st_size);
  const auto backup_size = static_cast<std::uint64_t>(bst.st_size);
  // Comes before the test of `expected`, so an entry without digests can still give kOld.
  if (size == backup_size && holds_the_old_content(target, backup, size)) return Holds::kOld;
  if (!r.expected) return Holds::kOther;
  const std::uint64_t old_size = r.old_size, new_size = r.new_size;
  // The pieces are cut at the recorded old size, so a backup of another size cannot be compared by
  // them.
  if (backup_size != old_size) return Holds::kOther;
  // A copy of the backup back into the target may first cut it at the backup's first hole.
  const off_t hole = ::lseek(backup, 0, SEEK_HOLE);
  if (::lseek(backup, 0, SEEK_SET) != 0) return Holds::kOther;
  // A backup without holes reports its end here, and on an empty one the seek fails; either way
  // the bound is the smaller size. With old 8192, new 12288 and a hole at 4096, sizes from 4096 to
  // 12288 pass.
  const std::uint64_t shortest =
      std::min({old_size, new_size, hole >= 0 ? static_cast<std::uint64_t>(hole) : old_size});
  if (size < shortest || size > std::max(old_size, new_size)) return Holds::kOther;
  bool all_new = size == new_size;
  char now[kPage], old[kPage];
  std::size_t piece = 0;
  for (std::uint64_t at = 0; at < size;) {
    const std::uint64_t end = piece_end(at, old_size, new_size);
    // A target that ends inside a piece gives `cut` < `end`. Such a piece cannot match a digest,
    // which covers the whole piece, but may still match old bytes or zeros.
    const std::uint64_t cut = std::min(end, size);
    const auto length = static_cast<std::size_t>(cut - at);
    if (!read_at(target, now, length, at)) return Holds::kOther;
    const std::string_view current(now, length);
    const bool is_new = at < new_size && piece < r.digests.size() && cut == end &&
                        digest(current) == r.digests[piece];
    all_new = all_new && is_new;
    bool fits = is_new;
    // The old content's piece (the pieces never straddle the old size).
    if (!fits && at < old_size) {
      if (!read_at(backup, old, length, at)) return Holds::kOther;
      fits = current == std::string_view(old, length);
    }
    // Zeros past the old end, or space reserved past the smaller size.
    if (!fits && at >= std::min(old_size, new_size)) fits = zeros(current);
    if (!fits) return Holds::kOther;
    // Counts only pieces of the new content, to stay in step with the digests.
    if (at < new_size) ++piece;
    at = end;
  }
  // A target of size 0 skips the loop, and is kNew when the new size is 0 too.
  return all_new ? Holds::kNew : Holds::kCut;
}

// For 6000 new bytes over an old size of 5000 this gives three digests: of bytes 0 to 4095, 4096
// to 4999 and 5000 to 5999. Empty content gives none.
std::vector<std::uint64_t> expected_digests(std::string_view bytes, std::uint64_t old_size) {
  std::vector<std::uint64_t> out;
  const std::uint64_t new_size = bytes.size();
  for (std::uint64_t at = 0; at < new_size;) {
    const std::uint64_t end = piece_end(at, old_size, new_size);
    out.push_back(digest(bytes.substr(at, end - at)));
    at = end;
  }
  return out;
}

}  // namespace paths::write_journal
