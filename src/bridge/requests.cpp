/*
 * Turns a frame's params into the request struct of its method through one specialisation of read
 * per type. Simple members are picked out and checked here, while nested values go to the reader
 * of the module that owns them. Bad input ends up as an empty optional, a flag or a stored error
 * inside the returned struct.
 */
#include "bridge/requests.hpp"

#include "agent_workspace/wire.hpp"
#include "bridge/detail/frames.hpp"

namespace bridge::requests {

using common::json::string_member;
using common::json::take_member;
using detail::is_uuid;

template <>
None read<None>(Json) {
  return {};
}

template <>
Runtime read<Runtime>(Json params) {
  Runtime request;
  request.action = string_member(params, "action").value_or("");
  request.data = take_member(params, "data");
  // Read from request.data, since the line above has already taken "data" out of params.
  request.session = string_member(request.data, "session");
  // The length counts bytes: 128 pass, 129 do not. An invalid request still keeps its action,
  // session and data.
  request.valid = request.session && !request.session->empty() && request.session->size() <= 128 &&
                  request.action != "reset";
  return request;
}

template <>
DirectoryAccessCancel read<DirectoryAccessCancel>(Json params) {
  auto id = string_member(params, "requestId");
  // A malformed id becomes the same as an absent one.
  if (id && !is_uuid(*id)) id.reset();
  return {.request_id = std::move(id)};
}

template <>
McpCancel read<McpCancel>(Json params) {
  return {.call_id = string_member(params, "callId")};
}

template <>
WorkspaceInfo read<WorkspaceInfo>(Json params) {
  return {.request = agent_workspace::read_info(params)};
}

template <>
WorkspaceBrowse read<WorkspaceBrowse>(Json params) {
  return {.request = agent_workspace::read_browse(params)};
}

template <>
WorkspaceCreate read<WorkspaceCreate>(Json params) {
  return {.request = agent_workspace::read_create(params)};
}

template <>
WorkspaceSelect read<WorkspaceSelect>(Json params) {
  return {.request = agent_workspace::read_select(params)};
}

template <>
SkillPrepare read<SkillPrepare>(Json params) {
  return {.step = skills::read_step(params)};
}

template <>
SkillRemove read<SkillRemove>(Json params) {
  auto skill = string_member(params, "skill_id");
  // Only a missing or non-string id fails; an empty string passes on as it is.
  if (!skill) return {.skill_id = common::fail(std::string(kBadSkillId))};
  return {.skill_id = std::move(*skill)};
}

template <>
McpDiscover read<McpDiscover>(Json params) {
  return {.config = mcp::read_local_config(take_member(params, "config"))};
}

template <>
McpCall read<McpCall>(Json params) {
  McpCall request{.call_id = string_member(params, "callId").value_or(""),
                  .call = mcp::read_tool_call(take_member(params, "call"))};
  // The kind of "remote" alone decides: null or a string selects the local config, while an object
  // that fails to read keeps its error in the remote alternative, without falling back.
  if (const Json remote = take_member(params, "remote"); remote.is_object()) {
    request.server = mcp_remote::read_remote_config(remote);
  } else {
    request.server = mcp::read_local_config(take_member(params, "config"));
  }
  return request;
}

template <>
Browser read<Browser>(Json params) {
  return {.request = browser::read_request(std::move(params))};
}

}  // namespace bridge::requests
