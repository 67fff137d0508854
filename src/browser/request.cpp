/*
 * Turns the bridge's loose JSON into a typed Request without failing on bad input. read_request()
 * stores a bad action or session as an error inside the request, so that whoever uses that field
 * meets it. control_owner() is where a stored session error surfaces, in place of an owner key.
 */
#include "browser/request.hpp"

#include <utility>

#include "common/json.hpp"

namespace browser {
namespace json = boost::json;

namespace {

using common::json::take_member;

common::Result<Action> read_action(const json::value& value) {
  if (!value.is_string()) return common::fail(std::string(kMissingAction));
  const std::string_view name = value.get_string();
  if (name == "tools") return Action::tools;
  if (name == "call") return Action::call;
  if (name == "stop") return Action::stop;
  return common::fail(std::string(kUnknownAction));
}

}  // namespace

ToolData read_tool_data(const json::value& data) {
  ToolData read{.workspace = common::json::string_member(data, "workspace")};
  const auto* name = common::json::member(data, "name");
  const auto* arguments = common::json::member(data, "arguments");
  // Name and arguments count only together: an empty name or an array as arguments leaves `call`
  // unset, with no error here.
  if (name != nullptr && name->is_string() && !name->get_string().empty() && arguments != nullptr &&
      arguments->is_object()) {
    read.call = ToolCall{.name = std::string(name->get_string()),
                         .arguments = common::json::write(*arguments)};
  }
  return read;
}

Request read_request(json::value params) {
  Request request;
  request.action = read_action(take_member(params, "action"));
  const json::value given = take_member(params, "data");
  request.data = read_tool_data(given);
  const auto* data = given.if_object();
  const auto* session = data != nullptr ? data->if_contains("session") : nullptr;
  // The raw session is kept even when it is too long: 257 bytes stay in `session` while
  // `agent_session` holds kBadSession, and 256 bytes pass in both.
  if (session != nullptr && session->is_string()) request.session = session->get_string();
  if (session == nullptr || !session->is_string() || request.session.empty() ||
      request.session.size() > kMaxSessionBytes) {
    request.agent_session = common::fail(std::string(kBadSession));
  } else {
    request.agent_session = request.session;
  }
  return request;
}

common::Result<std::string> control_owner(std::string_view connection_id, const Request& request) {
  if (!request.agent_session) return common::fail(request.agent_session.error());
  return std::string(connection_id) + ":" + *request.agent_session;
}

}  // namespace browser
