// The bridge's "browser" request: {"action", "data": {"session", "workspace"?, "name"?,
// "arguments"?}}, read once when it arrives. The action becomes an Action, the rest of "data"
// the ToolData that the operations (browser.hpp) take.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "browser/records.hpp"
#include "common/result.hpp"

namespace browser {

inline constexpr std::string_view kBadSession = "Agent 会话编号无效";
inline constexpr std::string_view kMissingAction = "缺少浏览器操作";
inline constexpr std::string_view kUnknownAction = "未知的浏览器操作";
inline constexpr std::size_t kMaxSessionBytes = 256;

struct Request {
  // kMissingAction when "action" is no string, kUnknownAction when it names no Action.
  common::Result<Action> action;
  // data.session as sent, "" when absent or not a string.
  std::string session;
  // data.session when it is a text of 1 to kMaxSessionBytes bytes, else kBadSession.
  common::Result<std::string> agent_session;
  // The members of "data" that the operations use.
  ToolData data;
};

// Takes the members it keeps out of `params`; a value that is no object reads as one without
// members. Never fails as such: the failures are kept in the request (above).
Request read_request(boost::json::value params);

// The members of a request's "data" (above); never fails.
ToolData read_tool_data(const boost::json::value& data);

// The owner key "<connection id>:<agent session>", or the request's kBadSession.
common::Result<std::string> control_owner(std::string_view connection_id, const Request& request);

}  // namespace browser
