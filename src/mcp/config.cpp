/*
 * Turns parsed JSON values into the two records and words the errors for values that do not fit.
 * Each record reader accepts an array, read by position, or an object, read by key, and sends
 * nearly all fields through small typed helpers whose failure text is passed up unchanged. The
 * first failure ends the read, so a caller gets either a complete record or one message. Nothing
 * is shared between calls, so they may come in any order.
 */
#include "mcp/config.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/json.hpp"

namespace mcp {

namespace json = boost::json;

namespace {

// Returns a Status, so callers take its error() and wrap it again for their own result type. The
// number 5 where a string is wanted gives "invalid type: integer `5`, expected a string"; the
// field is not named.
common::Status wrong_kind(const json::value& found, std::string_view expected) {
  return common::fail("invalid type: " + describe(found) + ", expected " + std::string(expected));
}

common::Result<std::string> read_string(const json::value& v) {
  if (!v.is_string()) return common::fail(wrong_kind(v, "a string").error());
  return std::string(v.get_string());
}

// One element that is not a string fails the whole list. An empty array gives an empty list, while
// null is refused as a wrong kind.
common::Result<std::vector<std::string>> read_strings(const json::value& v) {
  if (!v.is_array()) return common::fail(wrong_kind(v, "a sequence").error());
  std::vector<std::string> out;
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    auto text = read_string(item);
    if (!text) return common::fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Pairs go into a vector in the order the object iterates its members. Their names are unique
// because a JSON object holds each key once, so no check for duplicates is needed here.
common::Result<std::vector<std::pair<std::string, std::string>>> read_string_map(
    const json::value& v) {
  if (!v.is_object()) return common::fail(wrong_kind(v, "a map").error());
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(v.get_object().size());
  for (const auto& member : v.get_object()) {
    auto text = read_string(member.value());
    if (!text) return common::fail(text.error());
    out.emplace_back(std::string(member.key()), std::move(*text));
  }
  return out;
}

common::Result<std::optional<std::string>> read_optional_string(const json::value& v) {
  // Null is a success that holds an empty optional, which callers must keep apart from a failed
  // result.
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_string(v);
  if (!text) return common::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

std::string length_error(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

}  // namespace

std::string describe(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case json::kind::double_: {
      std::string number;
      common::json::write_double(number, value.get_double());
      return "floating point `" + number + "`";
    }
    case json::kind::string: {
      std::string quoted;
      common::json::write_string(quoted, value.get_string());
      return "string " + quoted;
    }
    case json::kind::array:
      return "sequence";
    case json::kind::object:
      return "map";
  }
  // Each kind has returned by now; this only gives the function a result on the path past the
  // switch.
  return "value";
}

common::Result<LocalConfig> read_local_config(const json::value& value) {
  constexpr std::string_view kRecord = "struct LocalConfig";
  LocalConfig config;
  if (const auto* array = value.if_array()) {
    // Both directions of a wrong length have their own wording: three elements give "invalid
    // length 3, expected struct LocalConfig with 4 elements", five give "invalid length 5,
    // expected fewer elements in array".
    if (array->size() < 4) {
      return common::fail(length_error(array->size(), "struct LocalConfig with 4 elements"));
    }
    if (array->size() > 4)
      return common::fail(length_error(array->size(), "fewer elements in array"));
    auto command = read_string((*array)[0]);
    if (!command) return common::fail(command.error());
    auto args = read_strings((*array)[1]);
    if (!args) return common::fail(args.error());
    auto env = read_string_map((*array)[2]);
    if (!env) return common::fail(env.error());
    auto cwd = read_optional_string((*array)[3]);
    if (!cwd) return common::fail(cwd.error());
    // The record is filled only after all four positions were read, and the lowest bad position
    // decides the message.
    config.command = std::move(*command);
    config.args = std::move(*args);
    config.env = std::move(*env);
    config.cwd = std::move(*cwd);
    return config;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return common::fail(wrong_kind(value, kRecord).error());
  // Only the command is required, and the flag records that its key was seen, so an empty string
  // still counts as present. The other fields keep their empty defaults when their keys are
  // absent.
  bool have_command = false;
  for (const auto& member : *object) {
    const auto key = member.key();
    if (key == "command") {
      auto command = read_string(member.value());
      if (!command) return common::fail(command.error());
      config.command = std::move(*command);
      have_command = true;
    } else if (key == "args") {
      auto args = read_strings(member.value());
      if (!args) return common::fail(args.error());
      config.args = std::move(*args);
    } else if (key == "env") {
      auto env = read_string_map(member.value());
      if (!env) return common::fail(env.error());
      config.env = std::move(*env);
    } else if (key == "cwd") {
      auto cwd = read_optional_string(member.value());
      if (!cwd) return common::fail(cwd.error());
      config.cwd = std::move(*cwd);
    }
  }
  if (!have_command) return common::fail("missing field `command`");
  return config;
}

common::Result<ToolCall> read_tool_call(const json::value& value) {
  constexpr std::string_view kRecord = "struct ToolCall";
  ToolCall call;
  if (const auto* array = value.if_array()) {
    if (array->empty()) return common::fail(length_error(0, "struct ToolCall with 2 elements"));
    if (array->size() > 2)
      return common::fail(length_error(array->size(), "fewer elements in array"));
    auto name = read_string((*array)[0]);
    if (!name) return common::fail(name.error());
    call.name = std::move(*name);
    // With a single element the arguments stay null, the same result as an object without that
    // key. No kind is checked here; callable() does that before sending.
    if (array->size() == 2) call.arguments = (*array)[1];
    return call;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return common::fail(wrong_kind(value, kRecord).error());
  bool have_name = false;
  for (const auto& member : *object) {
    if (member.key() == "name") {
      auto name = read_string(member.value());
      if (!name) return common::fail(name.error());
      call.name = std::move(*name);
      have_name = true;
    } else if (member.key() == "arguments") {
      call.arguments = member.value();
    }
  }
  if (!have_name) return common::fail("missing field `name`");
  return call;
}

}  // namespace mcp
