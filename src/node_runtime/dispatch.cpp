/*
 * Routes a named action with its JSON parameters to the function that carries it out. A table
 * built at compile time gives each name a scope, a function and the facts that action_traits()
 * reports. read_call() packs a request into a Call; dispatch() finds its row, handles opening and
 * closing itself, and for the rest looks up the caller's session, takes the session's file lock
 * when the scope asks for it, and runs the row's function. Rows that read parameters go through
 * typed(), which turns the JSON into a request struct first.
 */
#include "node_runtime/dispatch.hpp"

#include <array>

#include "common/command_table.hpp"
#include "node_runtime/action_traits.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/paths.hpp"
#include "node_runtime/requests.hpp"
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

// What every action is called with: the caller's runtime session id and the raw parameters,
// which only the action's reader (requests.hpp) looks at.
struct Request {
  // Both members refer into the Call given to dispatch(), so an action that keeps anything beyond
  // its return has to copy it.
  const std::string& caller;
  const json::value& params;
};

// How an action runs, and what its callers are told of it (action_traits.hpp; an action
// "closes" when its scope is Scope::closes).
struct Action {
  // The default matters for unknown names: the table's fallback Action{} is a session action
  // without a function, so it passes through the session check before it is refused.
  Scope scope = Scope::session;
  // Null for "boot" and "close", which dispatch() handles before it would call this, and for the
  // fallback of unknown names.
  Answer (*run)(const Dependencies& app, const SessionPtr& session, const Request& call) = nullptr;
  bool answers_bytes = false;
  bool writes = false;
};

// An action's entry: reads the request with `Read` and runs `Act` on it. Runs under the
// file lock for the file actions, so a poisoned lock is answered before the parameters.
template <auto Read, auto Act>
Answer typed(const Dependencies& app, const SessionPtr& session, const Request& call) {
  // Reader and action are template arguments, so each pair becomes a plain function that fits
  // Action::run. The reader's value type has to match the action's last parameter, or the row does
  // not compile. A failed read returns its error before the action has done anything.
  auto request = Read(call.params);
  if (!request) return common::fail(request.error());
  return Act(app, session, call.caller, *request);
}

Answer close(const Dependencies& app, const std::string& id) {
  // Cancelled before the lifecycle lock is requested, so that a write of this client waiting for a
  // lock is not left waiting while this call waits too.
  app.access.cancel_scope(id);
  auto lifecycle = app.runtime.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  // The lifecycle lock is held from before the detach until the function returns. The scope is
  // released only after a detach that succeeded; an error leaves before that.
  if (auto detached = sessions::detach(app.runtime, id); !detached) return common::fail(detached.error());
  app.access.release_scope(id);
  return json::value(true);
}

// ---- file actions (under the session's file lock) ---------------------------------------

Answer read(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Path& r) {
  return files::read(s->root, r);
}
// The session's root is not used here, yet the row has file scope, so the call still needs an open
// session and waits its turn under the file lock.
Answer read_external(const Dependencies&, const SessionPtr&, const std::string&, const requests::Path& r) {
  return files::read_external(r);
}
Answer read_text(const Dependencies&, const SessionPtr& s, const std::string&, const requests::ReadText& r) {
  return files::read_text(s->root, r);
}
Answer readdir(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Path& r) {
  return files::readdir(s->root, r);
}
Answer write(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Write& r) {
  return files::write(s->root, r);
}
Answer mkdir(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Path& r) {
  return files::mkdir(s->root, r);
}
Answer remove(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Path& r) {
  return files::remove(s->root, r);
}
Answer rename(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Rename& r) {
  return files::rename(s->root, r);
}
Answer file_change_target(const Dependencies&, const SessionPtr& s, const std::string&, const requests::Path& r) {
  return file_change_target_action(s->root, r);
}
Answer write_text(const Dependencies& app, const SessionPtr& s, const std::string& caller,
                  const requests::WriteText& r) {
  // The text writers get more than the root: the runtime state, the directory-access state and the
  // caller's id travel in the Context, the same id whose scope close() cancels.
  return files::write_text(files::Context{s->root, app.runtime, app.access, caller}, r);
}
Answer edit(const Dependencies& app, const SessionPtr& s, const std::string& caller, const requests::Edit& r) {
  return files::edit(files::Context{s->root, app.runtime, app.access, caller}, r);
}
Answer initialized(const Dependencies&, const SessionPtr& s, const Request&) {
  // The marker is written before the state in memory changes. If the write fails, done and owner
  // stay as they were and the caller gets the error.
  if (auto marked = files::write_marker(s->root); !marked) return common::fail(marked.error());
  auto init = s->initialization.lock();
  if (!init) return common::fail(init.error());
  (*init)->done = true;
  (*init)->owner.reset();
  return json::value(true);
}
Answer read_images(const Dependencies&, const SessionPtr& s, const std::string&, const requests::ReadImages& r) {
  return s->services().read_images(s->root, r);
}
// Takes the shared pointer, not just a reference, together with the caller's id; unwatch() later
// erases the watcher under that same id.
Answer watch(const Dependencies&, const SessionPtr& s, const std::string& caller, const requests::Watch& r) {
  return s->services().watch(s, caller, r);
}

// ---- session actions --------------------------------------------------------------------

Answer input(const Dependencies&, const SessionPtr& s, const std::string& caller, const process::InputRequest& r) {
  // The session is passed by reference to input, resize and kill; dispatch() holds a shared
  // pointer for the length of the call, which keeps it alive.
  return process::input(*s, caller, r);
}
Answer resize(const Dependencies&, const SessionPtr& s, const std::string& caller, const process::ResizeRequest& r) {
  return process::resize(*s, caller, r);
}
Answer kill(const Dependencies&, const SessionPtr& s, const std::string& caller, const process::KillRequest& r) {
  return process::kill(*s, caller, r);
}
// Needs no parameters, since the caller's id is the key. The result of the erase is not looked at,
// so the answer is true whether or not there was a watcher.
Answer unwatch(const Dependencies&, const SessionPtr& s, const Request& call) {
  auto watchers = s->watchers.lock();
  if (!watchers) return common::fail(watchers.error());
  (*watchers)->erase(call.caller);
  return json::value(true);
}
Answer initialization_status(const Dependencies&, const SessionPtr& s, const Request& call) {
  return sessions::initialization_status(*s, call.caller);
}
Answer clock(const Dependencies&, const SessionPtr& s, const Request&) {
  return json::value(s->services().clock(s->node_path));
}
Answer list_ssh_hosts(const Dependencies&, const SessionPtr& s, const Request&) {
  return s->services().list_ssh_hosts(s->root);
}
// Serves both "spawn" and "spawn_ssh": their readers differ but yield the same SpawnRequest, so
// the two rows share everything after the parameters are read.
Answer spawn(const Dependencies&, const SessionPtr& s, const std::string& caller, const process::SpawnRequest& r) {
  return process::spawn(s, caller, r);
}

using Entry = common::commands::Entry<Action>;

// Sorted by name. The page's table of actions (web/src/bridge/runtimeActions.ts) is checked
// against these rows: their names, Scope::closes, .answers_bytes and .writes.
// clang-format off
constexpr common::commands::Table kActions{std::array{
    Entry{"boot",                  {.scope = Scope::opens}},
    Entry{"clock",                 {.scope = Scope::session, .run = clock}},
    Entry{"close",                 {.scope = Scope::closes}},
    Entry{"edit",                  {.scope = Scope::file,    .run = typed<requests::edit, edit>, .writes = true}},
    Entry{"file_change_target",    {.scope = Scope::file,    .run = typed<requests::path, file_change_target>}},
    Entry{"initialization_status", {.scope = Scope::session, .run = initialization_status}},
    Entry{"initialized",           {.scope = Scope::file,    .run = initialized}},
    Entry{"input",                 {.scope = Scope::session, .run = typed<requests::input, input>}},
    Entry{"kill",                  {.scope = Scope::session, .run = typed<requests::kill, kill>}},
    Entry{"list_ssh_hosts",        {.scope = Scope::session, .run = list_ssh_hosts}},
    Entry{"mkdir",                 {.scope = Scope::file,    .run = typed<requests::path, mkdir>, .writes = true}},
    Entry{"read",                  {.scope = Scope::file,    .run = typed<requests::path, read>, .answers_bytes = true}},
    Entry{"read_external",         {.scope = Scope::file,    .run = typed<requests::path, read_external>, .answers_bytes = true}},
    Entry{"read_images",           {.scope = Scope::file,    .run = typed<requests::read_images, read_images>}},
    Entry{"read_text",             {.scope = Scope::file,    .run = typed<requests::read_text, read_text>}},
    Entry{"readdir",               {.scope = Scope::file,    .run = typed<requests::path, readdir>}},
    Entry{"remove",                {.scope = Scope::file,    .run = typed<requests::path, remove>}},
    Entry{"rename",                {.scope = Scope::file,    .run = typed<requests::rename, rename>}},
    Entry{"resize",                {.scope = Scope::session, .run = typed<requests::resize, resize>}},
    Entry{"spawn",                 {.scope = Scope::session, .run = typed<requests::spawn, spawn>}},
    Entry{"spawn_ssh",             {.scope = Scope::session, .run = typed<requests::spawn_ssh, spawn>}},
    Entry{"unwatch",               {.scope = Scope::session, .run = unwatch}},
    Entry{"watch",                 {.scope = Scope::file,    .run = typed<requests::watch, watch>}},
    Entry{"write",                 {.scope = Scope::file,    .run = typed<requests::write, write>, .writes = true}},
    Entry{"write_text",            {.scope = Scope::file,    .run = typed<requests::write_text, write_text>, .writes = true}},
}, Action{}};
// clang-format on

}  // namespace

ActionTraits action_traits(std::string_view action) {
  // An unknown name gets the fallback row, whose scope is session and whose flags are false, so
  // all three traits come out false.
  const Action& entry = kActions.handler(action);
  return {.closes = entry.scope == Scope::closes,
          .answers_bytes = entry.answers_bytes,
          .writes = entry.writes};
}

Call read_call(std::string action, std::string caller, json::value params) {
  Call call{.action = std::move(action), .caller = std::move(caller), .params = std::move(params)};
  // Uses call.action and call.params because the arguments were moved from in the line above. Only
  // "boot" has its parameters read this early; other actions have theirs read when they run, after
  // the session check.
  if (kActions.handler(call.action).scope == Scope::opens) call.boot = requests::boot(call.params);
  return call;
}

common::Result<common::json::Answer> dispatch(const Dependencies& app, const Call& call,
                                              const std::optional<EventSink>& sink) {
  const Action& entry = kActions.handler(call.action);
  const std::string& id = call.caller;
  if (entry.scope == Scope::opens) {
    // Only opening a session needs the event channel, so the other actions can be dispatched
    // without a sink.
    if (!sink) return common::fail(std::string(kNoEventChannel));
    // A Call that was put together without read_call() may have no boot value; it then opens with
    // a default Boot.
    return sessions::open_session(app, id, call.boot.value_or(requests::Boot{}), *sink);
  }
  // Handled before the session lookup, so "close" also runs its cancelling and detaching for an id
  // that has no open session.
  if (entry.scope == Scope::closes) return close(app, id);

  SessionPtr session;
  {
    // The table is locked only for the lookup. Copying the shared pointer keeps the session alive
    // afterwards, and a slow action does not hold up the sessions of other callers.
    auto table = app.runtime.sessions.lock();
    if (!table) return common::fail(table.error());
    auto found = (*table)->find(id);
    if (found != (*table)->end()) session = found->second;
  }
  // An id that was never opened and a session already closed get the same answer. It comes before
  // the check for an unknown action, so a misspelt name without a session is reported as a closed
  // session.
  if (session == nullptr || session->closed()) return common::fail(std::string(kSessionClosed));
  if (entry.run == nullptr) return common::fail(std::string(kUnknownAction));

  const Request request{.caller = id, .params = call.params};
  if (entry.scope == Scope::file) {
    // Held until the action has returned, so the file actions of one session run one after the
    // other. The lock belongs to the session, so two sessions do not wait for each other here.
    auto file_lock = session->file_lock.lock();
    if (!file_lock) return common::fail(file_lock.error());
    return entry.run(app, session, request);
  }
  // Runs without the file lock, so that "input" or "kill", for example, need not wait for a long
  // file action of the same session.
  return entry.run(app, session, request);
}

common::Result<common::json::Answer> dispatch(const Dependencies& app, std::string_view action,
                                              std::string caller, json::value params,
                                              const std::optional<EventSink>& sink) {
  // The temporary Call lives until the inner dispatch() has returned, which covers the references
  // that Request holds into it.
  return dispatch(app, read_call(std::string(action), std::move(caller), std::move(params)), sink);
}

}  // namespace node_runtime
