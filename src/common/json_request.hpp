// A client's request frame, read with the ordinary JSON reader's rules (json.hpp), except for
// numbers beyond a double's range.
//
// The ordinary reader, parse() in json.hpp, reads a \u escape of a surrogate that is not half
// of a pair (JavaScript's JSON.stringify writes one for a lone surrogate of a string) as
// U+FFFD; the strict reader, parse_strict(), refuses it ("lone leading surrogate in hex
// escape"). Both read a number too small for a double as zero and refuse one too large
// ("number out of range").
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace common::json {

// The value of the frame. A number too large for a double does not end the reading: it reads
// as null, and the error of the first such number ("number out of range at line 1 column 12")
// is kept in `number_error`, so that the request can be answered as a request (with its id)
// instead of being lost with its text.
struct Request {
  boost::json::value value;
  std::string number_error;  // empty when every number was in range
};

// The ordinary reader's errors for text that is no JSON.
Result<Request> parse_request(std::string_view text);

}  // namespace common::json
