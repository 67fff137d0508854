// A client's request frame, read with the ordinary JSON reader's rules (json.hpp), except for
// numbers beyond a double's range and values nested too deep, and with its "id" kept as the
// client wrote it.
//
// The ordinary reader, parse() in json.hpp, reads a \u escape of a surrogate that is not half
// of a pair (JavaScript's JSON.stringify writes one for a lone surrogate of a string) as
// U+FFFD; the strict reader, parse_strict(), refuses it ("lone leading surrogate in hex
// escape"). Both read a number too small for a double as zero and refuse one too large
// ("number out of range"), and both refuse a value inside more than kMaxDepth lists and
// objects ("recursion limit exceeded").
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace common::json {

// Values inside more lists and objects than this (the top-level value is inside none) are too
// deep for the readers.
inline constexpr int kMaxDepth = 128;

// The value of the frame. Two kinds of valid JSON do not end the reading, so that the request
// can be answered as a request (with its id) instead of being lost with its text:
// - a number too large for a double reads as null, and the error of the first such number
//   ("number out of range at line 1 column 12") is kept in `number_error`;
// - a value inside more than kMaxDepth lists and objects is checked to its end without being
//   built and reads as null (the list or object that holds it keeps its other members), and
//   the error of the first one ("recursion limit exceeded at line 1 column 140") is kept in
//   `depth_error`. The reading itself never goes deeper than kMaxDepth, whatever the text.
struct Request {
  boost::json::value value;
  // The "id" member of the frame as a reply writes it back: each string, number and literal in
  // it as the client wrote it (a lone surrogate escape reads back as the same lone surrogate),
  // lists and objects compact with their members in ascending byte order of their keys, a key
  // given twice written once, with its last value. "null" when the frame is no object, has no
  // "id", or its id holds the too deep value.
  std::string id = "null";
  std::string number_error;  // empty when every number was in range
  std::string depth_error;   // empty when no value was too deep
};

// The ordinary reader's errors for text that is no JSON.
Result<Request> parse_request(std::string_view text);

}  // namespace common::json
