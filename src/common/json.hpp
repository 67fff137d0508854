// JSON text as this host writes and strictly reads it.
//
// write(): compact, object members in ascending byte order of their keys at every level
// (values received from a client and written back included). Integers are written as
// integers; a double that holds a whole number keeps ".0" (960.0); other doubles use the
// shortest form that reads back to the same value (0.1, 1e21, 1.5e-7). Non-finite doubles
// are written as null.
//
// Records (typed structures) keep their field order: build them with write_record(), which
// writes the given object's top-level members in insertion order and everything below
// them as write() does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace common::json {

std::string write(const boost::json::value& value);
void write_to(std::string& out, const boost::json::value& value);

std::string write_record(const boost::json::object& record);
void write_record_to(std::string& out, const boost::json::object& record);

// Appends a JSON string literal (quoted and escaped) for `s`.
void write_string(std::string& out, std::string_view s);
// Appends a double in the number form described above.
void write_double(std::string& out, double d);
// Appends the JSON list of the byte values of `bytes` ("[104,105]"), the text write() gives
// for the same list as a tree.
void write_byte_list(std::string& out, std::string_view bytes);

// JSON text already written in this host's form, to be placed unchanged where a value goes.
// Large answers (a file's bytes) are produced as text so that they never exist as a tree of
// values, which costs tens of bytes per element.
struct Written {
  std::string text;
};

// An operation's result: a tree of values, or text already written.
using Answer = std::variant<boost::json::value, Written>;

// The JSON list of the byte values of `bytes`, one integer from 0 to 255 per byte
// ("[104,105]"), written straight into a text of exactly its size.
Written byte_list(std::string_view bytes);

// The JSON list of the byte values of `bytes` as a tree (for events built as trees).
boost::json::array byte_array(std::string_view bytes);

// Members of a received value, for the readers of requests. A value that is not an object has
// no members; it is not an error if a member is missing or has another kind: the caller
// decides what that means.
//
// member(): the member `key`, or null.
// take_member(): moves the member `key` out of `value` (left in place as the moved-from
// value); null when there is none.
// string_member(): its text when it is a JSON string.
// true_member(): true only when it is JSON true.
// count_member(): its value when it is a non-negative JSON integer; non_negative() the same
// for a value already looked up (null gives nullopt).
const boost::json::value* member(const boost::json::value& value, std::string_view key);
boost::json::value take_member(boost::json::value& value, std::string_view key);
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key);
bool true_member(const boost::json::value& value, std::string_view key);
std::optional<std::uint64_t> count_member(const boost::json::value& value, std::string_view key);
std::optional<std::uint64_t> non_negative(const boost::json::value* value);

// Strict reader: one JSON text, nothing but whitespace after it, no object with two members
// of the same key. Errors name what went wrong with its line and column, for example
// "duplicate field `id` at line 1 column 18" or "trailing characters at line 1 column 5".
Result<boost::json::value> parse_strict(std::string_view text);

// Ordinary reader (duplicate keys: the last one wins), with the same error form.
Result<boost::json::value> parse(std::string_view text);

// An estimate, from one pass over `text` that allocates nothing and keeps a fixed amount of
// state whatever the text's size or nesting, of the bytes that parsing it allocates; never
// below what parse() or parse_request() allocates, also for text that is no JSON. A string
// costs about its length, a list of small numbers about eight times its text (16 bytes a
// value), a list or object nested deeper than the readers go a few dozen bytes. A request's
// "id" counts again, beyond its value: its text as the reply writes it back (json_request.hpp)
// with what writing that costs, and one more copy of its value and text, which the request's
// holder may make while it holds the request. Both readers make long texts' lists and objects
// with exactly their room.
std::size_t parse_cost(std::string_view text);

}  // namespace common::json

namespace common {

// Reads the required string member `key` of a JSON argument object. Fails with
// missing_parameter(key), "缺少参数 <key>", when `args` is not an object, or the member is
// missing or not a string.
Result<std::string> text(const boost::json::value& args, std::string_view key);

}  // namespace common
