// The strict JSON reader (and the ordinary one and the request reader): any text either reads
// or fails with a text; what reads is written in this host's form, and that form reads back to
// itself. The request reader takes what the ordinary reader takes, and the same value, and an
// id it keeps as written reads back to the id it read.
#include <string>

#include "common/json.hpp"
#include "common/json_request.hpp"
#include "fuzz.hpp"

namespace {

void check_request(std::string_view text, const common::Result<boost::json::value>& loose) {
  const auto request = common::json::parse_request(text);
  if (loose && !request) fuzz::fail("the request reader refused a text the ordinary reader took");
  if (!request) return;
  const bool unread = !request->number_error.empty() || !request->depth_error.empty();
  if (!loose && !unread) fuzz::fail("the request reader took a text the ordinary reader refused: " + loose.error());
  if (loose && (unread || *loose != request->value)) fuzz::fail("the request reader read another value");
  if (!request->depth_error.empty()) return;
  const auto echoed = common::json::parse_request(request->id);
  if (!echoed) fuzz::fail("the id as sent does not read: " + request->id);
  const auto* id = common::json::member(request->value, "id");
  if (echoed->value != (id != nullptr ? *id : boost::json::value(nullptr))) {
    fuzz::fail("the id as sent reads as another value: " + request->id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto strict = common::json::parse_strict(text);
  const auto loose = common::json::parse(text);
  check_request(text, loose);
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
