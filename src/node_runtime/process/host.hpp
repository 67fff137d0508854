// Host: what a terminal process needs of the runtime session that owns it.
//
// The runtime session implements this interface (directly, or through a small adapter that
// holds a reference to the session). spawn() and the reader and waiter threads keep a
// std::shared_ptr<Host>, so the session outlives every thread of its processes.
//
// Every member may be called from any thread, concurrently; implementations must not hold
// a lock of the session while they call back into this library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/guarded.hpp"
#include "common/json_event.hpp"
#include "common/result.hpp"

namespace node_runtime::process {

class Process;

// The session's process table: process id -> process, in id order.
using ProcessTable = common::Guarded<std::map<std::string, std::shared_ptr<Process>>>;
// The session's open ports: port -> host text ("127.0.0.1" or "[::1]"), in port order.
using PortTable = common::Guarded<std::map<std::uint16_t, std::string>>;

// A program and its arguments (argv[1..]).
struct CommandLine {
  std::string program;
  std::vector<std::string> args;
};

// The configured host a "spawn_ssh" request names in "options"."ssh": the source that lists it
// ("openssh", "vscode" or "idea", not checked here) and its alias there. Read once where the
// request enters (requests::ssh_target); both texts hold no NUL byte.
struct SshTarget {
  std::string source;
  std::string alias;
  bool operator==(const SshTarget&) const = default;
};

// What the SSH helper answers for a "spawn_ssh" request: the command line and the
// directory it starts in (the user's home directory).
struct SshCommand {
  CommandLine line;
  std::filesystem::path cwd;
};

class Host {
 public:
  virtual ~Host() = default;

  // The session's registered processes and open ports. The references stay valid as long
  // as the Host lives.
  virtual ProcessTable& processes() = 0;
  virtual PortTable& ports() = 0;

  // True once the session has been stopped; read under the process table lock when a
  // process is registered.
  virtual bool closed() const = 0;

  // The session's Node.js executable, tools directory, configured Python executable (when
  // any) and server hook script.
  virtual std::filesystem::path node() const = 0;
  virtual std::filesystem::path tools() const = 0;
  virtual std::optional<std::filesystem::path> python() const = 0;
  virtual std::filesystem::path hook() const = 0;

  // The user's login shell and the host's command search path, in order.
  virtual std::filesystem::path user_shell() const = 0;
  virtual std::vector<std::string> command_path() const = 0;

  // Resolves a path given by the agent ("/workspace", "/workspace/x", relative or absolute)
  // against the session root; its error text is passed to the client unchanged.
  virtual common::Result<std::filesystem::path> scoped(std::string_view path) const = 0;

  // The command line of an SSH terminal to `target`; its error text is passed to the client
  // unchanged.
  virtual common::Result<SshCommand> ssh_command(const SshTarget& target) const = 0;

  // True when the client `runtime_session` has a sink whose connection is alive. Called
  // while the process table is locked (the session's sinks table is taken after it).
  virtual bool has_live_sink(std::string_view runtime_session) = 0;

  // Sends an event to every client of the session / to one client. Failures are dropped.
  virtual void send(const boost::json::object& event) = 0;
  virtual void send_to(std::string_view runtime_session, const boost::json::object& event) = 0;

  // The same, for an event the caller no longer needs: a session may move it into its last
  // sink instead of copying it, and hands its byte list on as bytes (terminal output is sent
  // this way). By default they call send() and send_to() with the event as a tree.
  virtual void send_owned(common::json::Event event) { send(std::move(event).object()); }
  virtual void send_owned_to(std::string_view runtime_session, common::json::Event event) {
    send_to(runtime_session, std::move(event).object());
  }
};

}  // namespace node_runtime::process
