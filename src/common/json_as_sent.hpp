// The form in which a reply writes back a request's "id": for the request reader only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace common::json {

// Appends `value` compact, object members in ascending byte order of their decoded keys (of a
// key given twice, the last value only), and each string, number and literal exactly as it
// stands in `value`. `value` must be one JSON value that the ordinary reader accepted, nothing
// in it deeper than kMaxDepth: its grammar is not checked again. `out` first gets room for the
// whole of `value`, which the written text never exceeds.
void write_as_sent(std::string& out, std::string_view value);

// What write_as_sent allocates, at most, for a value of `bytes` bytes holding `objects` objects
// with `members` members in all (nested ones counted): the room for the text it writes and the
// records of its reading.
std::size_t as_sent_cost(std::size_t bytes, std::size_t objects, std::size_t members);

}  // namespace common::json
