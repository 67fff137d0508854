// Daemons of a session end with it and with the application, whatever they did to their
// environment: the real executable under Xvfb with a temporary HOME, driven over its bridge.
//
// Each case starts the application, opens a project session and starts four daemons that
// carry no tree token: from a terminal under `env -i`, after `unset QVX_SESSION_TOKEN` and
// through Python's execve with an empty environment, and from a local MCP server that starts
// one with an empty environment. Each leaves the session with a double fork, closes every
// descriptor, ignores SIGHUP and SIGTERM and is re-parented to the application (the
// subreaper). Beside them the terminal starts a pid hopper (it keeps forking and exiting) in a
// session of its own with an empty environment. Then the case takes one way out and waits
// until none of them runs; an exit has ended the hopper too within moments of its end.
// Another case starts every kind at once, hoppers of Python and of the shell among them, and
// ends the application with SIGTERM.
//
// Where the application makes groups (its cgroup delegated, or a delegated scope from the
// user's service manager, here a stand-in on the private socket) every way out ends them;
// without groups the application's exit does. The cgroup cases need a cgroup v2 hierarchy
// this test may write (root, or a delegated cgroup of its own); they are skipped elsewhere.
// clang-format off
#include <gtest/gtest.h>

// Before the X11 headers, whose macros (Bool, Status, None) break Boost's.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "../support/app_environment.hpp"
#include "../support/files.hpp"
#include "../support/pids_group.hpp"
#include "../support/processes.hpp"
#include "../support/temp_dir.hpp"
#include "../support/ws_client.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../support/window_manager.hpp"
// clang-format on

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test_support::listens_on;
using test_support::parent_of;
using test_support::read_file;
using test_support::running;
using test_support::wait_until;

const fs::path kExecutable = fs::path(QVX_BINARY_DIR) / "src/app/quorvaneai";
constexpr std::uint16_t kBridgePort = 17860;
constexpr const char* kPython = "/usr/bin/python3";

void write_file(const fs::path& path, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::vector<std::string> environment_of(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

// The cgroup v2 path of `pid` ("/a/b"), or "" without one.
std::string cgroup_of(pid_t pid) {
  std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

// The mount point of the cgroup v2 hierarchy, when its root is the hierarchy's root.
std::optional<fs::path> cgroup2_mount() {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash == f.end() || dash + 1 == f.end() || *(dash + 1) != "cgroup2" || f.size() < 5)
      continue;
    if (f[3] != "/") return std::nullopt;
    return fs::path(f[4]);
  }
  return std::nullopt;
}

// A cgroup of this test's own below its cgroup, for the application and what it makes;
// everything in it is killed and it is removed at the end. Absent where cgroup v2 cannot be
// written here.
class CgroupArea {
 public:
  static std::unique_ptr<CgroupArea> make() {
    const auto mount = cgroup2_mount();
    const std::string own = cgroup_of(::getpid());
    if (!mount || own.empty()) return nullptr;
    const fs::path parent = *mount / fs::path(own).relative_path();
    char name[64];
    std::snprintf(name, sizeof name, "qvx-daemons-%d-%u", static_cast<int>(::getpid()), next_++);
    auto area = std::unique_ptr<CgroupArea>(
        new CgroupArea(parent / name, "/" + (fs::path(own) / name).relative_path().string()));
    if (::mkdir(area->path_.c_str(), 0755) != 0) return nullptr;
    area->made_ = true;
    if (!fs::exists(area->path_ / "cgroup.procs")) return nullptr;
    return area;
  }
  ~CgroupArea() {
    if (!made_) return;
    kill_all(path_);
    const bool emptied = wait_until(
        [&] { return read_file(path_ / "cgroup.events").find("populated 0") != std::string::npos; },
        20s);
    if (emptied) remove(path_);
  }

  // A group below the area (made once), marked as delegated when `delegated`.
  fs::path group(const std::string& name, bool delegated) {
    const fs::path dir = path_ / name;
    ::mkdir(dir.c_str(), 0755);
    if (delegated) ::setxattr(dir.c_str(), "user.delegate", "1", 1, 0);
    return dir;
  }
  const fs::path& path() const { return path_; }
  // The path as /proc/<pid>/cgroup gives it.
  std::string cgroup_path(const fs::path& dir) const {
    return cgroup_path_ + "/" + dir.lexically_relative(path_).string();
  }

 private:
  CgroupArea(fs::path path, std::string cgroup_path)
      : path_(std::move(path)), cgroup_path_(std::move(cgroup_path)) {}
  static void kill_all(const fs::path& dir) { std::ofstream(dir / "cgroup.kill") << "1"; }
  static void remove(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.is_directory()) remove(entry.path());
    }
    ::rmdir(dir.c_str());
  }
  static inline unsigned next_ = 0;
  fs::path path_;
  std::string cgroup_path_;
  bool made_ = false;
};

// The user's service manager as far as the application asks it: StartTransientUnit on the
// private socket makes the unit's cgroup below `parent`, marks it as delegated when asked and
// moves the processes there, after answering (as the real one does, whose job runs later).
class FakeServiceManager {
 public:
  struct Request {
    std::string unit;
    std::string mode;
    bool delegate = false;
    std::vector<pid_t> pids;
  };

  FakeServiceManager(fs::path socket, fs::path parent)
      : socket_(std::move(socket)), parent_(std::move(parent)) {
    fs::create_directories(socket_.parent_path());
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  ~FakeServiceManager() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  bool listening() const { return listening_; }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.freedesktop.systemd1.Manager'>"
      "<method name='StartTransientUnit'><arg type='s' direction='in'/><arg type='s' "
      "direction='in'/>"
      "<arg type='a(sv)' direction='in'/><arg type='a(sa(sv))' direction='in'/><arg type='o' "
      "direction='out'/>"
      "</method></interface></node>";

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    info_ = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    gchar* guid = g_dbus_generate_guid();
    const std::string address = "unix:path=" + socket_.string();
    server_ = g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr,
                                     nullptr, nullptr);
    g_free(guid);
    if (server_ != nullptr) {
      g_signal_connect(server_, "new-connection", G_CALLBACK(&FakeServiceManager::on_connection),
                       this);
      g_dbus_server_start(server_);
      listening_ = true;
    }
    {
      std::lock_guard lock(mutex_);
      started_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (server_ != nullptr) {
      g_dbus_server_stop(server_);
      g_object_unref(server_);
    }
    for (auto* connection : connections_) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_dbus_node_info_unref(info_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static gboolean on_connection(GDBusServer*, GDBusConnection* connection, gpointer self_pointer) {
    auto* self = static_cast<FakeServiceManager*>(self_pointer);
    static const GDBusInterfaceVTable vtable{&FakeServiceManager::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection, "/org/freedesktop/systemd1",
                                      self->info_->interfaces[0], &vtable, self, nullptr, nullptr);
    self->connections_.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    return TRUE;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer self_pointer) {
    auto* self = static_cast<FakeServiceManager*>(self_pointer);
    if (std::string_view(method) != "StartTransientUnit") return;
    Request request;
    const gchar* unit = nullptr;
    const gchar* mode = nullptr;
    GVariant* properties = nullptr;
    GVariant* auxiliary = nullptr;
    g_variant_get(parameters, "(&s&s@a(sv)@a(sa(sv)))", &unit, &mode, &properties, &auxiliary);
    request.unit = unit;
    request.mode = mode;
    GVariantIter iter;
    g_variant_iter_init(&iter, properties);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_loop(&iter, "(&sv)", &name, &value)) {
      if (std::string_view(name) == "Delegate" &&
          g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        request.delegate = g_variant_get_boolean(value);
      } else if (std::string_view(name) == "PIDs" &&
                 g_variant_is_of_type(value, G_VARIANT_TYPE("au"))) {
        gsize count = 0;
        const auto* pids =
            static_cast<const guint32*>(g_variant_get_fixed_array(value, &count, sizeof(guint32)));
        for (gsize i = 0; i < count; ++i) request.pids.push_back(static_cast<pid_t>(pids[i]));
      }
    }
    g_variant_unref(properties);
    g_variant_unref(auxiliary);
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", "/org/freedesktop/systemd1/job/1"));
    const fs::path dir = self->parent_ / request.unit;
    ::mkdir(dir.c_str(), 0755);
    if (request.delegate) ::setxattr(dir.c_str(), "user.delegate", "1", 1, 0);
    for (const pid_t pid : request.pids) std::ofstream(dir / "cgroup.procs") << pid;
    {
      std::lock_guard lock(self->mutex_);
      self->requests_.push_back(std::move(request));
    }
    self->changed_.notify_all();
  }

  fs::path socket_;
  fs::path parent_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool listening_ = false;
  std::vector<Request> requests_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  GDBusServer* server_ = nullptr;
  std::vector<GDBusConnection*> connections_;
};

class TempHome {
 public:
  TempHome() {
    for (const char* d : {"home", "data", "config", "cache", "run", "bin", "projects", "pids"}) {
      fs::create_directories(dir_ / d);
    }
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A stand-in Node.js first on the PATH (environment()), so that the project session opens
    // without one.
    test_support::prepare_project_home(dir_.path());
  }
  fs::path root() const { return dir_.path(); }
  fs::path run() const { return dir_ / "run"; }
  fs::path pid_file(const std::string& name) const { return dir_ / "pids" / (name + ".pid"); }
  // The process id written to `name`'s pid file, once it is there; 0 when none came in time.
  pid_t wait_for_pid(const std::string& name) const {
    pid_t pid = 0;
    wait_until(
        [&] {
          std::ifstream in(pid_file(name));
          return static_cast<bool>(in >> pid) && pid > 0;
        },
        60s);
    return pid;
  }

  std::vector<std::string> environment() const {
    return test_support::app_environment(dir_.path(), dir_ / "bin");
  }

 private:
  test_support::TempDir dir_;
};

// The application, started in the cgroup `cgroup` when it is given.
class App {
 public:
  App(const TempHome& home, const std::optional<fs::path>& cgroup) : log_(home.root() / "app.log") {
    std::vector<std::string> argv{kExecutable.string()};
    auto env = home.environment();
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int entry =
        cgroup ? ::open((*cgroup / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC) : -1;
    if (log < 0 || (cgroup && entry < 0)) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (entry >= 0 && ::write(entry, "0", 1) != 1) ::_exit(126);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(log);
    if (entry >= 0) ::close(entry);
  }
  ~App() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(log_); }

  // The exit status once the application has ended, within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::optional<int> status;
    wait_until(
        [&] {
          int s = 0;
          if (::waitpid(pid_, &s, WNOHANG) != pid_) return false;
          status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
          pid_ = -1;
          return true;
        },
        limit);
    return status;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Sends a request and reads frames until its answer; events on the way are skipped.
json::value call(test_support::WsClient& client, const std::string& id, const std::string& method,
                 json::value params) {
  client.request(json::value(id), method, std::move(params));
  for (;;) {
    auto frame = client.read_json(30s);
    if (frame.is_null()) return frame;
    if (const auto* o = frame.if_object();
        o != nullptr && o->contains("id") && o->at("id") == json::value(id)) {
      return frame;
    }
  }
}

json::value runtime(const std::string& action, json::object data) {
  return json::object{{"action", action}, {"data", std::move(data)}};
}

bool answered(const json::value& frame) {
  return frame.is_object() && frame.as_object().contains("result");
}

// Waits for the application's bridge, connects `client` and boots runtime session "s1" of
// project "demo" through it.
void connect_and_boot(const App& app, std::unique_ptr<test_support::WsClient>& client) {
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return listens_on(app.pid(), kBridgePort); }, 60s)) << app.output();
  client = std::make_unique<test_support::WsClient>(kBridgePort);
  ASSERT_TRUE(client->hello());
  const auto booted = call(
      *client, "boot", "runtime",
      runtime("boot", {{"session", "s1"}, {"project", "demo"}, {"includeEnvironment", false}}));
  ASSERT_TRUE(answered(booted)) << common::json::write(booted) << app.output();
}

enum class Mode { plain, delegated, service_manager };
enum class Way { session_close, disconnect, sigterm, sigint, sighup, ctrl_q };

struct Case {
  const char* name;
  Mode mode;
  Way way;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Asks the application to quit the way `way` names: a signal, or Ctrl+Q in its window. The page
// takes part in the exit (it writes its queued records first): a Ctrl+Q before it has loaded
// would wait out the page's answer and ask the user instead.
void ask_to_quit(App& app, Way way) {
  switch (way) {
    case Way::sigterm:
      ::kill(app.pid(), SIGTERM);
      return;
    case Way::sigint:
      ::kill(app.pid(), SIGINT);
      return;
    case Way::sighup:
      ::kill(app.pid(), SIGHUP);
      return;
    case Way::ctrl_q: {
      test_support::XClient x;
      ASSERT_NE(x.get(), nullptr);
      const auto main = x.wait_for_shown("main");
      ASSERT_TRUE(main) << app.output();
      ASSERT_TRUE(wait_until([&] { return app.output().find("first-load-ms=") != std::string::npos; }, 60s))
          << app.output();
      ASSERT_TRUE(test_support::activate(*main));
      ASSERT_TRUE(test_support::press("ctrl+q"));
      return;
    }
    default:
      FAIL() << "not a way out of the application";
  }
}

// A local MCP server that starts a daemon with an empty environment, waits until the daemon
// is on its own, and answers a tool call once the file named by its third argument exists.
constexpr std::string_view kMcpServer = R"PY(import json, os, sys, time
probe, pid_file, release = sys.argv[1], sys.argv[2], sys.argv[3]
child = os.fork()
if child == 0:
    os.execve(probe, [probe, pid_file], {})
os.waitpid(child, 0)
while not os.path.exists(pid_file):
    time.sleep(0.01)

def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()

for line in sys.stdin:
    message = json.loads(line)
    method = message.get("method")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": message["id"], "result": {
            "protocolVersion": "2025-06-18", "capabilities": {"tools": {}}, "serverInfo": {"name": "daemons"}}})
    elif method == "tools/call":
        while not os.path.exists(release):
            time.sleep(0.01)
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"content": [{"type": "text", "text": "done"}]}})
)PY";

// A process that keeps forking and exiting (its parent exits, the child sleeps 10 ms and forks
// again), in a session of its own and with an empty environment: each generation is
// re-parented to the application after the one before, so one look at the application's
// children never holds the one that runs next. It writes its session id, which every
// generation keeps, to the file named by its argument.
constexpr std::string_view kPidHopper = R"PY(import os, sys, time
target = sys.argv[1]
with open(target + ".tmp", "w") as f:
    f.write(str(os.getsid(0)))
os.rename(target + ".tmp", target)
while True:
    if os.fork() > 0:
        os._exit(0)
    time.sleep(0.01)
)PY";

// Runs `script` (lines of /bin/sh) in a terminal of session "s1" named `id`; once they have
// run, the terminal stays open.
void run_in_terminal(test_support::WsClient& client, const std::string& id, const std::string& script) {
  const auto spawned = call(client, "spawn", "runtime",
                            runtime("spawn", {{"session", "s1"},
                                              {"id", id},
                                              {"command", "/bin/sh"},
                                              {"args", json::array{"-c", script + "echo ready\nexec sleep 300\n"}}}));
  ASSERT_TRUE(answered(spawned)) << common::json::write(spawned);
}

// Starts a tool call (request id "mcp") of the local MCP server kMcpServer, itself started with
// an empty environment: it runs `starter` with `pid_file`, and answers once `release` exists.
void call_mcp_server(test_support::WsClient& client, const TempHome& home, const std::string& starter,
                     const fs::path& pid_file, const fs::path& release) {
  const fs::path server = home.root() / "server.py";
  write_file(server, std::string(kMcpServer));
  json::object params{
      {"callId", "c1"},
      {"config", json::object{{"command", kPython},
                              {"args", json::array{server.string(), starter, pid_file.string(), release.string()}},
                              {"env", json::object{}}}},
      {"call", json::object{{"name", "finish"}, {"arguments", json::object{}}}}};
  client.request(json::value("mcp"), "mcp_call_tool", params);
}

// Writes kPidHopper into `home`; its path.
fs::path pid_hopper(const TempHome& home) {
  const fs::path hopper = home.root() / "hopper.py";
  write_file(hopper, std::string(kPidHopper));
  return hopper;
}

// Writes the executable `name` into `home`, a starter for call_mcp_server: it runs the shell
// lines `first`, then becomes the pid hopper `hopper` in a session of its own with an empty
// environment, which writes the pid file it is given.
fs::path hopper_starter(const TempHome& home, const std::string& name, const fs::path& hopper,
                        const std::string& first = {}) {
  const fs::path starter = home.root() / name;
  write_file(starter,
             "#!/bin/sh\n" + first + "exec /usr/bin/setsid -f /usr/bin/env -i " + kPython + " '" +
                 hopper.string() + "' \"$1\"\n",
             fs::perms::owner_all);
  return starter;
}

// The processes of session `sid` that run now.
std::vector<pid_t> session_members(pid_t sid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (::getsid(pid) == sid && running(pid)) out.push_back(pid);
  }
  return out;
}

// A case that takes one way out of the application: the executable and Python are there, and
// the window manager that Ctrl+Q needs runs (without openbox and xdotool that way is skipped).
class WayOut : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kExecutable)) << kExecutable;
    ASSERT_TRUE(fs::exists(kPython)) << kPython;
    if (GetParam().way != Way::ctrl_q) return;
    if (!test_support::WindowManager::installed()) GTEST_SKIP() << "openbox and xdotool are needed";
    window_manager_ = std::make_unique<test_support::WindowManager>();
    ASSERT_TRUE(window_manager_->ready()) << "openbox did not start";
  }

 private:
  std::unique_ptr<test_support::WindowManager> window_manager_;
};

class Daemons : public WayOut {
 protected:
  void TearDown() override {
    // A survivor of a failed case must not outlive it; every generation of the hopper stays in
    // its process group.
    for (const auto& [name, pid] : daemons_) {
      if (running(pid)) ::kill(pid, SIGKILL);
    }
    if (hopper_ > 0) ::kill(-hopper_, SIGKILL);
  }

  // Starts the four daemons of the session "s1" and of an MCP call (request id "mcp", answered
  // once the file `release` exists) and records them; beside them, from the terminal, a pid
  // hopper in a session of its own with an empty environment, as a user would start one
  // (`setsid env -i python3 …`: names found on the search path, setsid without a fork of its
  // own), whose session it records.
  void start_daemons(test_support::WsClient& client, const TempHome& home,
                     const fs::path& release) {
    const std::string probe = QVX_DAEMON_PROBE;
    const auto quoted = [](const fs::path& p) { return "'" + p.string() + "'"; };
    const fs::path hopper = pid_hopper(home);
    const std::string script =
        "env -i '" + probe + "' " + quoted(home.pid_file("env-i")) + "\n" +
        "(unset QVX_SESSION_TOKEN; exec '" + probe + "' " + quoted(home.pid_file("unset")) + ")\n" +
        kPython + " -c 'import os, sys; os.execve(sys.argv[1], sys.argv[1:], {})' '" + probe +
        "' " + quoted(home.pid_file("execve")) + "\n" + "setsid env -i python3 " + quoted(hopper) +
        " " + quoted(home.pid_file("hopper")) + "\n";
    ASSERT_NO_FATAL_FAILURE(run_in_terminal(client, "daemons", script));
    call_mcp_server(client, home, probe, home.pid_file("mcp"), release);

    for (const char* name : {"env-i", "unset", "execve", "mcp"}) {
      const pid_t pid = home.wait_for_pid(name);
      ASSERT_GT(pid, 0) << name;
      daemons_[name] = pid;
    }
    hopper_ = home.wait_for_pid("hopper");
    ASSERT_GT(hopper_, 0) << "hopper";
  }

  // The hopper runs as a child of the application (a later generation than the first).
  void expect_hopping(pid_t app) {
    EXPECT_TRUE(wait_until([&] {
      for (const pid_t pid : session_members(hopper_)) {
        if (pid != hopper_ && parent_of(pid) == app) return true;
      }
      return false;
    })) << "the hopper does not hop under the application";
  }

  // Each daemon runs, on its own, adopted by the application, without a tree token.
  void expect_daemonised(pid_t app) {
    for (const auto& [name, pid] : daemons_) {
      EXPECT_TRUE(running(pid)) << name;
      // In a session of its own, whose leader (the middle of the double fork) has gone.
      EXPECT_NE(::getsid(pid), ::getsid(app)) << name;
      EXPECT_FALSE(running(::getsid(pid))) << name;
      EXPECT_TRUE(wait_until([&] { return parent_of(pid) == app; }))
          << name << " is not the application's";
      for (const auto& entry : environment_of(pid)) {
        EXPECT_FALSE(entry.starts_with("QVX_SESSION_TOKEN=")) << name << ": " << entry;
      }
    }
  }

  bool all_ended() {
    for (const auto& [name, pid] : daemons_) {
      if (running(pid)) return false;
    }
    return hopper_ended();
  }
  bool hopper_ended() { return session_members(hopper_).empty(); }

  std::string survivors() {
    std::string out;
    for (const auto& [name, pid] : daemons_) {
      if (running(pid)) out += name + " (" + std::to_string(pid) + ") ";
    }
    for (const pid_t pid : session_members(hopper_)) out += "hopper (" + std::to_string(pid) + ") ";
    return out;
  }

  std::map<std::string, pid_t> daemons_;
  pid_t hopper_ = 0;  // the hopper's session id
};

TEST_P(Daemons, NoneOutlivesTheWayOut) {
  const Case& c = GetParam();
  TempHome home;

  auto area = CgroupArea::make();
  if (c.mode != Mode::plain && !area) GTEST_SKIP() << "no cgroup v2 hierarchy this test may write";
  std::optional<fs::path> start_in;
  std::unique_ptr<FakeServiceManager> manager;
  switch (c.mode) {
    case Mode::plain:
      if (area) start_in = area->group("plain", false);
      break;
    case Mode::delegated:
      start_in = area->group("delegated", true);
      break;
    case Mode::service_manager:
      start_in = area->group("launcher", false);
      manager =
          std::make_unique<FakeServiceManager>(home.run() / "systemd" / "private", area->path());
      ASSERT_TRUE(manager->listening());
      break;
  }

  App app(home, start_in);
  std::unique_ptr<test_support::WsClient> client;
  ASSERT_NO_FATAL_FAILURE(connect_and_boot(app, client));

  const fs::path release = home.root() / "release";
  ASSERT_NO_FATAL_FAILURE(start_daemons(*client, home, release));
  expect_daemonised(app.pid());
  expect_hopping(app.pid());

  // Where the daemons are: in groups below the application's cgroup, or in its own.
  const std::string app_group = cgroup_of(app.pid());
  for (const auto& [name, pid] : daemons_) {
    const std::string group = cgroup_of(pid);
    if (c.mode == Mode::plain) {
      if (group != app_group)
        GTEST_SKIP() << "this test's cgroup is delegated: the application makes groups here";
    } else {
      EXPECT_TRUE(group.starts_with(app_group + "/"))
          << name << ": " << group << " below " << app_group;
    }
  }
  for (const pid_t pid : session_members(hopper_)) {
    const std::string group = cgroup_of(pid);
    if (c.mode == Mode::plain) {
      if (group != app_group)
        GTEST_SKIP() << "the application makes groups here: the hopper in " << group;
    } else {
      EXPECT_TRUE(group.starts_with(app_group + "/"))
          << "hopper: " << group << " below " << app_group;
    }
  }
  if (c.mode == Mode::service_manager) {
    const auto requests = manager->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].delegate);
    EXPECT_EQ(requests[0].mode, "fail");
    EXPECT_EQ(requests[0].pids, std::vector<pid_t>{app.pid()});
    EXPECT_TRUE(requests[0].unit.ends_with(".scope")) << requests[0].unit;
    EXPECT_EQ(app_group, area->cgroup_path(area->path() / requests[0].unit));
  }

  bool exits = true;
  switch (c.way) {
    case Way::session_close: {
      // The MCP call ends, which ends its server; then the session.
      std::ofstream(release) << "";
      for (;;) {
        const auto frame = client->read_json(30s);
        ASSERT_FALSE(frame.is_null()) << "no answer to the MCP call";
        if (frame.is_object() && frame.as_object().contains("id") &&
            frame.as_object().at("id") == "mcp") {
          ASSERT_TRUE(answered(frame)) << common::json::write(frame);
          break;
        }
      }
      const auto closed = call(*client, "close", "runtime", runtime("close", {{"session", "s1"}}));
      ASSERT_TRUE(answered(closed)) << common::json::write(closed);
      exits = false;
      break;
    }
    case Way::disconnect:
      client.reset();
      exits = false;
      break;
    default:
      ASSERT_NO_FATAL_FAILURE(ask_to_quit(app, c.way));
  }
  if (exits) {
    const auto status = app.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << app.output();
    EXPECT_EQ(*status, 0) << app.output();
    // Nothing of the application is left to end the hopper later: it has ended with the exit.
    EXPECT_TRUE(wait_until([&] { return hopper_ended(); }, 4s))
        << "still running: " << survivors() << "\nthe application: " << app.output();
  }
  EXPECT_TRUE(wait_until([&] { return all_ended(); }, 30s)) << "still running: " << survivors();
  if (!exits) {
    EXPECT_TRUE(running(app.pid()));
    ::kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait_exit(60s), std::optional<int>(0)) << app.output();
  }
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, Daemons,
    testing::Values(Case{"WithoutGroupsSigterm", Mode::plain, Way::sigterm},
                    Case{"WithoutGroupsSigint", Mode::plain, Way::sigint},
                    Case{"WithoutGroupsSighup", Mode::plain, Way::sighup},
                    Case{"WithoutGroupsCtrlQ", Mode::plain, Way::ctrl_q},
                    Case{"DelegatedSessionClose", Mode::delegated, Way::session_close},
                    Case{"DelegatedDisconnect", Mode::delegated, Way::disconnect},
                    Case{"DelegatedSigterm", Mode::delegated, Way::sigterm},
                    Case{"DelegatedSigint", Mode::delegated, Way::sigint},
                    Case{"DelegatedSighup", Mode::delegated, Way::sighup},
                    Case{"DelegatedCtrlQ", Mode::delegated, Way::ctrl_q},
                    Case{"ServiceManagerSessionClose", Mode::service_manager, Way::session_close},
                    Case{"ServiceManagerDisconnect", Mode::service_manager, Way::disconnect},
                    Case{"ServiceManagerSigterm", Mode::service_manager, Way::sigterm},
                    Case{"ServiceManagerSigint", Mode::service_manager, Way::sigint}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

constexpr const char* kTerminalHoppers[] = {"terminal-1", "terminal-2", "terminal-3"};

class PidHoppers : public WayOut {
 protected:
  void TearDown() override {
    // Every generation stays in the hopper's process group: one signal ends them all.
    for (const auto& [name, sid] : sessions_) ::kill(-sid, SIGKILL);
  }

  // Three hoppers from a terminal (several, so that an exit that ends them one after another,
  // each after a look at the whole machine, cannot catch all of them before they hop), one
  // from a local MCP server (a call with request id "mcp", answered once the file `release`
  // exists); records their sessions.
  void start_hoppers(test_support::WsClient& client, const TempHome& home, const fs::path& release) {
    const fs::path hopper = pid_hopper(home);
    // The MCP server runs this with an empty environment and waits for its end.
    const fs::path starter = hopper_starter(home, "start-hopper", hopper);
    std::string script;
    for (const char* name : kTerminalHoppers) {
      script += "/usr/bin/setsid -f /usr/bin/env -i " + std::string(kPython) + " '" +
                hopper.string() + "' '" + home.pid_file(name).string() + "'\n";
    }
    ASSERT_NO_FATAL_FAILURE(run_in_terminal(client, "hopper", script));
    call_mcp_server(client, home, starter.string(), home.pid_file("mcp"), release);

    std::vector<std::string> names(std::begin(kTerminalHoppers), std::end(kTerminalHoppers));
    names.emplace_back("mcp");
    for (const auto& name : names) {
      const pid_t sid = home.wait_for_pid(name);
      ASSERT_GT(sid, 0) << name;
      sessions_[name] = sid;
    }
  }

  // Each hopper runs as a child of the application (a later generation than the first).
  void expect_hopping(pid_t app) {
    for (const auto& [name, sid] : sessions_) {
      EXPECT_TRUE(wait_until([&] {
        for (const pid_t pid : session_members(sid)) {
          if (pid != sid && parent_of(pid) == app) return true;
        }
        return false;
      })) << name << " does not hop under the application";
    }
  }

  std::string survivors() {
    std::string out;
    for (const auto& [name, sid] : sessions_) {
      for (const pid_t pid : session_members(sid)) out += name + " (" + std::to_string(pid) + ") ";
    }
    return out;
  }

  std::map<std::string, pid_t> sessions_;
};

TEST_P(PidHoppers, NoneOutlivesTheWayOut) {
  const Case& c = GetParam();
  ASSERT_TRUE(fs::exists("/usr/bin/setsid"));
  TempHome home;

  // Without groups: the exit's own clean-up has to find every generation.
  auto area = CgroupArea::make();
  std::optional<fs::path> start_in;
  if (area) start_in = area->group("plain", false);

  App app(home, start_in);
  std::unique_ptr<test_support::WsClient> client;
  ASSERT_NO_FATAL_FAILURE(connect_and_boot(app, client));

  const fs::path release = home.root() / "release";
  ASSERT_NO_FATAL_FAILURE(start_hoppers(*client, home, release));
  expect_hopping(app.pid());
  for (const auto& [name, sid] : sessions_) {
    for (const pid_t pid : session_members(sid)) {
      if (cgroup_of(pid) != cgroup_of(app.pid()))
        GTEST_SKIP() << "the application makes groups here: " << name << " in " << cgroup_of(pid);
    }
  }

  ASSERT_NO_FATAL_FAILURE(ask_to_quit(app, c.way));
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  EXPECT_TRUE(wait_until([&] { return survivors().empty(); }, 30s))
      << "still running: " << survivors() << "\nthe application: " << app.output();
}

INSTANTIATE_TEST_SUITE_P(
    WaysOut, PidHoppers,
    testing::Values(Case{"Sigterm", Mode::plain, Way::sigterm},
                    Case{"Sigint", Mode::plain, Way::sigint},
                    Case{"Sighup", Mode::plain, Way::sighup},
                    Case{"CtrlQ", Mode::plain, Way::ctrl_q}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A daemon as scripts make them, for the kinds a shell line starts: it writes its pid to the
// file named by its first argument and runs until it is killed, deaf to SIGHUP and SIGTERM.
// With "daemon" as its second argument it first leaves its caller's session with a double
// fork and closes every descriptor it inherited.
constexpr std::string_view kSitter = R"PY(import os, signal, sys, time
target = sys.argv[1]
if sys.argv[2:] == ["daemon"]:
    if os.fork() > 0:
        os._exit(0)
    os.setsid()
    if os.fork() > 0:
        os._exit(0)
    null = os.open("/dev/null", os.O_RDWR)
    for fd in range(3):
        os.dup2(null, fd)
    os.closerange(3, 65536)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
with open(target + ".tmp", "w") as f:
    f.write(str(os.getpid()))
os.rename(target + ".tmp", target)
while True:
    signal.pause()
)PY";

// The pid hopper of the shell: each generation starts the next in the background and exits.
// The first writes its pid to the file named by its argument.
constexpr std::string_view kShellHopper =
    "if [ -z \"$2\" ]; then echo $$ > \"$1.tmp\"; /bin/mv \"$1.tmp\" \"$1\"; fi\n"
    "/bin/sleep 0.01\n"
    "/bin/sh \"$0\" \"$1\" next &\n"
    "exit 0\n";

struct Named {
  pid_t parent;
  std::string command;  // the command line, its arguments separated by spaces
};

// The living processes whose command line holds `text`.
std::map<pid_t, Named> processes_naming(const std::string& text) {
  std::map<pid_t, Named> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::string line = read_file(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(text) != std::string::npos && running(pid)) out[pid] = {parent_of(pid), line};
  }
  return out;
}

// Every kind of daemon at once, from a terminal and from a local MCP server: daemons made with
// a double fork (C and Python, closing every descriptor), with setsid, nohup and bash's disown,
// pid hoppers of Python and of the shell, in a session of their own or not, with an empty
// environment or not. SIGTERM to the application ends every one of them with its exit.
class EveryKind : public testing::Test {
 protected:
  void TearDown() override {
    for (int round = 0; round < 50 && !home_.empty(); ++round) {
      const auto left = processes_naming(home_);
      if (left.empty()) break;
      // A hopper's generations stay in its process group; this test's own group is spared.
      for (const auto& [pid, named] : left) {
        const pid_t group = ::getpgid(pid);
        if (group > 1 && group != ::getpgrp()) ::kill(-group, SIGKILL);
        ::kill(pid, SIGKILL);
      }
    }
  }

  // The shell lines of the terminal, by the kind each starts; each names its kind's pid file.
  std::map<std::string, std::string> terminal_lines(const TempHome& home) {
    const std::string probe = QVX_DAEMON_PROBE;
    const std::string python = kPython;
    const auto file = [&](const std::string& kind) {
      return "'" + home.pid_file(kind).string() + "'";
    };
    const std::string sitter = "'" + (home.root() / "sitter.py").string() + "'";
    const std::string hopper = "'" + (home.root() / "hopper.py").string() + "'";
    const std::string shell_hopper = "'" + (home.root() / "hopper.sh").string() + "'";
    return {
        {"double-fork", "env -i '" + probe + "' " + file("double-fork")},
        {"python-double-fork",
         "env -i " + python + " " + sitter + " " + file("python-double-fork") + " daemon"},
        {"setsid", "setsid -f env -i " + python + " " + sitter + " " + file("setsid")},
        {"nohup", "nohup " + python + " " + sitter + " " + file("nohup") + " >/dev/null 2>&1 &"},
        {"disown", "bash -c \"env -i " + python + " " + sitter + " " + file("disown") +
                       " </dev/null >/dev/null 2>&1 & disown\""},
        {"hopper-setsid-env-i",
         "setsid env -i python3 " + hopper + " " + file("hopper-setsid-env-i")},
        {"hopper-env-i", "env -i " + python + " " + hopper + " " + file("hopper-env-i")},
        {"hopper-setsid", "setsid python3 " + hopper + " " + file("hopper-setsid")},
        {"shell-hopper-setsid-env-i",
         "setsid env -i /bin/sh " + shell_hopper + " " + file("shell-hopper-setsid-env-i")},
        {"shell-hopper", "/bin/sh " + shell_hopper + " " + file("shell-hopper")},
    };
  }

  // Starts every kind; records the kinds by their pid files.
  void start_all(test_support::WsClient& client, const TempHome& home, const fs::path& release) {
    write_file(home.root() / "sitter.py", std::string(kSitter));
    const fs::path hopper = pid_hopper(home);
    write_file(home.root() / "hopper.sh", std::string(kShellHopper));
    std::string script;
    for (const auto& [kind, line] : terminal_lines(home)) {
      script += line + "\n";
      kinds_.push_back(kind);
    }
    ASSERT_NO_FATAL_FAILURE(run_in_terminal(client, "daemons", script));

    // The MCP server's starter, run with an empty environment: a double-fork daemon and a
    // hopper in a session of its own, whose pid file the server waits for.
    const fs::path starter =
        hopper_starter(home, "start-mcp", hopper,
                       "'" + std::string(QVX_DAEMON_PROBE) + "' '" + home.pid_file("mcp-double-fork").string() + "'\n");
    kinds_.push_back("mcp-double-fork");
    kinds_.push_back("mcp-hopper");
    call_mcp_server(client, home, starter.string(), home.pid_file("mcp-hopper"), release);
    for (const auto& kind : kinds_) ASSERT_GT(home.wait_for_pid(kind), 0) << kind;
  }

  // Each kind runs, one of its processes a child of the application (a hopper's generation
  // comes back to it; the nohup one stays in the terminal's tree and is not asked for).
  void expect_adopted(const TempHome& home, pid_t app) {
    for (const auto& kind : kinds_) {
      if (kind == "nohup") continue;
      const std::string file = home.pid_file(kind).string();
      EXPECT_TRUE(wait_until([&] {
        for (const auto& [pid, named] : processes_naming(file)) {
          // The MCP server names the pid file of the hopper it starts.
          if (named.parent == app && named.command.find("server.py") == std::string::npos)
            return true;
        }
        return false;
      })) << kind << " is not the application's";
    }
  }

  std::string survivors() {
    std::string out;
    for (const auto& [pid, named] : processes_naming(home_))
      out += std::to_string(pid) + " (" + named.command + ") ";
    return out;
  }

  std::vector<std::string> kinds_;
  std::string home_;  // every process started here names it on its command line
};

TEST_F(EveryKind, NoneOutlivesSigterm) {
  ASSERT_TRUE(fs::exists(kExecutable)) << kExecutable;
  ASSERT_TRUE(fs::exists(kPython)) << kPython;
  ASSERT_TRUE(fs::exists("/usr/bin/setsid"));
  TempHome home;
  home_ = home.root().string();
  auto area = CgroupArea::make();
  std::optional<fs::path> start_in;
  if (area) start_in = area->group("plain", false);

  App app(home, start_in);
  std::unique_ptr<test_support::WsClient> client;
  ASSERT_NO_FATAL_FAILURE(connect_and_boot(app, client));
  ASSERT_NO_FATAL_FAILURE(start_all(*client, home, home.root() / "release"));
  expect_adopted(home, app.pid());
  for (const auto& [pid, named] : processes_naming(home_)) {
    if (cgroup_of(pid) != cgroup_of(app.pid()))
      GTEST_SKIP() << "the application makes groups here: " << pid << " in " << cgroup_of(pid);
  }

  ::kill(app.pid(), SIGTERM);
  const auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  EXPECT_TRUE(wait_until([&] { return processes_naming(home_).empty(); }, 4s))
      << "still running: " << survivors() << "\nthe application: " << app.output();
}

using test_support::PidsGroup;

// With the application's tasks capped at their count, a session's boot cannot start the
// Node.js test: that is the system's refusal, not a missing Node.js. The boot is answered with
// the system's text, nobody is asked to download Node.js (a dialog laid out then would need
// threads the system refuses), and the application lives on: once the cap is lifted, a boot
// finds the Node.js that was there all along.
TEST(TaskLimit, BootIsAnsweredWithoutTheDownloadQuestion) {
  ASSERT_TRUE(fs::exists(kExecutable)) << kExecutable;
  TempHome home;
  // The stand-in Node.js first on the PATH passes the test: npm lies beside it.
  write_file(home.root() / "bin" / "npm", "#!/bin/sh\n", fs::perms::owner_all);
  std::string why;
  auto group = PidsGroup::make(why);
  if (!group) GTEST_SKIP() << why;

  App app(home, std::nullopt);
  ASSERT_GT(app.pid(), 0);
  ASSERT_TRUE(wait_until([&] { return listens_on(app.pid(), kBridgePort); }, 60s)) << app.output();
  test_support::WsClient client(kBridgePort);
  ASSERT_TRUE(client.hello());
  // The web view's helper processes start with the page's load: capped before, the web view
  // itself would end the application.
  ASSERT_TRUE(wait_until([&] { return app.output().find("first-load-ms=") != std::string::npos; }, 60s))
      << app.output();
  ASSERT_TRUE(group->add(app.pid()));
  // Below the present count: threads of the start that end later (the login shell's lookup of
  // the search path, on a busy machine) leave no room for a start either.
  const std::size_t tasks = group->current();
  ASSERT_TRUE(group->limit(tasks > 8 ? tasks - 8 : 1));

  const auto refused = call(
      client, "boot", "runtime",
      runtime("boot", {{"session", "s1"}, {"project", "demo"}, {"includeEnvironment", false}}));
  ASSERT_TRUE(refused.is_object()) << "no answer; the application: " << app.output();
  const std::string text = common::json::write(refused);
  EXPECT_FALSE(answered(refused)) << text;
  EXPECT_NE(text.find(common::os_error(EAGAIN)), std::string::npos) << text;
  EXPECT_TRUE(running(app.pid())) << app.output();

  ASSERT_TRUE(group->unlimit());
  const auto booted = call(
      client, "boot2", "runtime",
      runtime("boot", {{"session", "s2"}, {"project", "demo"}, {"includeEnvironment", false}}));
  EXPECT_TRUE(answered(booted)) << common::json::write(booted) << app.output();
  EXPECT_TRUE(running(app.pid())) << app.output();
  // The question was never put, not even refused for want of threads.
  EXPECT_EQ(app.output().find("not shown"), std::string::npos) << app.output();
}

}  // namespace
