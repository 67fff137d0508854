// The restore rule of the write journal: what a target holds after a write in place was killed,
// and so whether its old content may be written back.
//
// Before the target's first byte changes, a write in place records the old size (that of its
// backup), the new size and a digest of every piece of the new content, the pieces cut at every
// 4 KiB page boundary and at both sizes (expected_digests()). A kill cuts the write (or a copy of
// the old content back) between pages, so a target the kill left has a size between the old one
// and the new one (or, in a copy back, down to the backup's first hole), and each of its pieces is
// the old content's (zeros past the old end), the new content's (by its digest), or zeros past the
// smaller size (space reserved for the write). what_it_holds() tells four cases apart:
//  - kOld: exactly the old content (the backup's bytes): nothing to put back;
//  - kNew: exactly the whole new content: the write is complete, nothing to put back;
//  - kCut: any other mix of the pieces above: a torn target, the only one that is restored;
//  - kOther: anything else: the target changed after the kill and keeps what it holds.
// An entry of an older build records no digests: its target is kOld or kOther.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "paths/journal_record.hpp"

namespace paths::write_journal {

enum class Holds { kOld, kNew, kCut, kOther };

// What the open target `target` holds against the open backup `backup` (the very file the write
// made) and the record `r`. Reads a page of each file at a time; leaves `backup`'s position at
// its start. kOther when a file cannot be read.
Holds what_it_holds(int target, int backup, const Record& r);

// The digests of the pieces of `bytes`, the new content of a target of `old_size` bytes.
std::vector<std::uint64_t> expected_digests(std::string_view bytes, std::uint64_t old_size);

}  // namespace paths::write_journal
