// Members of received JSON values (json.hpp).
#include "common/json.hpp"

#include <boost/json/value.hpp>

namespace common::json {


// A member holding JSON null gives a non-null pointer, so it differs from a missing one.
const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

// The key itself stays in the object. A null result does not tell a missing member from one that
// held JSON null.
boost::json::value take_member(boost::json::value& value, std::string_view key) {
  auto* object = value.if_object();
  auto* found = object != nullptr ? object->if_contains(key) : nullptr;
  return found != nullptr ? std::move(*found) : boost::json::value(nullptr);
}

// Copies the text; an empty string is still a value, not nullopt.
std::optional<std::string> string_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

bool true_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

// Both integer kinds must be tried: the reader stores 5 as int64 and only numbers above INT64_MAX
// as uint64. -1 gives nullopt, and so does 5.0, which is a double.
std::optional<std::uint64_t> non_negative(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const boost::json::value& value, std::string_view key) {
  return non_negative(member(value, key));
}

}  // namespace common::json

namespace common {

// An empty string passes as present.
Result<std::string> text(const boost::json::value& args, std::string_view key) {
  if (auto found = json::string_member(args, key)) return std::move(*found);
  return fail(missing_parameter(key));
}

}  // namespace common
