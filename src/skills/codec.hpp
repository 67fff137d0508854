// The two encodings a skill upload arrives in: the client's transfer id (a UUID) and the
// chunks of the archive (standard base64). Pure functions, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace skills {

using Uuid = std::array<std::uint8_t, 16>;

// Reads a UUID in any of its usual textual forms: hyphenated ("67e55044-10b1-426f-9247-
// bb680e5fe0c8"), simple (32 hexadecimal digits), braced ("{…}") and "urn:uuid:…", digits in
// either case. Fails with a description of the fault ("invalid length …", "invalid character
// …", "invalid group length …").
common::Result<Uuid> parse_uuid(std::string_view text);

// The lower-case hyphenated form.
std::string format_uuid(const Uuid& uuid);

// Decodes standard base64 (alphabet A-Z a-z 0-9 + /) with the padding required: the length is
// a multiple of four, "=" appears only as the last one or two characters, and the bits that
// padding leaves over are zero. Fails with a description of the first fault, its offset
// included.
common::Result<std::string> decode_base64(std::string_view text);

}  // namespace skills
