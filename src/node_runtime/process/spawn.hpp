// spawn: starting a terminal process for the runtime actions "spawn" and "spawn_ssh".
//
// The request (the action's parameters, read into a SpawnRequest by node_runtime/requests):
//   "id"       text, required: the process id, unique in the session while registered
//   "command"  text, required (for "spawn_ssh" it only decides the npm rule)
//   "args"     list; its text elements, in order (anything else is dropped)
//   "options"  object: "interactiveShell" (JSON true starts the user's login shell), "cwd"
//              (default "/workspace"), "env" (object), "terminal" {"rows", "cols"} (bounded
//              as "resize" bounds them: resize_rows(), resize_cols()),
//              "ssh" {"source", "alias"} (for "spawn_ssh")
//
// A process is interactive when it is an SSH terminal, a login shell ("interactiveShell"),
// or a shell command ("bash", "sh", "/bin/sh", "/bin/bash", "cmd.exe") without a command
// flag ("-lc", "-c", "/C"). An interactive process gets TERM "xterm-256color" and its output
// is passed on raw, after a first "output" event holding kInteractiveMarker; any other gets
// TERM "dumb", CI=1, NO_COLOR=1 and its output is cleaned (OutputCleaner).
//
// Command lines: a login shell runs Host::user_shell() with "-l", "-i"; an interactive
// shell command runs with "--noprofile", "--norc", "-i"; a non-interactive shell command
// keeps only its first command flag and the argument after it ("缺少命令内容" when the flag
// is last); "npm"/"npx" run the session's Node.js with the npm script that lies in
// "../lib/node_modules/npm/bin" of its folder (else the program "npm"/"npx" itself); "node"
// runs the session's Node.js; anything else runs as given. A bare program name is looked up
// along the child's own PATH.
//
// The child's PATH: for a login shell, "<cwd>/.venv/bin" (when ".venv/pyvenv.cfg" is a file
// and "bin" a directory) and "<cwd>/node_modules/.bin"; for "spawn", the session's tools
// directory, the folder of its Node.js and the folder of its configured Python; then
// Host::command_path(). A login shell (the terminal's "-l", "-i", or any bash, zsh, dash or
// other POSIX shell whose options make it one) is started so that this PATH is still in front
// after its profile files (keep_search_path in shell_startup.hpp, which may add to the command
// line). Environment: the host's, then "options"."env" ("spawn" only; texts
// as they are, other values as compact JSON), then npm progress off for npm commands unless
// the request sets it, PATH, TERM (and CI, NO_COLOR), and for "spawn" NODE_OPTIONS holding
// the request's NODE_OPTIONS, " --require " and the server hook path as a JSON string.
//
// Texts that reach the system as C strings are refused when they hold a NUL byte, right
// after "id" and "command" are read and before anything else is checked: "command" and a text
// element of "args" ("参数 command 包含空字符", "参数 args 包含空字符"), and for "spawn"
// "options"."cwd" ("路径包含空字符") and a name or text value of "options"."env"
// ("参数 env 包含空字符").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/process/host.hpp"
#include "node_runtime/process/pty.hpp"

namespace node_runtime::process {

// ESC "]654;interactive" BEL: the first output of an interactive process.
inline constexpr std::string_view kInteractiveMarker = "\x1b]654;interactive\x07";

// One entry of "options"."env": a text value as it is, any other value as compact JSON
// (`text` false).
struct EnvEntry {
  std::string name;
  std::string value;
  bool text = true;
};

// The request of "spawn" or "spawn_ssh", as read: the texts checked for NUL bytes, nothing
// else checked yet.
struct SpawnRequest {
  std::string id;
  std::string command;
  std::vector<std::string> args;
  std::string cwd = "/workspace";
  std::vector<EnvEntry> env;  // empty for "spawn_ssh"
  bool interactive_shell = false;
  // "options"."ssh", read (for "spawn_ssh" only; empty for "spawn").
  SshTarget ssh_target;
  std::optional<std::uint64_t> rows;
  std::optional<std::uint64_t> cols;
  bool ssh = false;  // "spawn_ssh"
};

// What a request asks for, fully worked out; nothing has been started yet.
struct Plan {
  std::string id;
  bool ssh = false;
  bool interactive = false;
  bool npm = false;  // the npm rule holds
  std::optional<std::string> owner;
  Launch launch;
};

bool is_shell_command(std::string_view command);
bool is_command_flag(std::string_view arg);

// Checks the request and builds the plan (command line, working directory, search path,
// environment, terminal size). Errors are the texts the client receives. `caller` is the
// runtime session id of the client.
common::Result<Plan> plan(const Host& session, std::string_view caller, const SpawnRequest& request);

// Starts the process of the request and registers it in the session's process table, then
// starts its reader and waiter threads. Returns JSON true. Fails with the text of plan() or
// start(), with "poisoned lock: another task failed inside", or with "终端已关闭或标识已存在"
// when the session is closed, the id is registered, or (for "spawn_ssh") the caller has no
// live sink, or with "无法启动后台线程：<system error>" when the system refuses the reader or
// waiter thread; the child is then killed and reaped (and unregistered) before spawn()
// returns, and no event of it is sent.
//
// Blocks briefly (starting the child); call it on the blocking pool.
common::Result<boost::json::value> spawn(const std::shared_ptr<Host>& session, std::string_view caller,
                                         const SpawnRequest& request);

}  // namespace node_runtime::process
