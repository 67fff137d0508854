#include "node_runtime/dispatch.hpp"

#include <array>

#include "common/command_table.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/paths.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/spawn.hpp"
#include "node_runtime/sessions/session.hpp"

namespace node_runtime {
namespace json = boost::json;
namespace {

using Answer = common::Result<common::json::Answer>;
using SessionPtr = std::shared_ptr<sessions::Session>;

// What an action needs before it runs: "boot" and "close" are taken before any session is
// looked up; every other action runs in an open session, the file actions under its file lock.
enum class Scope { opens, closes, session, file };

// One action's request, read once: the caller's runtime session id and the action's own
// parameters, which the action's module reads.
struct ActionRequest {
  const std::string& caller;
  const json::value& params;
};

struct Action {
  Scope scope = Scope::session;
  Answer (*run)(const Application& app, const SessionPtr& session, const ActionRequest& request) = nullptr;
};

// The member "paths" of "read_images", null when missing.
json::value image_paths(const json::value& params) {
  const auto* object = params.if_object();
  const json::value* paths = object != nullptr ? object->if_contains("paths") : nullptr;
  return paths != nullptr ? *paths : json::value(nullptr);
}

Answer close(const Application& app, const std::string& id) {
  app.access.cancel_scope(id);
  auto lifecycle = app.runtime.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  if (auto detached = sessions::detach(app.runtime, id); !detached) return common::fail(detached.error());
  app.access.release_scope(id);
  return json::value(true);
}

// ---- file actions (under the session's file lock) ---------------------------------------

Answer read(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::read(s->root, r.params);
}
Answer read_external(const Application&, const SessionPtr&, const ActionRequest& r) {
  return files::read_external(r.params);
}
Answer read_text(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::read_text(s->root, r.params);
}
Answer readdir(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::readdir(s->root, r.params);
}
Answer write(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::write(s->root, r.params);
}
Answer mkdir(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::mkdir(s->root, r.params);
}
Answer remove(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::remove(s->root, r.params);
}
Answer rename(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return files::rename(s->root, r.params);
}
Answer file_change_target(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return file_change_target_action(s->root, r.params);
}
Answer write_text(const Application& app, const SessionPtr& s, const ActionRequest& r) {
  return files::write_text(files::Context{s->root, app.runtime, app.access, r.caller}, r.params);
}
Answer edit(const Application& app, const SessionPtr& s, const ActionRequest& r) {
  return files::edit(files::Context{s->root, app.runtime, app.access, r.caller}, r.params);
}
Answer initialized(const Application&, const SessionPtr& s, const ActionRequest&) {
  if (auto marked = files::write_marker(s->root); !marked) return common::fail(marked.error());
  auto init = s->initialization.lock();
  if (!init) return common::fail(init.error());
  (*init)->done = true;
  (*init)->owner.reset();
  return json::value(true);
}
Answer read_images(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return s->services().read_images(s->root, image_paths(r.params));
}
Answer watch(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return s->services().watch(s, r.params);
}

// ---- session actions --------------------------------------------------------------------

Answer input(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return process::input(*s, r.caller, r.params);
}
Answer resize(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return process::resize(*s, r.caller, r.params);
}
Answer kill(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return process::kill(*s, r.caller, r.params);
}
Answer unwatch(const Application&, const SessionPtr& s, const ActionRequest& r) {
  auto watchers = s->watchers.lock();
  if (!watchers) return common::fail(watchers.error());
  (*watchers)->erase(r.caller);
  return json::value(true);
}
Answer initialization_status(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return sessions::initialization_status(*s, r.caller);
}
Answer clock(const Application&, const SessionPtr& s, const ActionRequest&) {
  return json::value(s->services().clock(s->node_path));
}
Answer list_ssh_hosts(const Application&, const SessionPtr& s, const ActionRequest&) {
  return s->services().list_ssh_hosts(s->root);
}
Answer spawn(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return process::spawn(s, r.caller, r.params, false);
}
Answer spawn_ssh(const Application&, const SessionPtr& s, const ActionRequest& r) {
  return process::spawn(s, r.caller, r.params, true);
}

using Entry = common::commands::Entry<Action>;

// Sorted by name.
// clang-format off
constexpr common::commands::Table kActions{std::array{
    Entry{"boot",                  {.scope = Scope::opens}},
    Entry{"clock",                 {.scope = Scope::session, .run = clock}},
    Entry{"close",                 {.scope = Scope::closes}},
    Entry{"edit",                  {.scope = Scope::file,    .run = edit}},
    Entry{"file_change_target",    {.scope = Scope::file,    .run = file_change_target}},
    Entry{"initialization_status", {.scope = Scope::session, .run = initialization_status}},
    Entry{"initialized",           {.scope = Scope::file,    .run = initialized}},
    Entry{"input",                 {.scope = Scope::session, .run = input}},
    Entry{"kill",                  {.scope = Scope::session, .run = kill}},
    Entry{"list_ssh_hosts",        {.scope = Scope::session, .run = list_ssh_hosts}},
    Entry{"mkdir",                 {.scope = Scope::file,    .run = mkdir}},
    Entry{"read",                  {.scope = Scope::file,    .run = read}},
    Entry{"read_external",         {.scope = Scope::file,    .run = read_external}},
    Entry{"read_images",           {.scope = Scope::file,    .run = read_images}},
    Entry{"read_text",             {.scope = Scope::file,    .run = read_text}},
    Entry{"readdir",               {.scope = Scope::file,    .run = readdir}},
    Entry{"remove",                {.scope = Scope::file,    .run = remove}},
    Entry{"rename",                {.scope = Scope::file,    .run = rename}},
    Entry{"resize",                {.scope = Scope::session, .run = resize}},
    Entry{"spawn",                 {.scope = Scope::session, .run = spawn}},
    Entry{"spawn_ssh",             {.scope = Scope::session, .run = spawn_ssh}},
    Entry{"unwatch",               {.scope = Scope::session, .run = unwatch}},
    Entry{"watch",                 {.scope = Scope::file,    .run = watch}},
    Entry{"write",                 {.scope = Scope::file,    .run = write}},
    Entry{"write_text",            {.scope = Scope::file,    .run = write_text}},
}, Action{}};
// clang-format on

}  // namespace

common::Result<common::json::Answer> dispatch(const Application& app, std::string_view action,
                                              const json::value& params, const std::optional<EventSink>& sink) {
  const Action& entry = kActions.handler(action);
  if (entry.scope == Scope::opens) {
    if (!sink) return common::fail(std::string(kNoEventChannel));
    return sessions::open_session(app, params, *sink);
  }
  auto id = value(params, "session");
  if (!id) return common::fail(id.error());
  if (entry.scope == Scope::closes) return close(app, *id);

  SessionPtr session;
  {
    auto table = app.runtime.sessions.lock();
    if (!table) return common::fail(table.error());
    auto found = (*table)->find(*id);
    if (found != (*table)->end()) session = found->second;
  }
  if (session == nullptr || session->closed()) return common::fail(std::string(kSessionClosed));
  if (entry.run == nullptr) return common::fail(std::string(kUnknownAction));

  const ActionRequest request{.caller = *id, .params = params};
  if (entry.scope == Scope::file) {
    auto file_lock = session->file_lock.lock();
    if (!file_lock) return common::fail(file_lock.error());
    return entry.run(app, session, request);
  }
  return entry.run(app, session, request);
}

}  // namespace node_runtime
