/*
 * Fills in a stand-by for each optional collaborator that was left out, then builds the modules'
 * ports one after another and returns them as a shared, read-only set. Several ports are given the
 * same runtime state, so they work on one session table. The browser port also gets a callback
 * that looks up session roots in that table by connection when it is called. The order of the
 * assignments matters, because some arguments are moved into the last port that needs them.
 */
#include "app/bridge_routes.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.hpp"
#include "host_environment/host_environment.hpp"
#include "node_runtime/sessions/session.hpp"
#include "skills/transfers.hpp"

namespace app {

using node_runtime::environment::NodeProvision;

namespace {

// The canonical roots of the runtime sessions open under `connection_id` (keys
// "<connection id>:<client session>" that are not closed). Nothing when the table is poisoned.
std::vector<std::filesystem::path> runtime_roots(node_runtime::sessions::RuntimeState& state,
                                                 std::string_view connection_id) {
  // The colon belongs to the prefix: connection "1" must match the key "1:a" but not "12:a".
  const std::string prefix = std::string(connection_id) + ":";
  std::vector<std::filesystem::path> roots;
  // The lock is held for the whole walk, and the roots are copied out, so the caller can use them
  // after it is released.
  auto table = state.sessions.lock();
  if (!table) return roots;
  for (const auto& [key, session] : **table) {
    if (key.starts_with(prefix) && session && !session->closed()) roots.push_back(session->root);
  }
  return roots;
}

// Fails instead of answering an empty choice, so a build without dialogs is not mistaken for a
// user who chose nothing.
boost::asio::awaitable<common::Result<std::optional<std::string>>> no_folder_dialog(std::string) {
  co_return common::fail(std::string(kNoFileDialogs));
}

}  // namespace

std::shared_ptr<const bridge::Ports> bridge_ports(
    std::shared_ptr<const node_runtime::Dependencies> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access,
    local_environment::Command local_environment,
    std::shared_ptr<NodeProvision> node_provision,
    project_paths::FolderDialog project_folder_dialog,
    std::shared_ptr<const mcp::Dependencies> mcp_app,
    std::shared_ptr<browser::BrowserState> browser_state,
    browser::DebuggingHooks debugging) {
  if (!node_provision) node_provision = std::make_shared<NodeProvision>();
  if (!project_folder_dialog) project_folder_dialog = no_folder_dialog;
  // The default application is owned elsewhere, so the pointer gets a deleter that does nothing.
  // The skills application below is wrapped the same way.
  if (!mcp_app) {
    mcp_app = std::shared_ptr<const mcp::Dependencies>(&mcp::default_application(),
                                                      [](const auto*) {});
  }
  if (!browser_state) browser_state = std::make_shared<browser::BrowserState>();
  // Only a missing hook is filled in; one given by the caller, such as a test's, stays.
  if (!debugging.command_path) debugging.command_path = [] { return host_environment::command_path(); };
  auto browser = std::make_shared<browser::Dependencies>(browser::Dependencies{
      .state = std::move(browser_state),
      .mcp = *mcp_app,
      .config = nullptr,
      .session_roots = [runtime_state](std::string_view connection_id) {
        // Runs at each request, so sessions opened or closed after the ports were built are taken
        // into account.
        return runtime_roots(*runtime_state, connection_id);
      },
  });
  auto skills = std::shared_ptr<const skills::Dependencies>(&skills::default_application(),
                                                           [](const auto*) {});

  auto ports = std::make_shared<bridge::Ports>();
  // The raw pointer has to be taken before `access` is moved into the agent workspace port below;
  // after the move get() would give null.
  ports->access = access.get();
  ports->runtime = node_runtime::make_port(std::move(runtime), runtime_state, std::move(node_provision));
  ports->agent_workspace = agent_workspace::make_port(runtime_state, std::move(access));
  ports->projects = project_paths::make_port(runtime_state, std::move(project_folder_dialog));
  // Without a command the set's `environment` member is left as it was constructed.
  if (local_environment) ports->environment = local_environment::make_port(std::move(local_environment));
  ports->mcp = mcp::make_port(std::move(mcp_app));
  ports->mcp_remote = mcp_remote::make_port();
  ports->browser = browser::make_port(std::move(browser), std::move(debugging));
  ports->skills = skills::make_port(std::move(skills));
  return ports;
}

}  // namespace app
