#include "bridge/requests.hpp"

#include "bridge/detail/frames.hpp"

namespace bridge::requests {

using detail::is_uuid;
using detail::member;
using detail::string_member;

namespace {

// Moves the member `key` out of `v`; null when `v` is no object or has no such member.
Json take(Json& v, std::string_view key) {
  auto* object = v.if_object();
  if (object == nullptr) return nullptr;
  auto* m = object->if_contains(key);
  return m != nullptr ? std::move(*m) : Json(nullptr);
}

}  // namespace

template <>
None read<None>(Json) {
  return {};
}

template <>
Runtime read<Runtime>(Json params) {
  Runtime request;
  request.action = string_member(params, "action").value_or("");
  request.data = take(params, "data");
  request.session = string_member(request.data, "session");
  request.valid = request.session && !request.session->empty() && request.session->size() <= 128 &&
                  request.action != "reset";
  return request;
}

template <>
DirectoryAccessCancel read<DirectoryAccessCancel>(Json params) {
  auto id = string_member(params, "requestId");
  if (id && !is_uuid(*id)) id.reset();
  return {.request_id = std::move(id)};
}

template <>
McpCancel read<McpCancel>(Json params) {
  return {.call_id = string_member(params, "callId")};
}

template <>
WorkspaceInfo read<WorkspaceInfo>(Json params) {
  auto session = string_member(params, "session");
  if (!session) return {.session = common::fail(std::string(kNoWorkspaceSession))};
  return {.session = std::move(*session)};
}

template <>
WorkspaceBrowse read<WorkspaceBrowse>(Json params) {
  const Json* hidden = member(params, "showHidden");
  return {.path = string_member(params, "path"),
          .show_hidden = hidden != nullptr && hidden->is_bool() && hidden->as_bool()};
}

template <>
WorkspaceCreate read<WorkspaceCreate>(Json params) {
  auto path = string_member(params, "path");
  auto name = string_member(params, "name");
  if (!path || !name) return {.target = common::fail(std::string(kNoWorkspaceTarget))};
  return {.target = WorkspaceCreate::Target{.path = std::move(*path), .name = std::move(*name)}};
}

template <>
WorkspaceSelect read<WorkspaceSelect>(Json params) {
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
SkillPrepare read<SkillPrepare>(Json params) {
  SkillPrepare request{.transfer = string_member(params, "transfer"),
                       .action = string_member(params, "action").value_or("")};
  request.params = std::move(params);
  return request;
}

template <>
SkillRemove read<SkillRemove>(Json params) {
  auto skill = string_member(params, "skill_id");
  if (!skill) return {.skill_id = common::fail(std::string(kBadSkillId))};
  return {.skill_id = std::move(*skill)};
}

template <>
McpDiscover read<McpDiscover>(Json params) {
  return {.config = take(params, "config")};
}

template <>
McpCall read<McpCall>(Json params) {
  McpCall request{.call_id = string_member(params, "callId").value_or("")};
  request.config = take(params, "config");
  request.call = take(params, "call");
  request.remote = take(params, "remote");
  return request;
}

template <>
Browser read<Browser>(Json params) {
  Browser request;
  request.action = string_member(params, "action");
  request.data = take(params, "data");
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
