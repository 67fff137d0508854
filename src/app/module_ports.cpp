/*
 * Adapts the modules' free functions to the port interfaces the bridge calls. Each adapter class
 * is hidden in the unnamed namespace and reached through its factory near the end, which returns
 * it as a shared pointer to the const port. The methods are const for that reason: what changes
 * lives in the state objects the adapters hold by pointer. Most methods only pass their arguments
 * on; the runtime port also has a step to await before a boot, and runtime_roots() reads the
 * session table itself.
 */
#include "app/module_ports.hpp"

#include <optional>
#include <utility>

#include "agent_workspace/agent_workspace.hpp"
#include "app/commands.hpp"
#include "mcp/run.hpp"
#include "mcp_remote/remote.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/sessions/session.hpp"
#include "paths/app_paths.hpp"
#include "skills/extraction.hpp"

namespace app {

namespace json = boost::json;
using bridge::EventCallback;
using bridge::Flag;
using bridge::Task;
using common::Result;

namespace {

// The boot takes two calls: prepare() is a coroutine that may wait for Node.js to be provided,
// then run() does the action and returns its answer directly. state_ is read only by prepare(),
// for the shutdown flag; run() works through runtime_.
class RuntimeModule final : public bridge::RuntimePort {
 public:
  RuntimeModule(std::shared_ptr<const node_runtime::Application> runtime,
                std::shared_ptr<node_runtime::sessions::RuntimeState> state,
                std::shared_ptr<node_runtime::environment::NodeProvision> provision)
      : runtime_(std::move(runtime)), state_(std::move(state)), provision_(std::move(provision)) {}

  // The Node.js step of "boot": nothing to do for other actions, for a boot the runtime will
  // refuse anyway, or when the runtime directory is unknown (the boot reports that itself).
  Task<common::Status> prepare(const bridge::RuntimeCall& call, EventCallback callback,
                               Flag alive) const override {
    // Success from these early exits means there is nothing to prepare, not that the boot is
    // valid. A call without a callback ends here too, since ensure() needs a sink made from one.
    if (call.action != "boot" || !callback || state_->shutting_down.load()) co_return common::Status{};
    // if_object() gives null for data that is not an object, and that null carries on into
    // `project`, so malformed data and a missing or non-string "project" all leave by the same
    // check.
    const auto* params = call.data.if_object();
    const auto* project = params != nullptr ? params->if_contains("project") : nullptr;
    if (project == nullptr || !project->is_string()) co_return common::Status{};
    auto runtime_dir = paths::app_paths::runtime_directory();
    if (!runtime_dir) co_return common::Status{};
    // The callback and the flag are moved into the sink, so nothing below may use them. `call` is
    // only a reference and is not read from here on, so the wait below does not depend on it.
    node_runtime::EventSink sink(std::move(callback), std::move(alive));
    // A client that has already gone is not worth a question or a download.
    if (!sink.alive()) co_return common::Status{};
    co_return co_await provision_->ensure(*runtime_dir / "node", std::move(sink));
  }

  Result<common::json::Answer> run(const bridge::RuntimeCall& call, EventCallback callback,
                                   Flag alive) const override {
    // The sink stays empty when there is no callback, and `alive` is then unused; dispatch()
    // receives the optional itself and so can tell the two cases apart.
    std::optional<node_runtime::EventSink> sink;
    if (callback) sink.emplace(std::move(callback), std::move(alive));
    return node_runtime::dispatch(*runtime_, call.action, call.data, sink);
  }

 private:
  std::shared_ptr<const node_runtime::Application> runtime_;
  std::shared_ptr<node_runtime::sessions::RuntimeState> state_;
  std::shared_ptr<node_runtime::environment::NodeProvision> provision_;
};

// info() and browse() work from the request alone. Only create() uses access_, to resolve the
// scope id, and only select() uses state_.
class AgentWorkspaceModule final : public bridge::AgentWorkspacePort {
 public:
  AgentWorkspaceModule(std::shared_ptr<node_runtime::sessions::RuntimeState> state,
                       std::shared_ptr<paths::directory_access::DirectoryAccessState> access)
      : state_(std::move(state)), access_(std::move(access)) {}

  Result<json::value> info(const agent_workspace::InfoRequest& request) const override {
    return agent_workspace::info(request);
  }
  Result<json::value> browse(const agent_workspace::BrowseRequest& request) const override {
    return agent_workspace::browse(request);
  }
  Result<json::value> create(const agent_workspace::CreateRequest& request,
                             const std::string& scope_id) const override {
    return agent_workspace::create_in_scope(*access_, scope_id, nullptr, request);
  }
  Result<json::value> select(const agent_workspace::SelectRequest& request) const override {
    return agent_workspace::select(*state_, request);
  }

 private:
  std::shared_ptr<node_runtime::sessions::RuntimeState> state_;
  std::shared_ptr<paths::directory_access::DirectoryAccessState> access_;
};

// Neither method is a coroutine: each returns the task made by the command body, and both share
// the runtime state given to the factory.
class ProjectsModule final : public bridge::ProjectsPort {
 public:
  ProjectsModule(std::shared_ptr<node_runtime::sessions::RuntimeState> state,
                 project_paths::FolderDialog dialog)
      : state_(std::move(state)), dialog_(std::move(dialog)) {}

  Task<Result<json::value>> directory_info() const override {
    return project_directory_info(state_);
  }
  Task<Result<json::value>> change_directory() const override {
    return project_directory_change(state_, dialog_);
  }

 private:
  std::shared_ptr<node_runtime::sessions::RuntimeState> state_;
  project_paths::FolderDialog dialog_;
};

// open_ must hold a function, because calling an empty std::function throws; environment_port()
// never builds this class with an empty one.
class EnvironmentModule final : public bridge::EnvironmentPort {
 public:
  explicit EnvironmentModule(std::function<Task<Result<json::value>>()> open) : open_(std::move(open)) {}
  Task<Result<json::value>> open() const override { return open_(); }

 private:
  std::function<Task<Result<json::value>>()> open_;
};

// The two local calls hand over the application itself rather than the shared pointer, so their
// tasks get no share in its ownership. Keep the port alive until such a task has ended.
// call_remote() does not use the application.
class McpModule final : public bridge::McpPort {
 public:
  explicit McpModule(std::shared_ptr<const mcp::Application> mcp) : mcp_(std::move(mcp)) {}

  Task<Result<json::value>> discover_tools(mcp::LocalConfig config) const override {
    return mcp::mcp_discover_tools(*mcp_, std::move(config));
  }
  Task<Result<json::value>> call_local(mcp::LocalConfig config, mcp::ToolCall call) const override {
    // run_stdio() takes an optional call. It is always set here, so this path never reaches it
    // without a tool to call.
    std::optional<mcp::ToolCall> one_call(std::move(call));
    return mcp::run_stdio(*mcp_, std::move(config), std::move(one_call));
  }
  Task<Result<json::value>> call_remote(mcp_remote::RemoteConfig remote,
                                        mcp::ToolCall call) const override {
    return mcp_remote::run(std::move(remote), std::move(call));
  }

 private:
  std::shared_ptr<const mcp::Application> mcp_;
};

// browser_ is passed as a shared pointer, so the callee can share ownership of the browser
// application beyond this port. open_debugging() needs only the hooks and answers without a task.
class BrowserModule final : public bridge::BrowserPort {
 public:
  BrowserModule(std::shared_ptr<const browser::Application> browser, browser::DebuggingHooks debugging)
      : browser_(std::move(browser)), debugging_(std::move(debugging)) {}

  Task<Result<json::value>> dispatch(std::string owner, browser::Action action,
                                     json::value data) const override {
    return browser::dispatch_owner(browser_, std::move(owner), action, std::move(data));
  }
  Task<Result<json::value>> stop(std::string owner) const override {
    return browser::stop(browser_, std::move(owner));
  }
  Task<void> stop_connection(std::string connection_id) const override {
    return browser::stop_connection(browser_, std::move(connection_id));
  }
  Result<json::value> open_debugging() const override { return browser::open_debugging(debugging_); }

 private:
  std::shared_ptr<const browser::Application> browser_;
  browser::DebuggingHooks debugging_;
};

// register_transfer(), cancel() and extraction_permit() do not use skills_; the other methods pass
// the application on. The permit is an opaque shared pointer: moving it along gives the callee
// this reference, so the module decides when it is released.
class SkillsModule final : public bridge::SkillsPort {
 public:
  explicit SkillsModule(std::shared_ptr<const skills::Application> skills) : skills_(std::move(skills)) {}

  common::Status register_transfer(const std::string& owner, const skills::Step& step,
                                   Flag cancel) const override {
    return skills::register_transfer(owner, step.params, std::move(cancel));
  }
  common::Status cancel(const std::string& skill_id) const override {
    return skills::cancel_skill(skill_id);
  }
  void stop_connection(const std::string& owner) const override {
    skills::stop_connection(*skills_, owner);
  }
  Task<Result<std::shared_ptr<void>>> extraction_permit(Flag alive, Flag cancelled) const override {
    return skills::extraction_permit(std::move(alive), std::move(cancelled));
  }
  Result<json::value> prepare(const std::string& owner, const skills::Step& step, Flag cancel,
                              Flag alive, std::shared_ptr<void> permit) const override {
    // The port takes `cancel` before `alive`, while skills::prepare() takes them the other way
    // round. Both are of type Flag, so the compiler would accept a swap without a word.
    return skills::prepare(*skills_, owner, step, alive, cancel, std::move(permit));
  }
  Result<json::value> remove(const std::string& skill_id,
                             std::shared_ptr<void> permit) const override {
    return skills::remove(*skills_, skill_id, std::move(permit));
  }

 private:
  std::shared_ptr<const skills::Application> skills_;
};

}  // namespace

std::shared_ptr<const bridge::RuntimePort> runtime_port(
    std::shared_ptr<const node_runtime::Application> runtime,
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<node_runtime::environment::NodeProvision> provision) {
  return std::make_shared<RuntimeModule>(std::move(runtime), std::move(runtime_state),
                                         std::move(provision));
}

std::shared_ptr<const bridge::AgentWorkspacePort> agent_workspace_port(
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access) {
  return std::make_shared<AgentWorkspaceModule>(std::move(runtime_state), std::move(access));
}

std::shared_ptr<const bridge::ProjectsPort> projects_port(
    std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state,
    project_paths::FolderDialog dialog) {
  return std::make_shared<ProjectsModule>(std::move(runtime_state), std::move(dialog));
}

std::shared_ptr<const bridge::EnvironmentPort> environment_port(
    std::function<Task<Result<json::value>>()> open) {
  // The base class itself serves as the port here, so bridge::EnvironmentPort has to stay a class
  // that can be instantiated.
  if (!open) return std::make_shared<bridge::EnvironmentPort>();
  return std::make_shared<EnvironmentModule>(std::move(open));
}

std::shared_ptr<const bridge::McpPort> mcp_port(std::shared_ptr<const mcp::Application> mcp) {
  return std::make_shared<McpModule>(std::move(mcp));
}

std::shared_ptr<const bridge::BrowserPort> browser_port(
    std::shared_ptr<const browser::Application> browser, browser::DebuggingHooks debugging) {
  return std::make_shared<BrowserModule>(std::move(browser), std::move(debugging));
}

std::shared_ptr<const bridge::SkillsPort> skills_port(std::shared_ptr<const skills::Application> skills) {
  return std::make_shared<SkillsModule>(std::move(skills));
}

std::vector<std::filesystem::path> runtime_roots(node_runtime::sessions::RuntimeState& state,
                                                 std::string_view connection_id) {
  // The colon closes the id: for connection "c1" the prefix "c1:" matches the key "c1:a" but not
  // "c10:a", which a bare "c1" would also match.
  const std::string prefix = std::string(connection_id) + ":";
  std::vector<std::filesystem::path> roots;
  // The guard lives until the function returns, so the table stays locked during the whole loop.
  // The roots go out as values and can be used after the lock is released.
  auto table = state.sessions.lock();
  if (!table) return roots;
  for (const auto& [key, session] : **table) {
    // The null check has to come before closed(), because a key may stand in the table with an
    // empty session pointer.
    if (key.starts_with(prefix) && session && !session->closed()) roots.push_back(session->root);
  }
  return roots;
}

}  // namespace app
