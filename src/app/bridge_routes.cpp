#include "app/bridge_routes.hpp"

#include "app/module_ports.hpp"
#include "host_environment/host_environment.hpp"
#include "skills/transfers.hpp"

namespace app {

using node_runtime::environment::NodeProvision;

std::shared_ptr<const bridge::Ports> bridge_ports(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access,
    std::function<bridge::Task<common::Result<boost::json::value>>()> local_environment_open,
    std::shared_ptr<NodeProvision> node_provision,
    project_paths::FolderDialog project_folder_dialog,
    std::shared_ptr<const mcp::Application> mcp_app,
    std::shared_ptr<browser::BrowserState> browser_state,
    browser::DebuggingHooks debugging) {
  if (!node_provision) node_provision = std::make_shared<NodeProvision>();
  if (!mcp_app) {
    mcp_app = std::shared_ptr<const mcp::Application>(&mcp::default_application(),
                                                      [](const auto*) {});
  }
  if (!browser_state) browser_state = std::make_shared<browser::BrowserState>();
  if (!debugging.command_path) debugging.command_path = [] { return host_environment::command_path(); };
  auto browser = std::make_shared<browser::Application>(browser::Application{
      .state = std::move(browser_state),
      .mcp = *mcp_app,
      .config = nullptr,
      .session_roots = [runtime_state](std::string_view connection_id) {
        return runtime_roots(*runtime_state, connection_id);
      },
  });
  auto skills = std::shared_ptr<const skills::Application>(&skills::default_application(),
                                                           [](const auto*) {});

  auto ports = std::make_shared<bridge::Ports>();
  ports->access = access.get();
  ports->runtime = runtime_port(std::move(runtime), runtime_state, std::move(node_provision));
  ports->agent_workspace = agent_workspace_port(runtime_state, std::move(access));
  ports->projects = projects_port(runtime_state, std::move(project_folder_dialog));
  ports->environment = environment_port(std::move(local_environment_open));
  ports->mcp = mcp_port(std::move(mcp_app));
  ports->browser = browser_port(std::move(browser), std::move(debugging));
  ports->skills = skills_port(std::move(skills));
  return ports;
}

}  // namespace app
