/*
 * Appends batch answers as JSON to the caller's string and fetches required text members from
 * operations.
 */
#include "storage/reply.hpp"

#include "common/json.hpp"

namespace storage {

// Existing content of out is kept; an empty list appends just [].
void write_replies(std::string& out, const std::vector<Reply>& replies) {
  out.push_back('[');
  bool first = true;
  for (const auto& reply : replies) {
    if (!first) out.push_back(',');
    first = false;
    out.append(reply.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"value\":");
    common::json::write_to(out, reply.value);
    out.append(",\"error\":");
    if (reply.error) {
      common::json::write_string(out, *reply.error);
    } else {
      out.append("null");
    }
    out.push_back('}');
  }
  out.push_back(']');
}

// The returned view points into operation, so copy it before that value changes or dies. An empty
// string counts as present.
common::Result<std::string_view> text(const boost::json::value& operation,
                                      std::string_view key) {
  const auto* member = common::json::member(operation, key);
  if (member != nullptr && member->is_string()) return std::string_view(member->get_string());
  return common::fail("缺少存储参数 " + std::string(key));
}

}  // namespace storage
