// The write journal's record of one write in flight, and its bytes in an entry file.
//
// An entry file holds one or more records one after the other; each change of a write appends
// the whole record anew, and the last whole record counts, so a kill that cuts an append leaves
// the record before it (which was true until the step the new one announces). Records are read
// and written only here. Records of older builds ("quorvane-write-1" to "-3") are still read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paths::write_journal {

// One entry: what a write in flight records, written and read only through serialize() and
// parse().
struct Record {
  enum class Place { kNone, kBeside, kInJournal };

  std::string folder;  // the target's folder, an absolute path, as it was when the write began
  dev_t folder_dev = 0;
  ino_t folder_ino = 0;
  std::string target;     // one name in `folder`
  std::string temporary;  // the temporary's name, or empty
  Place backup_place = Place::kNone;
  std::string backup;  // the backup's name, or empty
  dev_t target_dev = 0;
  ino_t target_ino = 0;
  bool ready = false;  // the backup is complete and flushed
  // What the write in place gives its target (journal_rule.hpp); absent (false) in an entry of
  // an older build and in one of a write through a temporary.
  bool expected = false;
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  std::vector<std::uint64_t> digests;  // one per piece of the new content, in order
  // The file a write made (the temporary, the backup), as it was made: a file at its name is used
  // only when it is this one. Unknown in an entry of an older build and when the kill came
  // between the file's creation and its record.
  struct Made {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
  };
  Made temporary_made;
  Made backup_made;

  // Whether the record names a complete backup of the target's old content: the only case in
  // which the target may hold something other than its old content.
  bool backed_up() const { return ready && backup_place != Place::kNone && !backup.empty(); }

  // One record's bytes; an entry file holds one or more of them, one after the other.
  std::string serialize() const;
  // The last whole record of an entry file's bytes (of this version, whose last record may be
  // cut, or of an older build); nothing when they are not an entry.
  static std::optional<Record> parse(std::string_view text);
};

// Whether `name` is one that only our own writes give: a temporary or a backup of
// files::temporary_name().
bool ours(std::string_view name);

}  // namespace paths::write_journal
