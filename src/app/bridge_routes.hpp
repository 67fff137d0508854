// What the bridge's WebSocket methods reach in this build: the set of the modules' ports
// (bridge/ports.hpp) over the agent runtime, the agent workspaces, the projects root, the
// directory-access scopes, the MCP clients (local servers through `mcp`,
// mcp::default_application() when none is given, and remote servers), browser control over
// `browser_state` (a state of its own when none is given; the tool server launched like any
// local MCP server, rooted in a runtime session of the requesting connection) and skills in
// paths::app_paths::skills_directory(). "local_environment_open" runs the action "open" of
// `local_environment` when one is given. "project_directory_change" asks for the new root with
// `project_folder_dialog` (without one the dialog fails with kNoFileDialogs). A "boot" awaits
// `node_provision` first (one of its own when none is given). Only this file wires the ports:
// a new bridge method of a module that has its port here touches nothing in src/app.
#pragma once

#include <functional>
#include <memory>

#include "bridge/ports.hpp"
#include "browser/browser.hpp"
#include "browser/debugging.hpp"
#include "local_environment/port.hpp"
#include "mcp/server.hpp"
#include "node_runtime/dependencies.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "project_paths/change.hpp"

namespace app {

// The ports over the agent runtime's application value. They share ownership of it and of
// the states it names (`runtime_state`, `access`), so a connection that ends after the
// application handle has gone away still finds them.
std::shared_ptr<const bridge::Ports> bridge_ports(
    std::shared_ptr<const node_runtime::Dependencies> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access,
    local_environment::Command local_environment = nullptr,
    std::shared_ptr<node_runtime::environment::NodeProvision> node_provision = nullptr,
    project_paths::FolderDialog project_folder_dialog = nullptr,
    std::shared_ptr<const mcp::Dependencies> mcp_app = nullptr,
    std::shared_ptr<browser::BrowserState> browser_state = nullptr,
    browser::DebuggingHooks debugging = {});

}  // namespace app
