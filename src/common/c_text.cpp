/*
 * The checks here search a whole text for a NUL byte and turn a hit into an error. The two readers
 * build on them: each takes the member through text(), passes its error on unchanged, and only
 * then searches the value, which is returned unaltered.
 */
#include "common/c_text.hpp"

#include <boost/json/value.hpp>

#include "common/json.hpp"

namespace common {

// The search goes by the view's length, so a NUL in last place is found too; an empty text holds
// none.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

Status path_without_nul(std::string_view path) {
  if (has_nul(path)) return fail(std::string(kPathHasNul));
  return {};
}

std::string nul_in_parameter(std::string_view key) {
  return "参数 " + std::string(key) + " 包含空字符";
}

Status text_without_nul(std::string_view text, std::string_view key) {
  if (has_nul(text)) return fail(nul_in_parameter(key));
  return {};
}

Result<std::string> path_text(const boost::json::value& args, std::string_view key) {
  auto value = text(args, key);
  if (!value) return value;
  if (auto checked = path_without_nul(*value); !checked) return fail(checked.error());
  return value;
}

Result<std::string> c_text(const boost::json::value& args, std::string_view key) {
  auto value = text(args, key);
  if (!value) return value;
  if (auto checked = text_without_nul(*value, key); !checked) return fail(checked.error());
  return value;
}

}  // namespace common
