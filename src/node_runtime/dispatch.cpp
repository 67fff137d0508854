#include "node_runtime/dispatch.hpp"

#include <array>

#include "node_runtime/errors.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/paths.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/spawn.hpp"
#include "node_runtime/sessions/session.hpp"

namespace node_runtime {
namespace json = boost::json;
namespace {

constexpr std::array<std::string_view, 14> kFileActions = {
    "initialized", "read",  "read_external", "read_text", "read_images", "write",
    "write_text",  "edit",  "mkdir",         "remove",    "rename",      "readdir",
    "file_change_target", "watch"};

constexpr std::array<std::string_view, 11> kOtherActions = {
    "initialization_status", "clock", "unwatch", "list_ssh_hosts", "spawn", "spawn_ssh",
    "input", "kill", "resize", "boot", "close"};

bool is_file_action(std::string_view action) {
  for (auto a : kFileActions) {
    if (a == action) return true;
  }
  return false;
}

bool is_known(std::string_view action) {
  if (is_file_action(action)) return true;
  for (auto a : kOtherActions) {
    if (a == action) return true;
  }
  return false;
}

common::Result<json::value> close(const Application& app, const std::string& id) {
  app.access.cancel_scope(id);
  auto lifecycle = app.runtime.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  if (auto detached = sessions::detach(app.runtime, id); !detached) return common::fail(detached.error());
  app.access.release_scope(id);
  return json::value(true);
}

common::Result<common::json::Answer> run_file_action(const Application& app,
                                                     const std::shared_ptr<sessions::Session>& session,
                                                     std::string_view action, const std::string& caller,
                                                     const json::value& params) {
  const auto& root = session->root;
  if (action == "read") return files::read(root, params);
  if (action == "read_external") return files::read_external(params);
  if (action == "read_text") return files::read_text(root, params);
  if (action == "readdir") return files::readdir(root, params);
  if (action == "write") return files::write(root, params);
  if (action == "mkdir") return files::mkdir(root, params);
  if (action == "remove") return files::remove(root, params);
  if (action == "rename") return files::rename(root, params);
  if (action == "file_change_target") return file_change_target_action(root, params);
  if (action == "write_text" || action == "edit") {
    const files::Context context{root, app.runtime, app.access, caller};
    return action == "edit" ? files::edit(context, params) : files::write_text(context, params);
  }
  if (action == "initialized") {
    if (auto marked = files::write_marker(root); !marked) return common::fail(marked.error());
    auto init = session->initialization.lock();
    if (!init) return common::fail(init.error());
    (*init)->done = true;
    (*init)->owner.reset();
    return json::value(true);
  }
  if (action == "read_images") {
    const auto* object = params.if_object();
    const json::value* paths = object != nullptr ? object->if_contains("paths") : nullptr;
    return session->services().read_images(root, paths != nullptr ? *paths : json::value(nullptr));
  }
  return session->services().watch(session, params);
}

}  // namespace

common::Result<common::json::Answer> dispatch(const Application& app, std::string_view action,
                                              const json::value& params, const std::optional<EventSink>& sink) {
  if (action == "boot") {
    if (!sink) return common::fail(std::string(kNoEventChannel));
    return sessions::open_session(app, params, *sink);
  }
  auto id = value(params, "session");
  if (!id) return common::fail(id.error());
  if (action == "close") return close(app, *id);

  std::shared_ptr<sessions::Session> session;
  {
    auto table = app.runtime.sessions.lock();
    if (!table) return common::fail(table.error());
    auto found = (*table)->find(*id);
    if (found != (*table)->end()) session = found->second;
  }
  if (session == nullptr || session->closed()) return common::fail(std::string(kSessionClosed));
  if (!is_known(action)) return common::fail(std::string(kUnknownAction));

  if (is_file_action(action)) {
    auto file_lock = session->file_lock.lock();
    if (!file_lock) return common::fail(file_lock.error());
    return run_file_action(app, session, action, *id, params);
  }
  const Services& services = session->services();
  if (action == "input") return process::input(*session, *id, params);
  if (action == "resize") return process::resize(*session, *id, params);
  if (action == "kill") return process::kill(*session, *id, params);
  if (action == "unwatch") {
    auto watchers = session->watchers.lock();
    if (!watchers) return common::fail(watchers.error());
    (*watchers)->erase(*id);
    return json::value(true);
  }
  if (action == "initialization_status") return sessions::initialization_status(*session, *id);
  if (action == "clock") return json::value(services.clock(session->node_path));
  if (action == "list_ssh_hosts") return services.list_ssh_hosts(session->root);
  if (action == "spawn" || action == "spawn_ssh") {
    return process::spawn(session, *id, params, action == "spawn_ssh");
  }
  return common::fail(std::string(kUnknownAction));
}

}  // namespace node_runtime
