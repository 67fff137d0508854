/*
 * Turns the raw parts of an IPC call into usable values: looks up request headers, decodes the
 * command from the path, and pairs each answer body with its status and content type.
 */
#include "desktop/ipc_types.hpp"

#include "common/json.hpp"

namespace desktop::ipc {

// The comparison is exact, so a name with capitals finds nothing. The first match wins, and the
// view points into this request's headers, so it must not outlive them.
std::string_view Request::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return {};
}

Response Response::json(const boost::json::value& value) {
  return Response{.status = 200, .content_type = std::string(kJson), .body = common::json::write(value)};
}

Response Response::json_text(std::string text) {
  return Response{.status = 200, .content_type = std::string(kJson), .body = std::move(text)};
}

Response Response::raw(std::string bytes) {
  return Response{.status = 200, .content_type = std::string(kOctets), .body = std::move(bytes)};
}

Response Response::error(std::string_view text) {
  return Response{.status = 400, .content_type = std::string(kText), .body = std::string(text)};
}

std::string decode_command(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must lie inside the path: "%3A" gives 3 * 16 + 10 = 58, ':', while "%3" stays as
    // text. Output isn't rescanned, so "%253A" becomes "%3A".
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex(path[i + 1]), lo = hex(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

}  // namespace desktop::ipc
