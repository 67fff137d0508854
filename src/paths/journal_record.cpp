/*
 * Converts a Record to and from a flat run of fields, each closed by a zero byte, with no lengths
 * or escapes. serialize() writes the fields in a fixed order and parse() reads them back by index,
 * so the two must change together. A value that is absent is written as an empty field, which
 * keeps the number of fields constant; parse() relies on that to find where the last whole record
 * starts. The older layouts are prefixes of the current one, so the same indexes serve them all.
 */
#include "paths/journal_record.hpp"

#include <charconv>
#include <cstdio>

#include "paths/file_bytes.hpp"

namespace paths::write_journal {
namespace {

constexpr std::string_view kVersion = "quorvane-write-4";
// Older builds' entries: "3" of appended records of its fields up to the digests, one record
// each of "2" of the same fields and of "1" of its fields up to "ready".
constexpr std::string_view kVersion3 = "quorvane-write-3";
constexpr std::string_view kVersion2 = "quorvane-write-2";
constexpr std::string_view kVersion1 = "quorvane-write-1";
// These counts include the version field. A record ends after `ready` at 11, after the digests at
// 14, and after the device, inode and owner of both made files at 20.
constexpr std::size_t kFields1 = 11;
constexpr std::size_t kFields3 = 14;
constexpr std::size_t kFields = 20;
constexpr std::string_view kBeside = "beside";
constexpr std::string_view kInJournal = "journal";
constexpr std::string_view kReady = "ready";

// The value must not hold a zero byte, or the fields after it would shift; paths and file names
// cannot contain one.
void field(std::string& out, std::string_view value) {
  out.append(value);
  out.push_back('\0');
}

// The digits must fill the whole text: an empty field, "-1", "12x" or a value beyond 64 bits
// fails.
template <typename T>
bool number(std::string_view text, T& out) {
  unsigned long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<T>(value);
  return true;
}

// Takes 16 digits per digest, so 48 characters give three. Empty text gives none and succeeds, as
// for a write whose new content is empty.
bool digests_of(std::string_view hex, std::vector<std::uint64_t>& out) {
  if (hex.size() % 16 != 0) return false;
  out.reserve(hex.size() / 16);
  for (std::size_t at = 0; at < hex.size(); at += 16) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(hex.data() + at, hex.data() + at + 16, value, 16);
    if (error != std::errc() || end != hex.data() + at + 16) return false;
    out.push_back(value);
  }
  return true;
}

}  // namespace

// Names read from an entry are opened and removed relative to a folder, so one with a slash, which
// could lead elsewhere, is refused.
bool ours(std::string_view name) {
  return name.size() > 1 && name.starts_with('.') && name.ends_with(files::kTemporarySuffix) &&
         name.find(files::kTemporaryMarker) != std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

std::string Record::serialize() const {
  std::string out;
  field(out, kVersion);
  field(out, folder);
  field(out, std::to_string(folder_dev));
  field(out, std::to_string(folder_ino));
  field(out, target);
  field(out, temporary);
  // The place decides, not the name: with kNone the backup's name and the target's device and
  // inode are written empty even if they are set.
  const bool backed = backup_place != Place::kNone;
  std::string_view place;
  if (backup_place == Place::kBeside) place = kBeside;
  if (backup_place == Place::kInJournal) place = kInJournal;
  field(out, place);
  field(out, backed ? std::string_view(backup) : std::string_view());
  field(out, backed ? std::to_string(target_dev) : std::string());
  field(out, backed ? std::to_string(target_ino) : std::string());
  field(out, ready ? kReady : std::string_view());
  // parse() takes an empty old size to mean that nothing was expected; a real size of zero is
  // written as "0", so the two stay apart.
  field(out, expected ? std::to_string(old_size) : std::string());
  field(out, expected ? std::to_string(new_size) : std::string());
  std::string hex;
  if (expected) {
    hex.resize(digests.size() * 16);
    for (std::size_t i = 0; i < digests.size(); ++i) {
      // Each call writes 16 digits and a terminator. The terminator falls on the next digest's
      // first byte, which is then overwritten, or at the end on the string's own terminator.
      std::snprintf(hex.data() + i * 16, 17, "%016llx",
                    static_cast<unsigned long long>(digests[i]));
    }
  }
  field(out, hex);
  for (const Made* made : {&temporary_made, &backup_made}) {
    field(out, made->known ? std::to_string(made->dev) : std::string());
    field(out, made->known ? std::to_string(made->ino) : std::string());
    field(out, made->known ? std::to_string(made->uid) : std::string());
  }
  return out;
}

std::optional<Record> Record::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto end = text.find('\0');
    // A field without its end: only the last record of this version can be cut (its append was).
    if (end == std::string_view::npos) {
      if (fields.empty() || (fields[0] != kVersion && fields[0] != kVersion3)) return std::nullopt;
      break;
    }
    // The fields are views into `text`; the strings of the Record copy what they keep.
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.empty()) return std::nullopt;
  const bool older = fields.size() == kFields1 && fields[0] == kVersion1;
  const bool single = fields.size() == kFields3 && fields[0] == kVersion2;
  const bool current = fields[0] == kVersion;
  if (!older && !single) {
    // Records of this version (or of "3") follow one another; the last whole one counts.
    const std::size_t n = current ? kFields : kFields3;
    const std::size_t whole = fields.size() / n;
    if ((!current && fields[0] != kVersion3) || whole == 0) return std::nullopt;
    for (std::size_t i = 0; i < whole; ++i) {
      // Each whole record must start with the first one's version; anything else means that the
      // fields are out of step or the versions are mixed.
      if (fields[i * n] != fields[0]) return std::nullopt;
    }
    // With 47 fields of the current version, `whole` is 2: the 7 of the cut record go first, then
    // the 20 of the first record, leaving the second.
    fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(whole * n), fields.end());
    fields.erase(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>((whole - 1) * n));
  }
  Record r;
  r.folder = fields[1];
  r.target = fields[4];
  r.temporary = fields[5];
  r.backup = fields[7];
  r.ready = fields[10] == kReady;
  if (!number(fields[2], r.folder_dev) || !number(fields[3], r.folder_ino)) return std::nullopt;
  // Without a backup name, the place stays kNone and the target's device and inode stay 0,
  // whatever their fields say.
  if (!r.backup.empty()) {
    if (fields[6] == kInJournal) {
      r.backup_place = Place::kInJournal;
    } else if (fields[6] == kBeside) {
      r.backup_place = Place::kBeside;
    } else {
      return std::nullopt;
    }
    if (!number(fields[8], r.target_dev) || !number(fields[9], r.target_ino)) return std::nullopt;
  }
  // Testing `older` first matters: a record of version 1 ends at index 10.
  if (!older && !fields[11].empty()) {
    r.expected = true;
    if (!number(fields[11], r.old_size) || !number(fields[12], r.new_size) ||
        !digests_of(fields[13], r.digests)) {
      return std::nullopt;
    }
  }
  if (current) {
    std::size_t at = kFields3;
    // The same order as in serialize(): indexes 14 to 16 are the temporary's, 17 to 19 the
    // backup's.
    for (Made* made : {&r.temporary_made, &r.backup_made}) {
      if (!fields[at].empty()) {
        made->known = true;
        if (!number(fields[at], made->dev) || !number(fields[at + 1], made->ino) ||
            !number(fields[at + 2], made->uid)) {
          return std::nullopt;
        }
      }
      at += 3;
    }
  }
  // The target is opened relative to its folder, so it must be a single name, and a relative
  // folder would depend on the working directory.
  if (!r.folder.starts_with('/') || r.target.empty() || r.target.find('/') != std::string::npos)
    return std::nullopt;
  return r;
}

}  // namespace paths::write_journal
