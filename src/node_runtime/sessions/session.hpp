// Runtime sessions: one per folder (project folder or agent workspace) that clients work in.
//
// The first "boot" of a folder creates its session (Node.js found, the server hook written,
// the environment described); later boots of the same canonical folder, from any bridge
// connection, join it. Each client is known by its runtime session id and keeps its own
// event sink. A session stops when its last client detaches, and every session stops at
// shutdown; a stopped session is never reopened.
//
// Lock order: the runtime's lifecycle lock, its session table, a session's sinks; a
// session's file lock, then its process table. Events are sent from a copy of the sinks,
// never while a lock of the session is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "node_runtime/dependencies.hpp"
#include "node_runtime/event_sink.hpp"
#include "node_runtime/requests.hpp"
#include "node_runtime/process/host.hpp"
#include "node_runtime/services.hpp"
#include "node_runtime/sessions/runtime_state.hpp"

namespace node_runtime::sessions {

inline constexpr std::string_view kWorkdir = "/workspace";
inline constexpr std::string_view kHookName = "server-hook.cjs";

struct Initialization {
  // The client expected to initialise the project.
  std::optional<std::string> owner;
  bool done = false;
};

class Session final : public process::Host {
 public:
  struct Setup {
    std::filesystem::path root;
    std::filesystem::path node;
    std::string node_version;
    std::filesystem::path tools;
    std::optional<std::filesystem::path> python;
    std::filesystem::path hook;
  };

  Session(Setup setup, std::shared_ptr<const Services> services);

  const std::filesystem::path root;  // canonical
  const std::filesystem::path node_path;
  const std::string node_version;
  const std::filesystem::path tools_path;
  const std::optional<std::filesystem::path> python_path;
  const std::filesystem::path hook_path;

  common::Guarded<std::map<std::string, EventSink>> sinks;
  common::Guarded<std::map<std::string, std::uint64_t>> watchers;
  process::ProcessTable process_table;
  common::Guarded<std::monostate> file_lock;
  common::Guarded<Initialization> initialization;
  process::PortTable port_table;
  std::atomic<std::uint64_t> watch_generation{0};
  std::atomic<bool> closed_flag{false};

  const Services& services() const { return *services_; }

  // process::Host
  process::ProcessTable& processes() override { return process_table; }
  process::PortTable& ports() override { return port_table; }
  bool closed() const override { return closed_flag.load(); }
  std::filesystem::path node() const override { return node_path; }
  std::filesystem::path tools() const override { return tools_path; }
  std::optional<std::filesystem::path> python() const override { return python_path; }
  std::filesystem::path hook() const override { return hook_path; }
  std::filesystem::path user_shell() const override;
  std::vector<std::string> command_path() const override;
  common::Result<std::filesystem::path> scoped(std::string_view path) const override;
  common::Result<process::SshCommand> ssh_command(const process::SshTarget& target) const override;
  bool has_live_sink(std::string_view runtime_session) override;
  void send(const boost::json::object& event) override;
  void send_to(std::string_view runtime_session, const boost::json::object& event) override;
  // Terminal output: the event is moved into the (last) sink rather than copied.
  void send_owned(common::json::Event event) override;
  void send_owned_to(std::string_view runtime_session, common::json::Event event) override;

 private:
  std::shared_ptr<const Services> services_;
};

// The project key: the SHA-256 of the "project" text as 64 lower-case hexadecimal digits.
std::string project_key(std::string_view project);

// The runtime action "boot" of the client `id`: opens or joins the session of the folder the
// request names and answers the session information object. Holds the lifecycle lock
// throughout. Errors: "客户端正在退出", "项目连接已断开", "缺少参数 project", the
// directory-access scope's text,
// "Agent 工作目录与会话不匹配", the errors of the project folder and agent workspace
// look-ups, of Node.js discovery or installation, and the system's texts.
common::Result<boost::json::value> open_session(const Dependencies& app, const std::string& id,
                                                const requests::Boot& request, const EventSink& sink);

// {"initialized", "initializing"}; the first client asking about a project that is not
// initialised becomes its owner.
common::Result<boost::json::value> initialization_status(Session& session, std::string_view id);

// The session information object answered by "boot".
common::Result<boost::json::value> info(const Dependencies& app, Session& session, std::string_view id,
                                        bool shared, bool include_environment);

// Removes the client `id`: its sink, watch and initialisation role; stops the session when
// it was the last client, else ends the client's own SSH terminals. Closing an id that is
// not open succeeds without effect. The caller holds the lifecycle lock.
common::Status detach(RuntimeState& state, std::string_view id);

// Marks the session closed and ends its processes for good (process::end): SIGHUP, and
// after a short grace SIGKILL to every child still running and its whole tree. Blocks for at
// most that grace. Repeated calls do nothing.
void stop(Session& session);

// Refuses new sessions from now on and stops every session, all processes sharing one
// grace. Repeated calls are harmless.
void shutdown(RuntimeState& state);

// Delivers an event to every client of the session / to one client; failures are dropped.
void send(Session& session, const boost::json::object& event);
void send_to(Session& session, std::string_view id, const boost::json::object& event);
// The same, moving the event into the (last) client's sink: terminal output and watcher
// events can be large, and a copy of an 8 KiB output event as a tree costs about as much as
// reading it.
void send(Session& session, boost::json::object&& event);
void send_to(Session& session, std::string_view id, boost::json::object&& event);
// The same for an event whose byte list may be kept as bytes (terminal output).
void send_event(Session& session, common::json::Event&& event);
void send_event_to(Session& session, std::string_view id, common::json::Event&& event);

// The preload script every Node.js child loads: it reports listening TCP ports on standard
// error as ESC "]777;desktop-port;<port>;<open|close>;<host>" BEL.
std::string_view server_hook_script();

// Writes the script as "server-hook.cjs" in `runtime_dir` through a temporary file renamed
// into place, so that a Node.js process never reads a half-written hook.
common::Result<std::filesystem::path> write_server_hook(const std::filesystem::path& runtime_dir);

// The shell the agent's commands run through, reported as "shell" with "shellArgs" ["-c"]:
// "/bin/bash" when it is an executable file, else "/bin/sh". Never the account's shell, whose
// start-up files (zsh reads ~/.zshenv for every "-c", fish its config.fish) could put other
// programs before the session's tools and Node.js or drop them from the search path, and
// whose syntax need not be the bash the agent writes. Terminals keep the account's shell.
std::string agent_shell();

// The "environment" member of the session information.
common::Result<boost::json::object> environment(const Dependencies& app, const Session& session);

// The operating system's name and version from /etc/os-release ("PRETTY_NAME", else "NAME"
// and "VERSION"); nothing when it cannot be read.
std::optional<std::string> os_version(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace node_runtime::sessions
