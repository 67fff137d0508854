// The form in which a reply writes back a request's "id": for the request reader only.
#pragma once

#include <string>
#include <string_view>

namespace common::json {

// Appends `value` compact, object members in ascending byte order of their decoded keys (of a
// key given twice, the last value only), and each string, number and literal exactly as it
// stands in `value`. `value` must be one JSON value that the ordinary reader accepted, nothing
// in it deeper than kMaxDepth: its grammar is not checked again.
void write_as_sent(std::string& out, std::string_view value);

}  // namespace common::json
