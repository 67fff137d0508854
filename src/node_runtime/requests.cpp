/*
 * Turns the raw JSON parameters of the runtime actions into typed request structs. Each reader
 * works alone on the value it is given and keeps no state between calls. Required members are read
 * in a fixed order and the first failure ends the read, so that order decides which text a request
 * with several faults gets. Optional members fall back to a default or to nullopt, and some faults
 * are carried inside the request instead of failing it.
 */
#include "node_runtime/requests.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/images/images.hpp"

namespace node_runtime::requests {
namespace json = boost::json;
namespace {

using common::json::member;

// Gathers the list into a string used as a plain byte buffer, so zero bytes and bytes that aren't
// UTF-8 are kept. An empty list gives an empty string, and one bad item rejects the whole list.
common::Result<std::string> bytes_of(const json::value& params) {
  const json::value* v = member(params, "bytes");
  if (v == nullptr) return common::fail("missing field `bytes`");
  const auto* list = v->if_array();
  if (list == nullptr) return common::fail("invalid type: expected a sequence of bytes for `bytes`");
  std::string out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    // JSON integers are held as either signed or unsigned, so both kinds are tried. Whatever
    // neither branch accepts stays at -1 and fails the range test: 255 passes, while 256, -3, 1.5
    // and "7" are refused. The unsigned value is bounded before the cast so that a huge one can't
    // wrap into range.
    std::int64_t n = -1;
    if (item.is_uint64() && item.get_uint64() <= 255) n = static_cast<std::int64_t>(item.get_uint64());
    if (item.is_int64()) n = item.get_int64();
    if (n < 0 || n > 255) {
      return common::fail("invalid value: expected a byte value from 0 to 255 in `bytes`");
    }
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// True for an empty text too, since the loop then finds nothing to object to.
bool blank(std::string_view text) {
  for (const char32_t c : common::utf8::decode(text)) {
    if (!common::utf8::is_white_space(c)) return false;
  }
  return true;
}


}  // namespace

common::Result<Path> path(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  return Path{std::move(*path)};
}

common::Result<ReadText> read_text(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  return ReadText{.path = std::move(*path),
                  .offset_line = common::json::count_member(params, "offsetLine"),
                  .limit_lines = common::json::count_member(params, "limitLines")};
}

common::Result<Write> write(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  // A failed byte list doesn't fail the reader: the Result is stored whole, and the caller must
  // test it before using the bytes.
  return Write{.path = std::move(*path), .bytes = bytes_of(params)};
}

common::Result<WriteText> write_text(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  auto content = value(params, "content");
  if (!content) return common::fail(content.error());
  return WriteText{.path = std::move(*path),
                   .content = std::move(*content),
                   .approved_path = common::json::string_member(params, "approvedPath"),
                   .append = common::json::true_member(params, "append")};
}

common::Result<Edit> edit(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  return Edit{.path = std::move(*path),
              .approved_path = common::json::string_member(params, "approvedPath"),
              .old_text = common::json::string_member(params, "oldText"),
              .new_text = common::json::string_member(params, "newText"),
              .replace_all = common::json::true_member(params, "replaceAll")};
}

// With both members bad, the error for "path" is the one returned.
common::Result<Rename> rename(const json::value& params) {
  auto path = path_value(params, "path");
  if (!path) return common::fail(path.error());
  auto destination = path_value(params, "destination");
  if (!destination) return common::fail(destination.error());
  return Rename{.path = std::move(*path), .destination = std::move(*destination)};
}

common::Result<ReadImages> read_images(const json::value& params) {
  const json::value* paths = member(params, "paths");
  const json::array* list = paths != nullptr ? paths->if_array() : nullptr;
  if (list == nullptr || list->empty() || list->size() > images::kMaxPaths) {
    return common::fail(std::string(images::kBadPaths));
  }
  ReadImages out;
  // Each item yields exactly one entry, so positions match the request: ["a.png", " ", 3] becomes
  // "a.png", nullopt, nullopt.
  for (const auto& item : *list) {
    if (!item.is_string() || blank(item.get_string())) {
      out.paths.emplace_back(std::nullopt);
    } else {
      out.paths.emplace_back(std::string(item.get_string()));
    }
  }
  return out;
}

common::Result<Watch> watch(const json::value& params) {
  Watch out;
  if (const auto* excludes = member(params, "excludes"); excludes != nullptr && excludes->is_array()) {
    // The defaults go as soon as a list is given, so [] and [1] both leave no excludes, while a
    // text such as "dist" in place of a list keeps them.
    out.excludes.clear();
    for (const auto& item : excludes->get_array()) {
      if (!item.is_string()) continue;
      if (auto checked = common::text_without_nul(item.get_string(), "excludes"); !checked) {
        return common::fail(checked.error());
      }
      out.excludes.emplace_back(item.get_string());
    }
  }
  const auto* content = member(params, "includeContent");
  // Only a JSON false turns this off; null, 0 or the text "false" leave it on.
  out.include_content = content == nullptr || !content->is_bool() || content->get_bool();
  return out;
}

Boot boot(const json::value& params) {
  Boot out;
  out.project = common::json::string_member(params, "project");
  // The lossy, trimmed copy serves the blank test alone. The title is stored as sent, so " a "
  // keeps its spaces and "  " leaves the title unset.
  if (auto title = common::json::string_member(params, "title");
      title && !common::utf8::trim(common::utf8::lossy(*title)).empty()) {
    out.title = std::move(*title);
  }
  out.agent_session = common::json::string_member(params, "agentSession");
  const auto* include = member(params, "includeEnvironment");
  out.include_environment = include == nullptr || !include->is_bool() || include->get_bool();
  return out;
}

}  // namespace node_runtime::requests
