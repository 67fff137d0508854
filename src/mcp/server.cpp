#include "mcp/server.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <future>
#include <system_error>
#include <utility>

#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"
#include "paths/bundled_tools.hpp"
#include "sys/cgroups.hpp"
#include "sys/orphans.hpp"
#include "sys/process_tree.hpp"
#include "sys/spawn_setup.hpp"

extern char** environ;

namespace mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kLocalPrefix = "local-mcp/";
// The text of a search directory that cannot be joined into PATH.
constexpr std::string_view kJoinPaths = "path segment contains separator `:`";

std::string command_missing(const std::string& command) {
  return "[MCP_COMMAND_MISSING] 未找到启动命令 " + command + "，请安装对应工具并检查路径";
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// The environment as ordered "NAME=value" entries with unique names.
class Environment {
 public:
  Environment() {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      const auto eq = text.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      set(text.substr(0, eq), text.substr(eq + 1));
    }
  }

  void set(std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + value.size() + 1);
    entry.append(name).push_back('=');
    entry.append(value);
    for (auto& existing : entries_) {
      if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
          existing[name.size()] == '=') {
        existing = std::move(entry);
        return;
      }
    }
    entries_.push_back(std::move(entry));
  }

  std::vector<std::string> take() { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
};

std::string folder_of(const std::string& executable) {
  return fs::path(executable).parent_path().string();
}

// The working folder of step 6, or none for the host's.
std::optional<std::string> working_folder(const Dependencies& app, const LocalConfig& config) {
  if (config.cwd) return config.cwd;
  for (const auto& arg : config.args) {
    if (!arg.starts_with(kLocalPrefix)) continue;
    if (!app.resources) return std::nullopt;
    auto resources = app.resources();
    if (!resources) return std::nullopt;
    std::error_code ec;
    if (fs::is_regular_file(*resources / arg, ec)) return resources->string();
    return std::nullopt;
  }
  return std::nullopt;
}

// A pipe whose two descriptors are close-on-exec and above the standard streams, so that
// wiring the child's streams can never overwrite one of them.
struct Pipe {
  common::Fd read;
  common::Fd write;
};

common::Result<common::Fd> above_standard(int fd) {
  if (fd > 2) return common::Fd(fd);
  common::Fd low(fd);
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return common::fail(common::last_os_error());
  return common::Fd(moved);
}

common::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::fail(common::last_os_error());
  auto read = above_standard(fds[0]);
  auto write = above_standard(fds[1]);
  if (!read) return common::fail(read.error());
  if (!write) return common::fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The files to try for `program`, as execvp would, but along the PATH of the server's own
// environment rather than the host's. An empty entry means the working folder.
std::vector<std::string> candidates(const Launch& launch) {
  if (launch.program.find('/') != std::string::npos) return {launch.program};
  const auto path = launch.variable("PATH").value_or("/bin:/usr/bin");
  std::vector<std::string> out;
  std::size_t begin = 0;
  for (;;) {
    const auto end = path.find(':', begin);
    std::string_view entry =
        path.substr(begin, end == std::string_view::npos ? path.npos : end - begin);
    std::string file = entry.empty() ? std::string(".") : std::string(entry);
    if (file.back() != '/') file.push_back('/');
    file += launch.program;
    out.push_back(std::move(file));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return out;
}

void kill_and_reap(pid_t pid, int anchor_out, int anchor_err, const std::string& token,
                   std::optional<sys::cgroups::Group>& group) {
  // Not reaped yet, so neither the pid nor the group id can belong to anyone else.
  sys::process_tree::kill_tree(pid, sys::process_tree::Anchor::pipe(anchor_err), token);
  sys::process_tree::kill_tree(pid, sys::process_tree::Anchor::pipe(anchor_out), token);
  if (group) group->kill();
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  sys::orphans::untrack(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The standard streams of a server, as this process's descriptors (each above 2).
struct Streams {
  int in;
  int out;
  int err;
};

// Starts the first of `files` that can be executed, as a loop of posix_spawn calls over them
// would: the child leads a session of its own, has default signal dispositions and an empty
// mask, the three streams on 0 to 2 and nothing else, works in `cwd` (when given) and enters
// the group whose "cgroup.procs" is `group_entry` (when not -1) before anything runs. A
// missing or unusable file moves on to the next (ENOENT, ENOTDIR, ESTALE, ENODEV, ETIMEDOUT;
// EACCES is remembered), any other error ends the search. The child's pid, or the error
// (EACCES for ENOENT or ENOTDIR when a file was denied).
std::expected<pid_t, int> spawn_first(const std::vector<std::string>& files,
                                      const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env, Streams streams,
                                      const std::optional<std::string>& cwd, int group_entry) {
  struct Failure {
    int error;
    bool denied;
  };
  // Everything the child touches is prepared here: after fork only async-signal-safe calls.
  std::vector<const char*> paths;
  paths.reserve(files.size());
  for (const auto& file : files) paths.push_back(file.c_str());
  auto argv_texts = argv;
  auto argv_pointers = sys::c_pointers(argv_texts);
  auto env_texts = env;
  auto envp = sys::c_pointers(env_texts);
  const char* const folder = cwd ? cwd->c_str() : nullptr;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  common::Fd report_read(report[0]);
  common::Fd report_write(report[1]);
  const int report_fd = report_write.get();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(errno);
  if (pid == 0) {
    const auto fail_child = [report_fd](int error, bool denied) {
      const Failure failure{error, denied};
      [[maybe_unused]] const auto n = ::write(report_fd, &failure, sizeof failure);
      ::_exit(127);
    };
    if (group_entry >= 0) {
      [[maybe_unused]] const auto entered = ::write(group_entry, "0", 1);
    }
    ::setsid();
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(streams.in, 0) < 0 || ::dup2(streams.out, 1) < 0 || ::dup2(streams.err, 2) < 0)
      fail_child(errno, false);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (folder != nullptr && ::chdir(folder) != 0) fail_child(errno, false);
    int error = ENOENT;
    bool denied = false;
    for (const char* path : paths) {
      ::execve(path, argv_pointers.data(), envp.data());
      error = errno;
      if (error == EACCES) {
        denied = true;
      } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
                 error != ETIMEDOUT) {
        break;
      }
    }
    fail_child(error, denied);
  }

  report_write.reset();
  Failure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof failure)) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure.denied && (failure.error == ENOENT || failure.error == ENOTDIR))
    return std::unexpected(EACCES);
  return std::unexpected(failure.error);
}

}  // namespace

const Dependencies& default_application() {
  static const Dependencies app{
      .selected =
          [](std::string_view kind, sys::child::Registry* children) {
            const local_environment::ProbeLimits limits{.children = children};
            return local_environment::selected(kind, limits);
          },
      .command_path = [] { return host_environment::command_path(); },
      .sources = [] { return local_environment::package_sources(); },
      .npm_cli = [](const fs::path& node,
                    std::string_view tool) { return local_environment::npm_cli(node, tool); },
      .resources = [] { return resource_directory(); },
  };
  return app;
}

common::Result<fs::path> resource_directory() {
  auto exe_dir = paths::bundled_tools::directory();
  if (!exe_dir) return common::fail(exe_dir.error());
  return (*exe_dir / ".." / ".." / "share" / "quorvaneai").lexically_normal();
}

std::optional<std::string_view> Launch::variable(std::string_view name) const {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
        entry[name.size()] == '=') {
      return std::string_view(entry).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

common::Result<Launch> prepare_launch(const Dependencies& app, const LocalConfig& config,
                                      sys::child::Registry* children) {
  const std::string& command = config.command;
  if (common::utf8::trim(common::utf8::lossy(command)).empty())
    return common::fail(std::string(kEmptyCommand));

  // A selection whose probes were ended by a closed registry may look like one that found
  // nothing; a closed registry is the launch's end either way.
  const auto abandoned = [children] { return children != nullptr && children->closed(); };
  // The two selections share nothing, so they run at the same time; the Node.js outcome is
  // still judged first. When the system has no thread to spare, Python's is selected here,
  // after Node.js's.
  const auto select_python = [&app, children] { return app.selected("python", children); };
  std::future<common::Result<std::optional<std::string>>> python_run;
  try {
    python_run = std::async(std::launch::async, select_python);
  } catch (const std::system_error&) {
    python_run = std::async(std::launch::deferred, select_python);
  }
  auto node = app.selected("node", children);
  auto python = python_run.get();
  if (abandoned()) return common::fail(std::string(sys::child::kClosed));
  if (!node) return common::fail(node.error());
  if (!python) return common::fail(python.error());

  std::vector<std::string> directories;
  if (*python) directories.push_back(folder_of(**python));
  if (*node) directories.push_back(folder_of(**node));
  for (auto& dir : app.command_path()) directories.push_back(std::move(dir));
  directories.emplace_back("/opt/homebrew/bin");
  directories.emplace_back("/usr/local/bin");

  Launch launch;
  launch.command = command;
  std::vector<std::string> leading;
  if (command == "node" || command == "nodejs") {
    if (!*node) return common::fail(std::string(kNodeMissing));
    launch.program = **node;
  } else if (command == "npm" || command == "npx") {
    if (!*node) return common::fail(std::string(kNodeMissing));
    auto script = app.npm_cli(**node, command);
    if (!script) return common::fail(std::string(kNpmMissing));
    launch.program = **node;
    leading.push_back(script->string());
  } else if (command == "python" || command == "python3") {
    if (!*python) return common::fail(std::string(kPythonMissing));
    launch.program = **python;
  } else if (command == "uv" || command == "uvx") {
    for (const auto& dir : directories) {
      std::error_code ec;
      const fs::path file = fs::path(dir) / command;
      if (fs::is_regular_file(file, ec)) {
        launch.program = file.string();
        break;
      }
    }
    if (launch.program.empty()) return common::fail(std::string(kUvMissing));
  } else {
    launch.program = command;
  }

  auto sources = app.sources();
  if (!sources) return common::fail(sources.error());
  Environment environment;
  environment.set("npm_config_registry", sources->npm);
  environment.set("PIP_INDEX_URL", sources->pypi);
  environment.set("UV_INDEX_URL", sources->pypi);

  std::string path;
  for (std::size_t i = 0; i < directories.size(); ++i) {
    if (directories[i].find(':') != std::string::npos) return common::fail(std::string(kJoinPaths));
    if (i > 0) path.push_back(':');
    path += directories[i];
  }
  environment.set("PATH", path);

  // Texts that the system cannot carry are refused rather than cut short.
  bool nul = has_nul(command);
  for (const auto& arg : config.args) nul = nul || has_nul(arg);
  for (const auto& [name, value] : config.env) {
    nul = nul || has_nul(name) || has_nul(value);
    if (!has_nul(name) && (name.empty() || name.find('=') != std::string::npos)) {
      return common::fail(std::string(kStartFailed) + "环境变量名称无效: " + name);
    }
  }
  if (config.cwd) nul = nul || has_nul(*config.cwd);
  if (nul) return common::fail(std::string(kStartFailed) + "启动参数包含空字符");

  for (const auto& [name, value] : config.env) environment.set(name, value);
  launch.environment = environment.take();

  launch.argv.push_back(launch.program);
  for (auto& arg : leading) launch.argv.push_back(std::move(arg));
  launch.argv.insert(launch.argv.end(), config.args.begin(), config.args.end());
  launch.cwd = working_folder(app, config);
  return launch;
}

Server::Server(Server&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      anchor_out_(std::move(other.anchor_out_)),
      anchor_err_(std::move(other.anchor_err_)),
      token_(std::move(other.token_)),
      group_(std::move(other.group_)) {}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    anchor_out_ = std::move(other.anchor_out_);
    anchor_err_ = std::move(other.anchor_err_);
    token_ = std::move(other.token_);
    group_ = std::move(other.group_);
  }
  return *this;
}

Server::~Server() {
  terminate();
}

void Server::terminate() {
  if (pid_ <= 0) return;
  kill_and_reap(pid_, anchor_out_.get(), anchor_err_.get(), token_, group_);
  pid_ = -1;
  anchor_out_.reset();
  anchor_err_.reset();
  group_.reset();
}

common::Result<Server> start(const Launch& launch) {
  auto in = make_pipe();
  if (!in) return common::fail(std::string(kStartFailed) + in.error());
  auto out = make_pipe();
  if (!out) return common::fail(std::string(kStartFailed) + out.error());
  auto err = make_pipe();
  if (!err) return common::fail(std::string(kStartFailed) + err.error());

  // The tree's own token (sys::orphans) finds a member that daemonised and closed its pipes;
  // its group, where this process makes groups, holds it whatever it does to its environment.
  std::string token = sys::orphans::new_token();
  std::vector<std::string> env_texts;
  env_texts.reserve(launch.environment.size() + 1);
  for (const auto& entry : launch.environment) {
    if (!sys::orphans::host_entry(entry)) env_texts.push_back(entry);
  }
  env_texts.push_back(sys::orphans::token_entry(token));
  auto group = sys::cgroups::Group::for_tree();

  const auto spawned = spawn_first(candidates(launch), launch.argv, env_texts,
                                   {in->read.get(), out->write.get(), err->write.get()}, launch.cwd,
                                   group ? group->entry() : -1);
  if (!spawned) {
    if (spawned.error() == ENOENT) return common::fail(command_missing(launch.command));
    return common::fail(std::string(kStartFailed) + common::os_error(spawned.error()));
  }
  const pid_t pid = *spawned;

  sys::orphans::track(pid, token);
  Server server;
  server.pid_ = pid;
  server.token_ = std::move(token);
  server.group_ = std::move(group);
  auto anchor_out = out->read.duplicate();
  auto anchor_err = err->read.duplicate();
  if (anchor_out) server.anchor_out_ = std::move(*anchor_out);
  if (anchor_err) server.anchor_err_ = std::move(*anchor_err);
  set_nonblocking(in->write.get());
  set_nonblocking(out->read.get());
  set_nonblocking(err->read.get());
  server.stdin_ = std::move(in->write);
  server.stdout_ = std::move(out->read);
  server.stderr_ = std::move(err->read);
  return server;
}

asio::awaitable<common::Result<Server>> spawn_stdio(const Dependencies& app, LocalConfig config) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  // The probes of the runtime selections may take many seconds (each probe run up to its own
  // time-out). A caller that leaves meanwhile closes their registry: the probe running now is
  // killed and the launch gives up at once instead of probing on.
  auto children = std::make_shared<sys::child::Registry>();
  auto work = [&app, config = std::move(config), children]() -> common::Result<Server> {
    auto launch = prepare_launch(app, config, children.get());
    if (!launch) return common::fail(launch.error());
    if (children->closed()) return common::fail(std::string(sys::child::kClosed));
    return start(*launch);
  };
  // common::runtime::blocking leaves the coroutine's cancellation slot alone, so the handler put
  // there receives the cancellation while the launch runs; it is taken off again before the slot
  // is used for anything else. The wait itself lasts until the launch returns (it owns `work`).
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([children](asio::cancellation_type) { children->close(); });
  }
  struct Detach {
    asio::cancellation_slot& slot;
    ~Detach() {
      if (slot.is_connected()) slot.clear();
    }
  } detach{slot};
  auto server = co_await common::runtime::blocking(std::move(work));
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    if (server) server->terminate();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return server;
}

}  // namespace mcp
