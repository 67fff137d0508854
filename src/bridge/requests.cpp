#include "bridge/requests.hpp"

#include "bridge/detail/frames.hpp"

namespace bridge::requests {

using detail::is_uuid;
using detail::member;
using detail::string_member;
using detail::value_or_null;

template <>
None read<None>(const Json&) {
  return {};
}

template <>
Runtime read<Runtime>(const Json& params) {
  Runtime request;
  request.action = string_member(params, "action").value_or("");
  request.data = value_or_null(params, "data");
  request.session = string_member(request.data, "session");
  request.valid = request.session && !request.session->empty() && request.session->size() <= 128 &&
                  request.action != "reset";
  return request;
}

template <>
DirectoryAccessCancel read<DirectoryAccessCancel>(const Json& params) {
  auto id = string_member(params, "requestId");
  if (id && !is_uuid(*id)) id.reset();
  return {.request_id = std::move(id)};
}

template <>
McpCancel read<McpCancel>(const Json& params) {
  return {.call_id = string_member(params, "callId")};
}

template <>
WorkspaceInfo read<WorkspaceInfo>(const Json& params) {
  auto session = string_member(params, "session");
  if (!session) return {.session = common::fail(std::string(kNoWorkspaceSession))};
  return {.session = std::move(*session)};
}

template <>
WorkspaceBrowse read<WorkspaceBrowse>(const Json& params) {
  const Json* hidden = member(params, "showHidden");
  return {.path = string_member(params, "path"),
          .show_hidden = hidden != nullptr && hidden->is_bool() && hidden->as_bool()};
}

template <>
WorkspaceCreate read<WorkspaceCreate>(const Json& params) {
  auto path = string_member(params, "path");
  auto name = string_member(params, "name");
  if (!path || !name) return {.target = common::fail(std::string(kNoWorkspaceTarget))};
  return {.target = WorkspaceCreate::Target{.path = std::move(*path), .name = std::move(*name)}};
}

template <>
WorkspaceSelect read<WorkspaceSelect>(const Json& params) {
  auto session = string_member(params, "session");
  auto directory = string_member(params, "directory");
  if (!session || !directory) return {.target = common::fail(std::string(kNoWorkspaceSelection))};
  if (session->empty() || session->size() > 256) {
    return {.target = common::fail(std::string(kBadAgentSession))};
  }
  return {.target = WorkspaceSelect::Target{.session = std::move(*session),
                                            .directory = std::move(*directory)}};
}

template <>
SkillPrepare read<SkillPrepare>(const Json& params) {
  return {.transfer = string_member(params, "transfer"),
          .action = string_member(params, "action").value_or(""),
          .params = params};
}

template <>
SkillRemove read<SkillRemove>(const Json& params) {
  auto skill = string_member(params, "skill_id");
  if (!skill) return {.skill_id = common::fail(std::string(kBadSkillId))};
  return {.skill_id = std::move(*skill)};
}

template <>
McpDiscover read<McpDiscover>(const Json& params) {
  return {.config = value_or_null(params, "config")};
}

template <>
McpCall read<McpCall>(const Json& params) {
  return {.call_id = string_member(params, "callId").value_or(""),
          .config = value_or_null(params, "config"),
          .call = value_or_null(params, "call"),
          .remote = value_or_null(params, "remote")};
}

template <>
Browser read<Browser>(const Json& params) {
  Browser request;
  request.action = string_member(params, "action");
  request.data = value_or_null(params, "data");
  auto session = string_member(request.data, "session");
  request.session = session.value_or("");
  if (!session || session->empty() || session->size() > 256) {
    request.agent_session = common::fail(std::string(kBadAgentSession));
  } else {
    request.agent_session = std::move(*session);
  }
  return request;
}

}  // namespace bridge::requests
