// Starting a local MCP server: a program that speaks JSON-RPC over its standard streams.
//
// spawn_stdio() starts the program a LocalConfig names, with the Node.js and Python the user
// selected in the local environment, the user's package registries and all three standard
// streams piped to the host, and returns a Server that owns the process. Dropping the
// Server kills the server's whole process tree; nothing else stops it.
//
// The launch, in order:
//   1. a command that is empty after trimming white space fails with "请输入启动命令";
//   2. the selected Node.js and the selected Python, selected at the same time (both always,
//      whatever the command; a selection's error fails the launch, Node.js's first); the
//      application's selections are made once per process, not per launch, and made again
//      only when what they depend on changes (local_environment/detection.hpp);
//   3. the search directories: Python's folder, Node.js's folder (each when selected), the
//      command search path, then "/opt/homebrew/bin" and "/usr/local/bin";
//   4. the program, from the command exactly as given:
//        "node", "nodejs"  the selected Node.js              [MCP_NODE_MISSING]
//        "npm", "npx"      the selected Node.js, with the npm or npx entry script beside it
//                          as its first argument             [MCP_NODE_MISSING]
//        "python", "python3"  the selected Python            [MCP_PYTHON_MISSING]
//        "uv", "uvx"       the first regular file of that name in a search directory
//                                                            [MCP_PYTHON_MISSING]
//        anything else     the command itself: a name without "/" is looked up along the
//                          server's own PATH (below), relative entries against its working
//                          folder; a name with "/" is used as it is;
//   5. the environment: the host's, then npm_config_registry, PIP_INDEX_URL and UV_INDEX_URL
//      from the download sources, then PATH (the search directories joined with ":"), then
//      the config's env entries, which replace any of these;
//   6. the working folder: the config's cwd as given; else the application's resource folder
//      when the first argument beginning with "local-mcp/" names a regular file in it; else
//      the host's.
// The server leads a session and process group of its own and inherits only its three pipes;
// signal dispositions and the signal mask are reset to the defaults. Its environment also
// gets a fresh tree token (QVX_SESSION_TOKEN, sys/orphans.hpp), added at the start, not
// in Launch::environment, and loses the host's own markers (sys::orphans::host_entry). Where
// the host makes groups (sys/cgroups.hpp), the server runs in a group of its own.
//
// Errors: the texts above and in server.cpp's table; a start that fails because the program
// or the working folder does not exist gives
// "[MCP_COMMAND_MISSING] 未找到启动命令 <command>，请安装对应工具并检查路径", any other start
// failure "无法启动本地 MCP: <system error>".
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "local_environment/settings.hpp"
#include "mcp/config.hpp"
#include "sys/cgroups.hpp"
#include "sys/child.hpp"

namespace mcp {

inline constexpr std::string_view kEmptyCommand = "请输入启动命令";
inline constexpr std::string_view kNodeMissing =
    "[MCP_NODE_MISSING] 未检测到可用的 Node.js，请在本地环境中安装或指定路径";
inline constexpr std::string_view kNpmMissing =
    "[MCP_NODE_MISSING] 缺少 npm/npx，请在本地环境中重新安装 Node.js";
inline constexpr std::string_view kPythonMissing =
    "[MCP_PYTHON_MISSING] 未检测到可用的 Python，请在本地环境中安装或指定路径";
inline constexpr std::string_view kUvMissing =
    "[MCP_PYTHON_MISSING] 未检测到 uv/uvx，请在本地环境中安装 Python 常用依赖";
inline constexpr std::string_view kStartFailed = "无法启动本地 MCP: ";

// What a launch takes from the rest of the application. Every member is called on a thread
// of the blocking pool and may block.
struct Dependencies {
  // The executable of "node" or "python" the user selected, none, or the selection's error
  // (local_environment::selected). The programs it runs to probe executables run under
  // `children` when it is not null: the launch closes that registry when its caller abandons
  // it, which kills a probe at once and fails every later one without starting it.
  std::function<common::Result<std::optional<std::string>>(std::string_view kind,
                                                           sys::child::Registry* children)>
      selected;
  // The command search path (host_environment::command_path).
  std::function<std::vector<std::string>()> command_path;
  // The download sources of the environment settings (local_environment::package_sources).
  std::function<common::Result<local_environment::DownloadSources>()> sources;
  // The npm or npx entry script beside a Node.js executable (local_environment::npm_cli).
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& node,
                                                     std::string_view tool)>
      npm_cli;
  // The application's resource folder, or why it is unknown (resource_directory()).
  std::function<common::Result<std::filesystem::path>()> resources;
};

// The application wired to the real modules. Process-wide, immutable.
const Dependencies& default_application();

// The application's resource folder: "../../share/quorvaneai" from the directory of the
// running executable (installed as <prefix>/lib/quorvaneai/quorvaneai), normalised
// lexically; bundled_tools' error when that directory is unknown. It is not an error if the
// folder does not exist.
common::Result<std::filesystem::path> resource_directory();

// What the launch decided, before anything is started.
struct Launch {
  // The command as the config gave it (for the not-found text).
  std::string command;
  // The file to execute: a path, or a bare name looked up along PATH of `environment`.
  std::string program;
  // The argument vector, the program's name first.
  std::vector<std::string> argv;
  // "NAME=value" entries, unique names.
  std::vector<std::string> environment;
  // The working folder; none: the host's.
  std::optional<std::string> cwd;

  // The value of `name` in `environment`, if set.
  std::optional<std::string_view> variable(std::string_view name) const;
};

// Steps 1 to 6 of the launch. Blocks (the selections probe executables). The selections'
// probes run under `children` when it is given; once it is closed the launch fails with
// sys::child::kClosed instead of going on.
common::Result<Launch> prepare_launch(const Dependencies& app, const LocalConfig& config,
                                      sys::child::Registry* children = nullptr);

// A started server. Owns the child until it is dropped, which kills the child's tree (its
// descendants, its session and group, and every later process of this user that still
// holds one of its output pipes or carries the tree's token in its environment, so that a
// daemonised grandchild is found too, even one that closed every descriptor), deepest
// first, then the child, and reaps the child. Dropping blocks the dropping thread for a scan
// of /proc and the reaping of a killed child. Movable; not thread-safe.
class Server {
 public:
  Server() = default;
  Server(Server&& other) noexcept;
  Server& operator=(Server&& other) noexcept;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // The child's process id; -1 once it was reaped (or for an empty Server).
  pid_t pid() const { return pid_; }

  // The host's ends of the child's standard streams, each handed out once: the write end
  // of standard input, the read ends of standard output and standard error (non-blocking,
  // close-on-exec). Later calls give an empty Fd.
  common::Fd take_stdin() { return std::move(stdin_); }
  common::Fd take_stdout() { return std::move(stdout_); }
  common::Fd take_stderr() { return std::move(stderr_); }

  // Kills the tree and reaps the child as dropping does; does nothing the second time.
  // Blocks.
  void terminate();

 private:
  friend common::Result<Server> start(const Launch& launch);
  pid_t pid_ = -1;
  common::Fd stdin_;
  common::Fd stdout_;
  common::Fd stderr_;
  // Second descriptors on the output pipes: they keep the pipes' identities, by which
  // daemonised members of the tree are found, until the tree is gone.
  common::Fd anchor_out_;
  common::Fd anchor_err_;
  // The tree's token (QVX_SESSION_TOKEN in the server's environment, sys::orphans).
  std::string token_;
  // The tree's group (sys/cgroups.hpp), where this process makes groups.
  std::optional<sys::cgroups::Group> group_;
};

// Starts a prepared launch (step 7). Does not block beyond the start itself.
common::Result<Server> start(const Launch& launch);

// prepare_launch() and start() on the blocking pool. Sends nothing to the server and does
// not wait for it to become ready. A caller that abandons the wait (asio per-operation
// cancellation of the awaiting coroutine, as when the bridge drops a discovery whose client
// left) ends the launch early: the probes of the runtime selections are killed at once, on the
// cancelling thread, no further probe and no server is started, and a server that was started
// already is killed as soon as the launch returns. The wait then ends with operation_aborted.
boost::asio::awaitable<common::Result<Server>> spawn_stdio(const Dependencies& app,
                                                           LocalConfig config);

}  // namespace mcp
