/*
 * Opens, shares and ends the per-folder sessions in which clients work, and carries events back to
 * them. A boot runs through open_session: it resolves the folder to a canonical root, drops
 * clients whose sink is dead, then joins the session that already has that root or builds a new
 * one, and enter puts the client id in the shared table. detach undoes this for one client and
 * stops the session with its last one, while shutdown empties the whole table at once. Events take
 * the opposite way, from the Host methods of Session through the send functions to copies of the
 * clients' sinks.
 */
#include "node_runtime/sessions/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include <boost/json/array.hpp>

#include "agent_workspace/agent_workspace.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"
#include "node_runtime/errors.hpp"
#include "node_runtime/paths.hpp"
#include "node_runtime/process/actions.hpp"
#include "paths/app_paths.hpp"
#include "paths/write_journal.hpp"
#include "project_paths/project_paths.hpp"

namespace node_runtime::sessions {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

constexpr std::string_view kHookScript =
    "\"use strict\";\n"
    "const net = require(\"net\");\n"
    "const previousListen = net.Server.prototype.listen;\n"
    "net.Server.prototype.listen = function listen(...args) {\n"
    "  this.once(\"listening\", () => {\n"
    "    const address = this.address();\n"
    "    if (!address || typeof address !== \"object\") return;\n"
    "    const port = address.port;\n"
    "    const host = address.address === \"::1\" ? \"[::1]\" : \"127.0.0.1\";\n"
    "    process.stderr.write(`\\x1b]777;desktop-port;${port};open;${host}\\x07`);\n"
    "    this.once(\"close\", () => {\n"
    "      process.stderr.write(`\\x1b]777;desktop-port;${port};close;${host}\\x07`);\n"
    "    });\n"
    "  });\n"
    "  return previousListen.apply(this, args);\n"
    "};\n";

// Linux paths are plain bytes and need not be UTF-8, while the texts that go into JSON must be,
// hence the lossy conversion. The result is for display and may not lead back to the same file.
std::string text_of(const fs::path& path) {
  return common::utf8::lossy(path.string());
}

// Looks at the first entry only and does not descend. Hidden files count as entries; a folder that
// cannot be read is an error, not an empty folder.
common::Result<bool> has_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return common::fail(common::err(ec));
  return it != fs::directory_iterator();
}

// Ends the client `id` in a session that no table entry names any more for it.
void release_client(RuntimeState& state, const std::shared_ptr<Session>& session, const std::string& id) {
  // Other ids may still share the session, so it is stopped only when no table entry points to it.
  // The table lock ends with the if statement, before the session's own locks are taken.
  bool referenced = false;
  if (auto table = state.sessions.lock()) {
    for (const auto& [key, other] : **table) referenced = referenced || other == session;
  }
  if (auto sinks = session->sinks.lock()) (*sinks)->erase(id);
  if (auto watchers = session->watchers.lock()) (*watchers)->erase(id);
  if (auto init = session->initialization.lock(); init && (*init)->owner == id) (*init)->owner.reset();
  if (!referenced) {
    // Taken before stopping so that whoever holds the file lock finishes first. The result is not
    // checked: the session is stopped even when that lock is poisoned.
    auto file_lock = session->file_lock.lock();
    stop(*session);
  }
}

// Enters `id` -> `session` in the table unless the runtime is shutting down. A different
// session that the id named before is released.
common::Status enter(RuntimeState& state, const std::string& id, const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> previous;
  {
    auto table = state.sessions.lock();
    if (!table) return common::fail(table.error());
    // Tested under the table lock because shutdown sets the flag before it takes that lock. Either
    // the flag is seen here, or the new entry is in the table before shutdown empties it; no
    // session can slip in between.
    if (state.shutting_down.load()) return common::fail(std::string(kShuttingDown));
    auto& slot = (**table)[id];
    previous = std::exchange(slot, session);
  }
  // Runs after the table lock is released, since release_client locks the table itself. An id that
  // boots the same session again has previous == session and keeps everything.
  if (previous != nullptr && previous != session) release_client(state, previous, id);
  return {};
}

}  // namespace

Session::Session(Setup setup, std::shared_ptr<const Services> services)
    : root(std::move(setup.root)),
      node_path(std::move(setup.node)),
      node_version(std::move(setup.node_version)),
      tools_path(std::move(setup.tools)),
      python_path(std::move(setup.python)),
      hook_path(std::move(setup.hook)),
      services_(std::move(services)) {}

fs::path Session::user_shell() const { return services_->user_shell(); }

std::vector<std::string> Session::command_path() const { return services_->command_path(); }

// The namespace is needed: inside the class the plain name would find this member, not the free
// function. The same holds for the sessions:: calls of the send methods below.
common::Result<fs::path> Session::scoped(std::string_view path) const { return node_runtime::scoped(root, path); }

common::Result<process::SshCommand> Session::ssh_command(const process::SshTarget& target) const {
  return services_->ssh_command(target, root);
}

// A client counts only when its sink is registered and still alive; a poisoned lock also answers
// false.
bool Session::has_live_sink(std::string_view runtime_session) {
  auto table = sinks.lock();
  if (!table) return false;
  auto found = (*table)->find(std::string(runtime_session));
  return found != (*table)->end() && found->second.alive();
}

void Session::send(const json::object& event) { sessions::send(*this, event); }

void Session::send_to(std::string_view runtime_session, const json::object& event) {
  sessions::send_to(*this, runtime_session, event);
}

void Session::send_owned(common::json::Event event) { sessions::send_event(*this, std::move(event)); }

void Session::send_owned_to(std::string_view runtime_session, common::json::Event event) {
  sessions::send_event_to(*this, runtime_session, std::move(event));
}

std::string project_key(std::string_view project) { return common::sha256_hex(project); }

std::string_view server_hook_script() { return kHookScript; }

common::Result<fs::path> write_server_hook(const fs::path& runtime_dir) {
  const fs::path target = runtime_dir / kHookName;
  // The temporary file lies in the same folder as the target because rename replaces a file
  // atomically only within one file system. The random part keeps simultaneous writers apart, and
  // O_EXCL makes a name that already exists an error instead of overwriting it.
  const fs::path temporary =
      runtime_dir / (std::string(kHookName) + "." + common::hex(common::random_bytes(8)) + ".tmp");
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return common::fail(common::last_os_error());
  std::string_view rest = kHookScript;
  bool ok = true;
  int error = 0;
  // write may accept only part of the text, so the loop drops what was written and goes on with
  // the rest; a call interrupted by a signal is simply repeated.
  while (ok && !rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      error = errno;
    } else {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The content is flushed before the rename, so that the final name does not come to stand for
  // data that never reached the disk. From here on each step runs its check only while ok holds,
  // so error keeps the first failure; close itself runs in every case, to free the descriptor.
  if (ok && ::fsync(fd) != 0) ok = false, error = errno;
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = false, error = errno;
  // The code was saved in error because unlink may change errno. A hook written earlier stays in
  // place when this one fails.
  if (!ok) {
    ::unlink(temporary.c_str());
    return common::fail(common::os_error(error));
  }
  return target;
}

std::optional<std::string> os_version(const fs::path& os_release) {
  std::ifstream in(os_release);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    // Lines without "=" and comment lines are skipped. The text after the first "=" is the value,
    // so it may contain further "=" signs.
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    std::string value = line.substr(eq + 1);
    // Quotes are removed only as a matching pair; the size test keeps a value of one lone quote
    // from being taken for its own partner.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // A backslash is dropped and the character after it kept: A \"B\" becomes A "B". A backslash
    // at the very end has nothing to escape and stays.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    values[line.substr(0, eq)] = unescaped;
  }
  // An empty PRETTY_NAME counts as missing. With NAME=Example and VERSION=1.2 the answer is then
  // "Example 1.2", without VERSION it is "Example", and without NAME there is none. When a key is
  // repeated, its last line wins.
  if (auto pretty = values.find("PRETTY_NAME"); pretty != values.end() && !pretty->second.empty()) {
    return pretty->second;
  }
  auto name = values.find("NAME");
  if (name == values.end() || name->second.empty()) return std::nullopt;
  auto version = values.find("VERSION");
  if (version == values.end() || version->second.empty()) return name->second;
  return name->second + " " + version->second;
}

std::string agent_shell() {
  struct stat st {};
  // stat follows symbolic links, so a link to a real bash is accepted. The regular-file test is
  // needed because X_OK also succeeds for a directory that may be searched.
  const bool bash =
      ::stat("/bin/bash", &st) == 0 && S_ISREG(st.st_mode) && ::access("/bin/bash", X_OK) == 0;
  return bash ? "/bin/bash" : "/bin/sh";
}

common::Result<json::object> environment(const Dependencies& app, const Session& session) {
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());
  // Read once, so that time zone, offset and locale come from the same answer. A member the clock
  // left out is reported as null.
  const json::object clock = app.services->clock(session.node_path);
  auto clock_member = [&](std::string_view key) -> json::value {
    const auto* v = clock.if_contains(key);
    return v != nullptr ? *v : json::value(nullptr);
  };
  json::object env;
  env["platform"] = "linux";
  if (auto os = os_version()) {
    env["osVersion"] = *os;
  } else {
    env["osVersion"] = nullptr;
  }
  utsname machine{};
  env["arch"] = ::uname(&machine) == 0 ? std::string(machine.machine) : std::string("x86_64");
  env["shell"] = agent_shell();
  env["shellArgs"] = json::array{"-c"};
  env["cwd"] = text_of(session.root);
  env["timezone"] = clock_member("timezone");
  env["utcOffsetMinutes"] = clock_member("utcOffsetMinutes");
  env["locale"] = clock_member("locale");
  if (auto home = paths::app_paths::home_directory()) {
    env["homeDirectory"] = text_of(*home);
  } else {
    env["homeDirectory"] = nullptr;
  }
  std::error_code ec;
  // Fails when the folder named by the environment, such as TMPDIR, is not a directory; "/tmp" is
  // reported then. Of all the look-ups here, only a missing runtime directory makes the whole
  // description fail.
  const fs::path temp = fs::temp_directory_path(ec);
  env["tempDirectory"] = ec ? std::string("/tmp") : text_of(temp);
  env["node"] = text_of(session.node_path);
  env["nodeVersion"] = session.node_version;
  if (session.python_path) {
    env["python"] = text_of(*session.python_path);
  } else {
    env["python"] = nullptr;
  }
  env["displays"] = app.services->displays();
  env["runtimes"] = app.services->inventory(*runtime_dir / "node", *runtime_dir);
  return env;
}

common::Result<json::value> initialization_status(Session& session, std::string_view id) {
  auto init = session.initialization.lock();
  if (!init) return common::fail(init.error());
  // Asking has an effect: in an uninitialised project without an owner the asker takes the role.
  // If A asks first, A gets initializing = false and B, asking next, gets true. When A leaves, the
  // owner is reset and the next client to ask takes over.
  if (!(*init)->done && !(*init)->owner) (*init)->owner = std::string(id);
  const bool initializing = !(*init)->done && (*init)->owner != std::optional<std::string>(std::string(id));
  return json::object{{"initialized", (*init)->done}, {"initializing", initializing}};
}

common::Result<json::value> info(const Dependencies& app, Session& session, std::string_view id, bool shared,
                                 bool include_environment) {
  // May make this client the owner, so even joining a session can hand it the initialisation.
  auto status = initialization_status(session, id);
  if (!status) return status;
  json::array ports;
  {
    // The block ends the port lock before environment is called, which runs several services.
    auto table = session.port_table.lock();
    if (!table) return common::fail(table.error());
    for (const auto& [port, host] : **table) {
      ports.push_back(json::object{{"port", port}, {"host", host}});
    }
  }
  json::object out;
  out["workdir"] = kWorkdir;
  out["initialized"] = status->at("initialized");
  out["initializing"] = status->at("initializing");
  out["shared"] = shared;
  out["node"] = text_of(session.node_path);
  out["ports"] = std::move(ports);
  out["externalFileChanges"] = true;
  if (include_environment) {
    auto env = environment(app, session);
    if (!env) return common::fail(env.error());
    out["environment"] = std::move(*env);
  }
  return json::value(std::move(out));
}

common::Result<json::value> open_session(const Dependencies& app, const std::string& id,
                                         const requests::Boot& request, const EventSink& sink) {
  RuntimeState& state = app.runtime;
  // Held until the answer is ready, so two boots of one folder cannot both find no session and
  // create two with the same root.
  auto lifecycle = state.lifecycle.lock();
  if (!lifecycle) return common::fail(lifecycle.error());
  // An early refusal only. shutdown does not take the lifecycle lock and may begin at any later
  // point of this function, so enter tests the flag again.
  if (state.shutting_down.load()) return common::fail(std::string(kShuttingDown));
  if (!sink.alive()) return common::fail(std::string(kConnectionGone));
  if (auto scope = app.access.register_scope(id, sink.alive_flag()); !scope) {
    return common::fail(scope.error());
  }
  const auto& project = request.project;
  if (!project) return common::fail(common::missing_parameter("project"));
  const bool include_environment = request.include_environment;

  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());
  std::error_code ec;
  fs::create_directories(*runtime_dir, ec);
  if (ec) return common::fail(common::err(ec));

  const std::string key = project_key(*project);
  const std::string title = request.title.value_or(*project);
  // A placeholder, since a Result needs a value or an error; both branches below replace it.
  common::Result<fs::path> folder = common::fail(std::string());
  const bool agent = request.agent_session.has_value();
  if (agent) {
    const std::string& agent_session = *request.agent_session;
    // Both fields must name the same workspace: for agent session "abc" the project has to be
    // "agent:abc".
    if (*project != "agent:" + agent_session) return common::fail(std::string(kWorkspaceMismatch));
    folder = agent_workspace::directory(agent_session);
  } else {
    folder = project_paths::project_directory(key, title);
  }
  if (!folder) return common::fail(folder.error());
  fs::create_directories(*folder, ec);
  if (ec) return common::fail(common::err(ec));
  // canonical needs an existing folder, so it follows create_directories. It resolves symbolic
  // links, which lets the comparison of roots below recognise one folder reached by two paths.
  const fs::path root = fs::canonical(*folder, ec);
  if (ec) return common::fail(common::err(ec));
  // A write killed in this folder or a folder beneath it while it was away (an unmounted drive, a
  // folder moved or renamed: found by its device and inode) is settled now, so that its file is
  // whole while the user works.
  paths::write_journal::settle_waiting(root);

  // Clients whose connection went away without "close".
  std::vector<std::string> stale;
  {
    auto table = state.sessions.lock();
    if (!table) return common::fail(table.error());
    for (const auto& [client, session] : **table) {
      auto sinks = session->sinks.lock();
      bool live = false;
      if (sinks) {
        auto found = (*sinks)->find(client);
        live = found != (*sinks)->end() && found->second.alive();
      }
      if (!live) stale.push_back(client);
    }
  }
  // Done after the loop because detach locks the table and erases from it. It also has to come
  // before the search for an existing session, so that one whose last client is gone is stopped
  // rather than joined.
  for (const auto& client : stale) {
    if (auto detached = detach(state, client); !detached) return common::fail(detached.error());
  }

  std::shared_ptr<Session> existing;
  {
    auto table = state.sessions.lock();
    if (!table) return common::fail(table.error());
    for (const auto& [client, session] : **table) {
      if (!session->closed() && session->root == root) {
        existing = session;
        break;
      }
    }
  }
  // The sink goes in before the table entry, so an id found in the table already has its sink. If
  // the id named another session until now, enter releases it there.
  if (existing != nullptr) {
    {
      auto sinks = existing->sinks.lock();
      if (!sinks) return common::fail(sinks.error());
      (**sinks)[id] = sink;
    }
    if (auto entered = enter(state, id, existing); !entered) return common::fail(entered.error());
    return info(app, *existing, id, true, include_environment);
  }

  // An agent workspace counts as initialised from the start, a project folder only when it already
  // has entries. For an empty one done is false and the booting client becomes the owner below.
  bool done = true;
  if (!agent) {
    auto any = has_entries(root);
    if (!any) return common::fail(any.error());
    done = *any;
  }
  const fs::path node_dir = *runtime_dir / "node";
  auto node = app.services->find_node(node_dir, sink);
  if (!node) return common::fail(node.error());
  auto hook = write_server_hook(*runtime_dir);
  if (!hook) return common::fail(hook.error());
  auto version = app.services->node_version(*node);
  if (!version) return common::fail(version.error());
  // Finding or installing Node.js can take long, so the connection is tested again. Nothing has
  // been entered in the table yet, and a client that left leaves no session behind.
  if (!sink.alive()) return common::fail(std::string(kConnectionGone));
  auto tools = app.services->tools();
  if (!tools) return common::fail(tools.error());
  auto python = app.services->configured_python();
  if (!python) return common::fail(python.error());

  // The sink and the initialisation state are filled in while only this function knows the
  // session; enter then makes it visible to others. If enter refuses, the session is dropped
  // before it could be used.
  auto session = std::make_shared<Session>(
      Session::Setup{root, *node, *version, *tools, *python, *hook}, app.services);
  if (auto sinks = session->sinks.lock()) (**sinks)[id] = sink;
  if (auto init = session->initialization.lock()) {
    (*init)->done = done;
    if (!done) (*init)->owner = id;
  }
  if (auto entered = enter(state, id, session); !entered) return common::fail(entered.error());
  return info(app, *session, id, false, include_environment);
}

common::Status detach(RuntimeState& state, std::string_view id) {
  std::shared_ptr<Session> session;
  bool last = false;
  {
    auto table = state.sessions.lock();
    if (!table) return common::fail(table.error());
    auto found = (*table)->find(std::string(id));
    if (found == (*table)->end()) return {};
    session = std::move(found->second);
    (*table)->erase(found);
    // Computed after the erase, so only the remaining clients count. With a and b in one session,
    // detaching a gives false and detaching b afterwards gives true.
    last = true;
    for (const auto& [client, other] : **table) last = last && other != session;
  }
  {
    // This lock and the two after it each have their own block, so none is held while the next is
    // taken.
    auto sinks = session->sinks.lock();
    if (!sinks) return common::fail(sinks.error());
    (*sinks)->erase(std::string(id));
  }
  {
    auto watchers = session->watchers.lock();
    if (!watchers) return common::fail(watchers.error());
    (*watchers)->erase(std::string(id));
  }
  {
    auto init = session->initialization.lock();
    if (!init) return common::fail(init.error());
    if ((*init)->owner == id) (*init)->owner.reset();
  }
  if (last) {
    // Waits for a file operation in progress before the processes are ended, and follows the lock
    // order of file lock before process table.
    auto file_lock = session->file_lock.lock();
    if (!file_lock) return common::fail(file_lock.error());
    stop(*session);
    return {};
  }
  // Other clients still use the session, so it stays open and only what belongs to this client is
  // ended.
  return process::terminate_owned(*session, id);
}

namespace {

// How long the processes of a stopping session get to end by themselves after SIGHUP.
constexpr std::chrono::milliseconds kHangUpGrace{500};

// Marks the session closed and takes its processes out; nothing when it was closed already.
std::vector<std::shared_ptr<process::Process>> close_processes(Session& session) {
  // exchange lets a single caller through, so the processes are handed out once however many
  // callers stop the session. The flag is set before the table is emptied, so closed() is already
  // true by then.
  if (session.closed_flag.exchange(true)) return {};
  return process::take_all(session);
}

}  // namespace

void stop(Session& session) { process::end(close_processes(session), kHangUpGrace); }

void shutdown(RuntimeState& state) {
  // Must come before the table lock, as enter relies on this order. The lifecycle lock is left
  // alone, so the exit does not wait for a boot that is still installing Node.js.
  state.shutting_down.exchange(true);
  SessionTable taken;
  // Swapping empties the table under a short lock; the sessions live on in the local table until
  // their processes have ended.
  if (auto table = state.sessions.lock()) taken.swap(**table);
  // Every session's processes share one grace, so that the exit waits for it once.
  std::vector<std::shared_ptr<process::Process>> processes;
  // A session shared by several clients comes up once for each of them. The closed flag gives its
  // processes to the first visit and an empty list to the others.
  for (const auto& [client, session] : taken) {
    for (auto& process : close_processes(*session)) processes.push_back(std::move(process));
  }
  process::end(processes, kHangUpGrace);
}

namespace {

std::vector<EventSink> every_sink(Session& session) {
  std::vector<EventSink> targets;
  // A poisoned lock gives an empty list, so the event is dropped without an error.
  auto sinks = session.sinks.lock();
  if (!sinks) return targets;
  targets.reserve((*sinks)->size());
  for (const auto& [client, sink] : **sinks) targets.push_back(sink);
  return targets;
}

}  // namespace

void send(Session& session, const json::object& event) {
  for (const auto& sink : every_sink(session)) (void)sink.send(event);
}

void send(Session& session, json::object&& event) { send_event(session, common::json::Event(std::move(event))); }

void send_event(Session& session, common::json::Event&& event) {
  const auto targets = every_sink(session);
  // Also protects back() below, which must not be called on an empty vector.
  if (targets.empty()) return;
  // All sinks but the last get the event by reference, and the last may consume it. With three
  // sinks, 0 and 1 are served here and 2 takes the moved event, so the move has to come last.
  for (std::size_t i = 0; i + 1 < targets.size(); ++i) (void)targets[i].send(event);
  (void)targets.back().send(std::move(event));
}

void send_to(Session& session, std::string_view id, const json::object& event) {
  // The explicit copy is a temporary and therefore selects the && overload; passing event itself
  // would call this function again without end.
  send_to(session, id, json::object(event));
}

void send_to(Session& session, std::string_view id, json::object&& event) {
  send_event_to(session, id, common::json::Event(std::move(event)));
}

void send_event_to(Session& session, std::string_view id, common::json::Event&& event) {
  // The sink is copied under the lock and used after it is released, so a slow receiver does not
  // block the sink table. An unknown id leaves target empty and the event is dropped.
  std::optional<EventSink> target;
  {
    auto sinks = session.sinks.lock();
    if (!sinks) return;
    auto found = (*sinks)->find(std::string(id));
    if (found != (*sinks)->end()) target = found->second;
  }
  if (target) (void)target->send(std::move(event));
}

}  // namespace node_runtime::sessions
