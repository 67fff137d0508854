/*
 * Fills the table of callbacks through which bridge requests reach the agent runtime, workspaces,
 * MCP, browser and skills code. Many entries only turn their arguments into the form the subsystem
 * takes and hand its result back. Captured shared pointers keep the subsystems' state alive, and
 * values needed by an asynchronous step are copied into the coroutine's frame because the bridge
 * passes them by reference. MCP input goes through the same readers twice, once in the check
 * callbacks and again when a run starts. The table is completely filled before it is returned as
 * const.
 */
#include "main/bridge_routes.hpp"

#include <boost/json/object.hpp>

#include "agent_workspace/agent_workspace.hpp"
#include "paths/app_paths.hpp"
#include "main/commands.hpp"
#include "mcp/config.hpp"
#include "mcp/run.hpp"
#include "mcp_remote/remote.hpp"
#include "host_environment/host_environment.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/sessions/session.hpp"
#include "skills/extraction.hpp"

namespace app {

namespace json = boost::json;
using node_runtime::environment::NodeProvision;

namespace {

// The Node.js step of "boot", before the blocking job: nothing to do for other actions, for a
// boot the runtime will refuse anyway, or when the runtime directory is unknown (the boot
// reports that itself).
bridge::Task<common::Status> prepare_runtime(std::shared_ptr<NodeProvision> provision,
                                             std::shared_ptr<node_runtime::sessions::RuntimeState> state,
                                             bridge::RuntimeCall call,
                                             bridge::EventCallback callback, bridge::Flag alive) {
  // Each early return below is a success: it means there is nothing to prepare, not that the boot
  // failed. Without a callback there is no event channel to give the provision step.
  if (call.action != "boot" || !callback || state->shutting_down.load()) co_return common::Status{};
  const auto* params = call.data.if_object();
  const auto* project = params != nullptr ? params->if_contains("project") : nullptr;
  // Data that is not an object, or a missing or non-string project, also skips preparation.
  if (project == nullptr || !project->is_string()) co_return common::Status{};
  auto runtime_dir = app_paths::runtime_directory();
  if (!runtime_dir) co_return common::Status{};
  // Both arguments are moved into the sink, so from here on liveness can only be asked through it.
  // The check that follows keeps a connection that has already ended from starting the provision
  // step.
  node_runtime::EventSink sink(std::move(callback), std::move(alive));
  if (!sink.alive()) co_return common::Status{};
  co_return co_await provision->ensure(*runtime_dir / "node", std::move(sink));
}

// Reduces a reader's result to its error. The parsed value is dropped, which is why the run
// functions below must parse again.
template <class T>
common::Status readable(const common::Result<T>& read) {
  if (!read) return common::fail(read.error());
  return {};
}

// The MCP runs read their records again: the bridge checked them, and the values it holds
// are the ones it passes here.
bridge::Task<common::Result<json::value>> discover_tools(
    std::shared_ptr<const mcp::Application> app, json::value config) {
  auto local = mcp::read_local_config(config);
  if (!local) co_return common::fail(local.error());
  // The app parameter is a shared pointer held in this coroutine's frame, so the application
  // outlives the suspended call that uses it by reference.
  co_return co_await mcp::mcp_discover_tools(*app, std::move(*local));
}

bridge::Task<common::Result<json::value>> run_stdio(std::shared_ptr<const mcp::Application> app,
                                                    json::value config, json::value call) {
  auto local = mcp::read_local_config(config);
  // The configuration is read before the call, so when both are malformed the caller sees the
  // configuration's error.
  if (!local) co_return common::fail(local.error());
  auto tool = mcp::read_tool_call(call);
  if (!tool) co_return common::fail(tool.error());
  std::optional<mcp::ToolCall> one_call(std::move(*tool));
  // The mcp:: qualifier matters: this wrapper has the same name as the function it awaits.
  co_return co_await mcp::run_stdio(*app, std::move(*local), std::move(one_call));
}

bridge::Task<common::Result<json::value>> run_remote(json::value remote, json::value call) {
  auto server = mcp_remote::read_remote_config(remote);
  if (!server) co_return common::fail(server.error());
  auto tool = mcp::read_tool_call(call);
  if (!tool) co_return common::fail(tool.error());
  co_return co_await mcp_remote::run(std::move(*server), std::move(*tool));
}

}  // namespace

std::vector<std::filesystem::path> runtime_roots(node_runtime::sessions::RuntimeState& state,
                                                 std::string_view connection_id) {
  // The colon closes the id, so connection "c1" matches the key "c1:a" but not "c12:a".
  const std::string prefix = std::string(connection_id) + ":";
  std::vector<std::filesystem::path> roots;
  // The lock is held until the function returns, so the table cannot change during the loop. The
  // caller receives copies of the roots and needs no lock to use them.
  auto table = state.sessions.lock();
  if (!table) return roots;
  for (const auto& [key, session] : **table) {
    // An entry may hold a null session, so the pointer is tested before closed() is called.
    if (key.starts_with(prefix) && session && !session->closed()) roots.push_back(session->root);
  }
  return roots;
}

void wire_browser(bridge::Routes& routes, std::shared_ptr<const browser::Application> browser,
                  browser::DebuggingHooks debugging) {
  routes.browser_dispatch = [browser](const std::string& owner, const std::string& action,
                                      const json::value& data) {
    return browser::dispatch_owner(browser, owner, action, data);
  };
  routes.browser_stop = [browser](const std::string& owner) { return browser::stop(browser, owner); };
  routes.browser_stop_connection = [browser](const std::string& connection_id) {
    return browser::stop_connection(browser, connection_id);
  };
  // Opening the debugging page needs only the hooks, so this callback holds them and not the
  // browser application.
  routes.chrome_open_debugging = [debugging = std::move(debugging)] {
    return browser::open_debugging(debugging);
  };
}

void wire_skills(bridge::Routes& routes, std::shared_ptr<const skills::Application> skills) {
  routes.skill_register_transfer = [](const std::string& owner, const json::value& params,
                                      bridge::Flag cancel) {
    // Registration and cancelling take no application value, unlike the callbacks below that
    // capture skills and pass it by reference.
    return skills::register_transfer(owner, params, std::move(cancel));
  };
  routes.skill_cancel = [](const std::string& skill_id) { return skills::cancel_skill(skill_id); };
  routes.skill_stop_connection = [skills](const std::string& owner) {
    skills::stop_connection(*skills, owner);
  };
  routes.skill_extraction_permit = [](bridge::Flag alive, bridge::Flag cancelled) {
    return skills::extraction_permit(std::move(alive), std::move(cancelled));
  };
  routes.skill_prepare = [skills](const std::string& owner, const json::value& params, bridge::Flag cancel,
                                  bridge::Flag alive, std::shared_ptr<void> permit) {
    // The route receives cancel before alive, while prepare takes alive before cancel. Both have
    // the same type, so the compiler would not notice if they were swapped.
    return skills::prepare(*skills, owner, params, alive, cancel, std::move(permit));
  };
  routes.skill_remove = [skills](const std::string& skill_id, std::shared_ptr<void> permit) {
    return skills::remove(*skills, skill_id, std::move(permit));
  };
}

std::shared_ptr<const bridge::Routes> bridge_routes(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<directory_access::DirectoryAccessState> access,
    std::function<bridge::Task<common::Result<json::value>>()> local_environment_open,
    std::shared_ptr<NodeProvision> node_provision,
    project_paths::FolderDialog project_folder_dialog,
    std::shared_ptr<const mcp::Application> mcp_app,
    std::shared_ptr<browser::BrowserState> browser_state,
    browser::DebuggingHooks debugging) {
  auto routes = std::make_shared<bridge::Routes>();
  // This is a raw pointer. The access copies captured by the runtime and agent_workspace_create
  // callbacks are what keep its target alive for as long as the table exists.
  routes->access = access.get();
  // Made once here and captured below, so every boot through this table shares one provision
  // object instead of getting its own.
  if (!node_provision) node_provision = std::make_shared<NodeProvision>();

  routes->runtime_prepare = [node_provision, runtime_state](const bridge::RuntimeCall& call,
                                                            bridge::EventCallback callback,
                                                            bridge::Flag alive) {
    // The call is copied into the coroutine's parameter, so it stays valid after this callback
    // returns and the bridge's reference may have ended.
    return prepare_runtime(node_provision, runtime_state, call, std::move(callback),
                           std::move(alive));
  };

  // runtime_state and access are captured for ownership only: the body reaches everything through
  // runtime, and these copies keep the states alive beside it.
  routes->runtime = [runtime, runtime_state, access](const bridge::RuntimeCall& call,
                                                     bridge::EventCallback callback,
                                                     bridge::Flag alive) -> common::Result<common::json::Answer> {
    std::optional<node_runtime::EventSink> sink;
    // Without a callback the sink stays empty and alive is not used; dispatch then receives an
    // empty optional.
    if (callback) sink.emplace(std::move(callback), std::move(alive));
    return node_runtime::dispatch(*runtime, call.action, call.data, sink);
  };

  routes->agent_workspace_info = [](const std::string& session) {
    return agent_workspace::info(json::object{{"session", session}});
  };
  routes->agent_workspace_browse = [](const std::optional<std::string>& path, bool show_hidden) {
    json::object params{{"showHidden", show_hidden}};
    // An absent path leaves the key out of the object instead of sending null or an empty string.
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
  routes->project_directory_change = [runtime_state, project_folder_dialog] {
    return project_directory_change(runtime_state, project_folder_dialog);
  };
  routes->local_environment_open = std::move(local_environment_open);

  // The fallback must come before the MCP callbacks and the browser application, which capture or
  // dereference mcp_app. Its deleter does nothing because default_application() gives an object
  // this pointer does not own.
  if (!mcp_app) {
    mcp_app = std::shared_ptr<const mcp::Application>(&mcp::default_application(),
                                                      [](const auto*) {});
  }
  // The three checks use the same readers as the runs, so a record is judged by the same rules in
  // both places.
  routes->mcp_check_local_config = [](const json::value& v) {
    return readable(mcp::read_local_config(v));
  };
  routes->mcp_check_tool_call = [](const json::value& v) {
    return readable(mcp::read_tool_call(v));
  };
  routes->mcp_check_remote_config = [](const json::value& v) {
    return readable(mcp_remote::read_remote_config(v));
  };
  routes->mcp_discover_tools = [mcp_app](const json::value& config) {
    // The JSON is copied into the coroutine's parameter here, since the reference may not last
    // until the task finishes.
    return discover_tools(mcp_app, config);
  };
  routes->mcp_run_stdio = [mcp_app](const json::value& config, const json::value& call) {
    return run_stdio(mcp_app, config, call);
  };
  routes->mcp_run_remote = [](const json::value& remote, const json::value& call) {
    return run_remote(remote, call);
  };

  if (!browser_state) browser_state = std::make_shared<browser::BrowserState>();
  // Only a missing hook gets the default; a command_path supplied by the caller is kept.
  if (!debugging.command_path) debugging.command_path = [] { return host_environment::command_path(); };
  auto browser = std::make_shared<browser::Application>(browser::Application{
      .state = std::move(browser_state),
      .mcp = *mcp_app,
      .config = nullptr,
      .session_roots = [runtime_state](std::string_view connection_id) {
        // The roots are collected on each call, so sessions opened or closed after the table was
        // built are taken into account.
        return runtime_roots(*runtime_state, connection_id);
      },
  });
  wire_browser(*routes, std::move(browser), std::move(debugging));
  // Like the MCP fallback, this points at an object owned elsewhere and so has a deleter that does
  // nothing.
  wire_skills(*routes, std::shared_ptr<const skills::Application>(&skills::default_application(),
                                                                    [](const auto*) {}));
  // From here on holders see the table as const, so any new callback has to be set before this
  // point.
  return routes;
}

}  // namespace app
