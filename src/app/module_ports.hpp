// The bridge's ports over the modules of this build (bridge/ports.hpp): each forwards the
// typed request it is given to its module, and nothing else. bridge_routes.hpp builds the set
// the application uses; tests build single ports over modules of their own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "bridge/ports.hpp"
#include "browser/browser.hpp"
#include "browser/debugging.hpp"
#include "mcp/server.hpp"
#include "node_runtime/application.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "paths/directory_access.hpp"
#include "project_paths/change.hpp"
#include "skills/transfers.hpp"

namespace app {

// node_runtime::dispatch with the call's action and data, and the sink of `callback` when it
// is set. Before a "boot" (with a "project", of a runtime not shutting down) runs on the
// blocking pool, prepare() awaits `provision`: a session that will need Node.js, when none is
// installed, gets the user's answer to the download question and the download first.
std::shared_ptr<const bridge::RuntimePort> runtime_port(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<node_runtime::environment::NodeProvision> provision);

// agent_workspace: create() inside the scopes of `access`, select() under the runtime's
// lifecycle lock.
std::shared_ptr<const bridge::AgentWorkspacePort> agent_workspace_port(
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access);

// The IPC command bodies of the projects root; a change asks with `dialog` (none: it fails
// with kNoFileDialogs).
std::shared_ptr<const bridge::ProjectsPort> projects_port(
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    project_paths::FolderDialog dialog);

// `open` runs the local environment's action "open"; the base port's answer when empty.
std::shared_ptr<const bridge::EnvironmentPort> environment_port(
    std::function<bridge::Task<common::Result<boost::json::value>>()> open);

// Local servers launched through `mcp`, remote servers through mcp_remote.
std::shared_ptr<const bridge::McpPort> mcp_port(std::shared_ptr<const mcp::Application> mcp);

// Browser control over `browser`; the debugging page through `debugging`.
std::shared_ptr<const bridge::BrowserPort> browser_port(
    std::shared_ptr<const browser::Application> browser, browser::DebuggingHooks debugging);

// Skill uploads into the skills directory of `skills`.
std::shared_ptr<const bridge::SkillsPort> skills_port(std::shared_ptr<const skills::Application> skills);

// The canonical roots of the runtime sessions open under `connection_id` (keys
// "<connection id>:<client session>" that are not closed). Nothing when the table is poisoned.
std::vector<std::filesystem::path> runtime_roots(node_runtime::sessions::RuntimeState& state,
                                                 std::string_view connection_id);

}  // namespace app
