// The strict JSON reader (and the ordinary one): any text either reads or fails with a text;
// what reads is written in this host's form, and that form reads back to itself.
#include <string>

#include "common/json.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto strict = common::json::parse_strict(text);
  const auto loose = common::json::parse(text);
  if (strict && !loose) fuzz::fail("the strict reader took a text the ordinary reader refused");
  if (!strict) {
    if (strict.error().empty()) fuzz::fail("a refusal without a text");
    return 0;
  }
  const std::string written = common::json::write(*strict);
  const auto again = common::json::parse_strict(written);
  if (!again) fuzz::fail("written JSON does not read back: " + written + " (" + again.error() + ")");
  if (common::json::write(*again) != written) fuzz::fail("written JSON changes when read and written again");
  return 0;
}
