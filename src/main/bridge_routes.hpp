// What the bridge's WebSocket methods reach in this build: the agent runtime, the agent
// workspaces, the projects root, the directory-access scopes, the MCP client (local
// servers through `mcp`, mcp::default_application() when none is given, and remote servers),
// browser control over `browser_state` (a state of its own when none is given; the tool
// server launched like any local MCP server, rooted in a runtime session of the requesting
// connection) and skills in app_paths::skills_directory(). "local_environment_open" runs
// `local_environment_open` when one is given.
// "project_directory_change" asks for the new root with `project_folder_dialog` (without one
// it fails with kNoFileDialogs).
//
// Before a "boot" runs on the blocking pool, the route awaits `node_provision` (one of
// its own when none is given): a session that will need Node.js, when none is
// installed, gets the user's answer to the download question and the download first, so that
// the blocking job never waits for the user.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "browser/browser.hpp"
#include "browser/debugging.hpp"
#include "bridge/routes.hpp"
#include "mcp/server.hpp"
#include "node_runtime/application.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "project_paths/change.hpp"
#include "skills/transfers.hpp"

namespace app {

// Routes over the agent runtime's application value. The routes share ownership of it and
// of the states it names (`runtime_state`, `access`), so a connection that ends after the
// application handle has gone away still finds them.
std::shared_ptr<const bridge::Routes> bridge_routes(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<directory_access::DirectoryAccessState> access,
    std::function<bridge::Task<common::Result<boost::json::value>>()> local_environment_open = nullptr,
    std::shared_ptr<node_runtime::environment::NodeProvision> node_provision = nullptr,
    project_paths::FolderDialog project_folder_dialog = nullptr,
    std::shared_ptr<const mcp::Application> mcp_app = nullptr,
    std::shared_ptr<browser::BrowserState> browser_state = nullptr,
    browser::DebuggingHooks debugging = {});

// The seams of "browser" and "chrome_open_debugging".
void wire_browser(bridge::Routes& routes, std::shared_ptr<const browser::Application> browser,
                  browser::DebuggingHooks debugging);

// The six skill seams.
void wire_skills(bridge::Routes& routes, std::shared_ptr<const skills::Application> skills);

// The canonical roots of the runtime sessions open under `connection_id` (keys
// "<connection id>:<client session>" that are not closed). Nothing when the table is poisoned.
std::vector<std::filesystem::path> runtime_roots(node_runtime::sessions::RuntimeState& state,
                                                 std::string_view connection_id);

}  // namespace app
