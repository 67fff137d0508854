#include "main/bridge_routes.hpp"

#include <boost/json/object.hpp>

#include "agent_workspace/agent_workspace.hpp"
#include "main/commands.hpp"
#include "node_runtime/dispatch.hpp"

namespace app {

namespace json = boost::json;

std::shared_ptr<const bridge::Routes> bridge_routes(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<directory_access::DirectoryAccessState> access,
    std::function<bridge::Task<common::Result<json::value>>()> local_environment_open) {
  auto routes = std::make_shared<bridge::Routes>();
  routes->access = access.get();

  routes->runtime = [runtime, runtime_state, access](const std::string& action, const json::value& data,
                                                     bridge::EventCallback callback,
                                                     bridge::Flag alive) -> common::Result<common::json::Answer> {
    std::optional<node_runtime::EventSink> sink;
    if (callback) sink.emplace(std::move(callback), std::move(alive));
    return node_runtime::dispatch(*runtime, action, data, sink);
  };

  routes->agent_workspace_info = [](const std::string& session) {
    return agent_workspace::info(json::object{{"session", session}});
  };
  routes->agent_workspace_browse = [](const std::optional<std::string>& path, bool show_hidden) {
    json::object params{{"showHidden", show_hidden}};
    if (path) params["path"] = *path;
    return agent_workspace::browse(params);
  };
  // The bridge registered the request's scope with its connection's liveness flag; the
  // registration here finds it and fails when it was cancelled meanwhile.
  routes->agent_workspace_create = [access](const std::string& path, const std::string& name,
                                            const std::string& scope_id) {
    return agent_workspace::create_in_scope(*access, scope_id, nullptr,
                                            json::object{{"name", name}, {"path", path}});
  };
  routes->agent_workspace_select = [runtime_state](const std::string& session,
                                                   const std::string& directory) {
    return agent_workspace::select(*runtime_state,
                                   json::object{{"directory", directory}, {"session", session}});
  };

  routes->project_directory_info = [runtime_state] { return project_directory_info(runtime_state); };
  routes->project_directory_change = [] { return project_directory_change(); };
  routes->local_environment_open = std::move(local_environment_open);
  return routes;
}

}  // namespace app
