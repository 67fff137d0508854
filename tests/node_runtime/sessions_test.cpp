/*
 * Runs the runtime's sessions from boot to close, including the processes, events and
 * directory-access scopes tied to them. Clients are keyed "connection:name", and those that boot
 * the same folder share one session, which ends when its last client leaves. Tests call dispatch
 * directly or go through the port, which also remembers the clients of each connection. Events
 * reach a client's Inbox from other threads, so tests wait on its condition variable and then
 * compare copies. A client has to boot before other actions work, while close succeeds at any
 * time.
 */
#include "node_runtime/sessions/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/memory.hpp"
#include "../support/processes.hpp"
#include "agent_workspace/agent_workspace.hpp"
#include "host_environment/host_environment.hpp"
#include "common/runtime.hpp"
#include "fixture.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/port.hpp"
#include "node_runtime/process/process.hpp"
#include "project_paths/project_paths.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using runtime_fixture::show;
using testing_home::TempHome;

// A shell script that stands in for Node.js. The version is printed with surrounding blanks, so
// the tests see whether it is trimmed, and -e ignores the script it is given and prints a fixed
// clock. Any other argument prints nothing and succeeds.
constexpr const char* kFakeNode =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo ' v22.12.0 ' ;;\n"
    "  -e) printf '%s' '{\"currentDate\":\"2024-05-01\",\"currentTime\":\"2024-05-01T00:00:00.000Z\","
    "\"timezone\":\"Europe/Berlin\",\"utcOffsetMinutes\":120,\"locale\":\"de-DE\"}' ;;\n"
    "esac\n";

// Events received by one client; filled by reader and waiter threads.
struct Inbox {
  // Guards `events`; hold it for every access, since the sink appends from other threads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::object> events;
  std::size_t size() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  // Waits until an event of `type` with "id" `id` has arrived and answers it.
  json::object wait_for(std::string_view type, std::string_view id) {
    // The list is searched before the first wait, so an event that arrived earlier is found at
    // once. There is no time limit, and the event is returned as a copy because the list may grow
    // after the lock is released.
    std::unique_lock lock(mutex);
    for (;;) {
      for (const auto& e : events) {
        // Some events, such as "port" and "files", have no "id", and at() throws for a missing
        // key, so contains() has to come first.
        if (e.at("type").as_string() == type && e.contains("id") && e.at("id").as_string() == id) return e;
      }
      changed.wait(lock);
    }
  }
  // Waits until `count` events of `type` with "id" `id` have arrived.
  void wait_count(std::string_view type, std::string_view id, std::size_t count) {
    std::unique_lock lock(mutex);
    // The test is "at least", because several events can arrive before this thread wakes. The cast
    // matches the signed result of count_if.
    changed.wait(lock, [&] {
      return std::count_if(events.begin(), events.end(), [&](const json::object& e) {
               return e.at("type").as_string() == type && e.contains("id") && e.at("id").as_string() == id;
             }) >= static_cast<std::ptrdiff_t>(count);
    });
  }
  std::vector<json::object> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// One caller with its own liveness flag and inbox. Both are shared pointers, so a sink kept by the
// runtime stays usable after a temporary Client is gone.
struct Client {
  explicit Client(std::string id) : id(std::move(id)) {}
  std::string id;
  // Setting this to false plays the part of a lost connection.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  node_runtime::EventSink sink() const {
    // Copied so that the lambda owns a reference to the inbox instead of pointing into this
    // Client.
    auto store = inbox;
    return node_runtime::EventSink(
        [store](json::object e) -> common::Status {
          {
            // The inner block releases the mutex before the notification, so a woken waiter can
            // take it straight away.
            std::lock_guard lock(store->mutex);
            store->events.push_back(std::move(e));
          }
          store->changed.notify_all();
          return {};
        },
        alive);
  }
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = home_.dir() / "bin";
    TempHome::write(bin / "node", kFakeNode);
    fs::permissions(bin / "node", fs::perms::owner_all);
    TempHome::write(bin / "npm", "");
    // Copied into a string before setenv, because the pointer from getenv may become invalid once
    // the variable changes.
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    fs::create_directories(projects());
    ASSERT_TRUE(project_paths::write_config(home_.config() / "projects.json", projects(), false));
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  fs::path projects() const { return home_.dir() / "projects"; }
  common::Result<json::value> run(const std::string& action, json::object params,
                                  const Client* client = nullptr) {
    // Without a client the call has neither an event channel nor a caller name.
    std::optional<node_runtime::EventSink> sink;
    std::string caller;
    if (client != nullptr) {
      sink = client->sink();
      caller = client->id;
    }
    return runtime_fixture::tree(node_runtime::dispatch(app_, action, caller, params, sink));
  }
  common::Result<json::value> boot(const Client& c, json::object params) {
    // Leaves out the description of the environment unless a test asks for it, so most boots are
    // answered with the short form.
    if (!params.contains("includeEnvironment")) params["includeEnvironment"] = false;
    return run("boot", std::move(params), &c);
  }
  common::Result<json::value> act(const Client& c, const std::string& action, json::object params = {}) {
    // No sink is passed: after a boot, events travel through the sink that the boot registered.
    return runtime_fixture::tree(node_runtime::dispatch(app_, action, c.id, params, std::nullopt));
  }
  // The runtime's port over this fixture's runtime; its Node.js step finds the stand-in.
  std::shared_ptr<const node_runtime::Port> make_port() {
    node_runtime::environment::NodeProvision::Hooks hooks;
    hooks.find = [this](const fs::path&) -> common::Result<std::optional<fs::path>> {
      return std::optional<fs::path>(home_.dir() / "bin" / "node");
    };
    // The first two pointers use the aliasing constructor with an empty owner: they point at the
    // fixture's members without owning them. The port must therefore not be used after the fixture
    // is destroyed.
    return node_runtime::make_port(
        std::shared_ptr<const node_runtime::Dependencies>(std::shared_ptr<void>(), &app_),
        std::shared_ptr<node_runtime::sessions::RuntimeState>(std::shared_ptr<void>(), &state_),
        std::make_shared<node_runtime::environment::NodeProvision>(hooks));
  }
  // A call through `port` as the bridge makes it, with an event channel that takes every event.
  static std::string call_port(const node_runtime::Port& port, const std::string& action,
                               node_runtime::Caller caller, json::object data,
                               const std::shared_ptr<std::atomic<bool>>& alive) {
    auto events = [](common::json::Event) -> common::Status { return {}; };
    // prepare() runs as a coroutine on the global executor, and get() blocks this thread until it
    // has produced the job. The job itself then runs here, on the calling thread.
    auto job = boost::asio::co_spawn(
                   common::runtime::global().executor(),
                   port.prepare(action, std::move(caller), std::move(data), events, alive),
                   boost::asio::use_future)
                   .get();
    return job ? show((*job)()) : "error: " + job.error();
  }
  std::shared_ptr<node_runtime::sessions::Session> session_of(const Client& c) {
    // The lock lasts until the function returns. The session is handed out as a shared pointer, so
    // a test can still inspect it after it has left the table; nullptr means the client has no
    // session.
    auto table = state_.sessions.lock();
    auto found = (*table)->find(c.id);
    return found == (*table)->end() ? nullptr : found->second;
  }

  TempHome home_;
  std::string old_path_;
  // Declared before app_, which is built from it and from access_. Members are initialised in this
  // order and destroyed in reverse.
  node_runtime::sessions::RuntimeState state_;
  paths::directory_access::DirectoryAccessState access_;
  node_runtime::Dependencies app_{state_, access_,
                                 std::make_shared<node_runtime::Services>(node_runtime::default_services())};
};

// Sharing goes by the real folder and not by its spelling: B's workspace is a link to A's folder,
// and both clients still end up in one session.
TEST_F(Sessions, TwoClientsOnOneFolderShareOneSession) {
  const fs::path work = home_.dir() / "work";
  fs::create_directories(work);
  fs::create_directory_symlink(work, home_.dir() / "work-link");
  ASSERT_TRUE(agent_workspace::select(state_, {.session = "A", .directory = work.string()}));
  // Replaces the stored selections with both entries at once, B's still spelled as the link.
  TempHome::write(home_.config() / "agent-workspaces.json",
                  R"({"A":")" + work.string() + R"(","B":")" + (home_.dir() / "work-link").string() + "\"}");
  Client one("c1:one"), two("c2:two");
  auto first = boot(one, {{"project", "agent:A"}, {"agentSession", "A"}});
  ASSERT_TRUE(first.has_value()) << first.error();
  // The whole answer is compared, so an added or renamed member fails here. The page sees
  // /workspace as its workdir, while the session keeps the real folder.
  EXPECT_EQ(common::json::write(*first),
            R"({"externalFileChanges":true,"initialized":true,"initializing":false,"node":")" +
                (home_.dir() / "bin" / "node").string() +
                R"(","ports":[],"shared":false,"workdir":"/workspace"})");
  auto second = boot(two, {{"project", "agent:B"}, {"agentSession", "B"}});
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->at("shared").as_bool());
  ASSERT_EQ(session_of(one), session_of(two));
  EXPECT_EQ(session_of(one)->root, work);
  EXPECT_EQ(session_of(one)->node_version, "v22.12.0");

  // One event for every client and one for the second alone: the inboxes then hold one and two
  // events.
  node_runtime::sessions::send(*session_of(one), {{"type", "output"}, {"id", "p"}});
  node_runtime::sessions::send_to(*session_of(one), two.id, {{"type", "files"}});
  EXPECT_EQ(one.inbox->size(), 1u);
  EXPECT_EQ(two.inbox->size(), 2u);

  // Booting again with the same id joins its own session, replacing its sink.
  Client again("c1:one");
  auto rebooted = boot(again, {{"project", "agent:A"}, {"agentSession", "A"}});
  ASSERT_TRUE(rebooted.has_value());
  EXPECT_TRUE(rebooted->at("shared").as_bool());
  node_runtime::sessions::send(*session_of(one), {{"type", "exit"}});
  // The old inbox still holds its one event, so the earlier sink was replaced and not kept beside
  // the new one.
  EXPECT_EQ(one.inbox->size(), 1u);
  EXPECT_EQ(again.inbox->size(), 1u);

  // The project names B and the agent session names A; the two have to agree before any folder is
  // looked up.
  EXPECT_EQ(show(boot(Client("c3:x"), {{"project", "agent:B"}, {"agentSession", "A"}})),
            "error: Agent 工作目录与会话不匹配");
  EXPECT_EQ(show(boot(Client("c3:x"), {{"project", "agent:C"}, {"agentSession", "C"}})),
            "error: 请先选择 Agent 工作目录");
}

// The first client to boot an empty project takes the initialising role and is told
// initializing=false. Later ones see true and wait. The role passes on when its holder leaves, and
// "initialized" ends the process for good.
TEST_F(Sessions, InitialisationHandshake) {
  Client owner("c1:a"), other("c2:b");
  auto first = boot(owner, {{"project", "demo"}, {"title", "  Demo App "}});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(first->at("initialized").as_bool());
  EXPECT_FALSE(first->at("initializing").as_bool());
  const std::string key = node_runtime::sessions::project_key("demo");
  // A fixed value, because folder names contain part of this key: a change in how it is derived
  // would lead existing projects to other folders.
  EXPECT_EQ(key, "2a97516c354b68848cdbd8f54a226a0a55b21ed138e207ad6c5cbb9c00aa5aea");
  // The title is trimmed and joined to the first eight key characters, giving "Demo
  // App--2a97516c".
  EXPECT_EQ(session_of(owner)->root, projects() / ("Demo App--" + key.substr(0, 8)));

  auto second = boot(other, {{"project", "demo"}, {"title", " \t "}});
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->at("initializing").as_bool());
  EXPECT_EQ(show(act(owner, "initialization_status")), R"({"initialized":false,"initializing":false})");
  EXPECT_EQ(show(act(other, "initialization_status")), R"({"initialized":false,"initializing":true})");

  // The owner leaves first: the next client that asks takes the role.
  EXPECT_EQ(show(act(owner, "close")), "true");
  // Asking is what transfers the role: before the owner left, the same question answered
  // initializing=true.
  EXPECT_EQ(show(act(other, "initialization_status")),
            R"({"initialized":false,"initializing":false})");
  EXPECT_EQ(show(act(other, "initialized")), "true");
  // Repeating the report is allowed and answers the same.
  EXPECT_EQ(show(act(other, "initialized")), "true");
  // The state is kept as a marker file in the folder, so it does not depend on the session still
  // running.
  EXPECT_TRUE(fs::exists(session_of(other)->root / ".quorvane-initialized"));
  auto back = boot(owner, {{"project", "demo"}});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->at("initialized").as_bool());
  EXPECT_FALSE(back->at("initializing").as_bool());
}

TEST_F(Sessions, NonEmptyFoldersStartInitialisedAndTheEnvironmentIsDescribed) {
  const std::string key = node_runtime::sessions::project_key("full");
  // A single file makes the folder non-empty, and there is no marker file, so "initialized" below
  // comes from the content alone.
  TempHome::write(projects() / ("full--" + key.substr(0, 8)) / "README", "x");
  // Maps the project key to the folder prepared above, so that the boot picks it.
  TempHome::write(projects() / ".quorvane-projects.json",
                  "{\"" + key + "\":\"full--" + key.substr(0, 8) + "\"}");
  Client c("c1:a");
  // "no" is a string and not the boolean false, so the environment is still included.
  auto info = boot(c, {{"project", "full"}, {"includeEnvironment", "no"}});
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_TRUE(info->at("initialized").as_bool());
  const auto& env = info->at("environment").as_object();
  EXPECT_EQ(env.at("platform").as_string(), "linux");
  EXPECT_EQ(common::json::write(env.at("shellArgs")), R"(["-c"])");
  // Here the real folder is reported, not /workspace.
  EXPECT_EQ(env.at("cwd").as_string(), session_of(c)->root.string());
  EXPECT_EQ(env.at("timezone").as_string(), "Europe/Berlin");
  EXPECT_EQ(env.at("utcOffsetMinutes").as_int64(), 120);
  EXPECT_EQ(env.at("locale").as_string(), "de-DE");
  EXPECT_EQ(env.at("nodeVersion").as_string(), "v22.12.0");
  EXPECT_TRUE(env.at("python").is_null());
  EXPECT_EQ(env.at("homeDirectory").as_string(), (home_.dir() / "home").string());
  EXPECT_TRUE(fs::path(std::string(env.at("shell").as_string())).is_absolute());
  EXPECT_TRUE(env.at("displays").is_array());
  EXPECT_TRUE(env.at("runtimes").is_object());
  EXPECT_EQ(show(act(c, "clock")),
            R"({"currentDate":"2024-05-01","currentTime":"2024-05-01T00:00:00.000Z","locale":"de-DE","timezone":"Europe/Berlin","utcOffsetMinutes":120})");

  const fs::path hook = home_.data() / "runtime" / "server-hook.cjs";
  EXPECT_EQ(TempHome::read(hook), node_runtime::sessions::server_hook_script());
  // A leftover .tmp file would mean that the hook script was written but its temporary copy was
  // not moved or removed.
  for (const auto& entry : fs::directory_iterator(hook.parent_path())) {
    EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
  }
}

TEST_F(Sessions, BootAfterShutdownIsRefusedWhileCloseStillWorks) {
  Client c("c1:a");
  ASSERT_TRUE(boot(c, {{"project", "p"}}).has_value());
  auto session = session_of(c);
  node_runtime::sessions::shutdown(state_);
  // A second shutdown must be harmless.
  node_runtime::sessions::shutdown(state_);
  EXPECT_TRUE(session->closed());
  // Even a project that was open before is refused, with a message that differs from the one for a
  // closed session.
  EXPECT_EQ(show(boot(Client("c2:b"), {{"project", "p"}})), "error: 客户端正在退出");
  EXPECT_EQ(show(act(c, "read_text", {{"path", "x"}})), "error: 运行环境已关闭");
  EXPECT_EQ(show(act(c, "close")), "true");
  // Close answers true when there is nothing left to close, so callers may repeat it.
  EXPECT_EQ(show(act(c, "close")), "true");
}

TEST_F(Sessions, TheLastCloseStopsTheSession) {
  Client a("c1:a"), b("c2:b");
  ASSERT_TRUE(boot(a, {{"project", "p"}}).has_value());
  ASSERT_TRUE(boot(b, {{"project", "p"}}).has_value());
  auto session = session_of(a);
  EXPECT_EQ(show(act(a, "close")), "true");
  EXPECT_FALSE(session->closed());
  // The session still runs for b, but a's own key no longer leads to it.
  EXPECT_EQ(show(act(a, "initialization_status")), "error: 运行环境已关闭");
  EXPECT_EQ(show(act(b, "close")), "true");
  EXPECT_TRUE(session->closed());
  // The session is looked up before the parameters and the action name: neither the missing path
  // nor the unknown action is reported.
  EXPECT_EQ(show(act(b, "read")), "error: 运行环境已关闭");
  EXPECT_EQ(show(act(b, "no_such_action")), "error: 运行环境已关闭");
  auto fresh = boot(a, {{"project", "p"}});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->at("shared").as_bool());
  // The old session is still held by `session`, so its address cannot be reused and the comparison
  // is reliable.
  EXPECT_NE(session_of(a), session);
}

// The agent's commands run the way the page's bash tool runs them: the reported shell with its
// "shellArgs" and the script. The account's shell is zsh, whose ~/.zshenv (read for every
// "-c") puts a folder with its own `node` first or sets PATH outright; the script still runs
// the session's Node.js.
TEST_F(Sessions, TheAgentsCommandsRunThroughBashWhateverTheAccountsShell) {
  if (!fs::exists("/usr/bin/zsh"))
    GTEST_SKIP() << "zsh is not installed (scripts/install-deps.sh --test)";
  if (!fs::exists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  // The login PATH is computed once per process: with the account's shell of the other tests.
  (void)host_environment::login_path();
  // A second `node` that prints a different text, so the output shows which one ran.
  const fs::path fake = home_.dir() / "fake";
  TempHome::write(fake / "node", "#!/bin/sh\necho 'FAKE NODE v16'\n");
  fs::permissions(fake / "node", fs::perms::owner_all);
  // Copied before SHELL is changed. ZDOTDIR is cleared as well, because zsh would otherwise read
  // .zshenv from that folder instead of the home folder.
  const std::string old_shell = std::getenv("SHELL") != nullptr ? std::getenv("SHELL") : "";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  ::unsetenv("ZDOTDIR");
  // A destructor restores SHELL even when a failed ASSERT or a skip leaves the test early, so
  // later tests do not inherit zsh.
  struct Restore {
    std::string shell;
    ~Restore() { ::setenv("SHELL", shell.c_str(), 1); }
  } restore{old_shell};

  Client c("c1:a");
  auto info = boot(c, {{"project", "p"}, {"includeEnvironment", true}});
  ASSERT_TRUE(info.has_value()) << info.error();
  const auto& env = info->at("environment").as_object();
  EXPECT_EQ(env.at("shell").as_string(), "/bin/bash");
  EXPECT_EQ(common::json::write(env.at("shellArgs")), R"(["-c"])");

  struct Case {
    const char* name;
    std::string zshenv;
  };
  const Case cases[] = {
      {"folder-first", "export PATH='" + fake.string() + "':\"$PATH\"\n"},
      {"path-outright", "export PATH='" + fake.string() + ":/usr/bin:/bin'\n"},
  };
  for (const auto& [name, zshenv] : cases) {
    TempHome::write(home_.dir() / "home" / ".zshenv", zshenv);
    json::array args;
    // Built from the reported arguments instead of a fixed "-c", giving ["-c", "node --version"].
    for (const auto& arg : env.at("shellArgs").as_array()) args.push_back(arg);
    args.push_back("node --version");
    ASSERT_EQ(show(act(c, "spawn",
                       {{"id", name},
                        {"command", env.at("shell")},
                        {"args", args},
                        {"options", {{"cwd", "/workspace"}}}})),
              "true")
        << name;
    // The output is collected after the exit event, which comes behind the process's output
    // events. Earlier copies could be incomplete.
    const auto exit = c.inbox->wait_for("exit", name);
    std::string output;
    for (const auto& event : c.inbox->copy()) {
      if (event.at("type") != "output" || event.at("id") != name) continue;
      // Output arrives as lists of byte values, possibly over several events, and is joined before
      // searching.
      for (const auto& byte : event.at("bytes").as_array())
        output.push_back(static_cast<char>(byte.as_int64()));
    }
    EXPECT_EQ(common::json::write(exit.at("code")), "0") << name << ": " << output;
    EXPECT_NE(output.find("v22.12.0"), std::string::npos) << name << ": " << output;
    EXPECT_EQ(output.find("FAKE"), std::string::npos) << name << ": " << output;
  }
}

// The runtime port keeps the clients a connection booted, and its stop_connection ends them
// all as a "close" would: their keys answer as closed sessions and their directory-access
// scopes are released. Another connection's client on the same folder stays.
TEST_F(Sessions, TheRuntimePortEndsAConnectionsClientsWhenTheConnectionStops) {
  const auto port = make_port();
  const auto alive = std::make_shared<std::atomic<bool>>(true);
  const auto call = [&](const std::string& action, node_runtime::Caller caller, json::object data) {
    return call_port(*port, action, std::move(caller), std::move(data), alive);
  };
  // Clients "one" of both connections open p, so only the second of them joins an existing
  // session; q gets a session of its own.
  const json::object on_p{{"includeEnvironment", false}, {"project", "p"}};
  const json::object on_q{{"includeEnvironment", false}, {"project", "q"}};
  const Client one("c1:one"), other("c2:one");

  EXPECT_NE(call("boot", {"c1", "one"}, on_p).find(R"("shared":false)"), std::string::npos);
  EXPECT_NE(call("boot", {"c1", "two"}, on_q).find(R"("shared":false)"), std::string::npos);
  EXPECT_NE(call("boot", {"c2", "one"}, on_p).find(R"("shared":true)"), std::string::npos);
  // This name was never booted, so the call fails and gives the connection nothing to end later.
  EXPECT_EQ(call("read_text", {"c1", "reader"}, {{"path", "x"}}), "error: 运行环境已关闭");
  EXPECT_EQ(call("close", {"c1", "two"}, {}), "true");
  // Held so that the session can be checked after its clients are gone from the table.
  const auto shared = session_of(one);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(access_.check_scope(one.id));

  port->stop_connection("c1");
  // The key is gone although the session continues for the other connection.
  EXPECT_EQ(session_of(one), nullptr);
  EXPECT_EQ(show(act(one, "initialization_status")), "error: 运行环境已关闭");
  EXPECT_FALSE(access_.check_scope(one.id));
  EXPECT_EQ(session_of(other), shared);
  EXPECT_FALSE(shared->closed());
  EXPECT_TRUE(access_.check_scope(other.id));
  EXPECT_EQ(show(act(other, "initialization_status")),
            R"({"initialized":false,"initializing":false})");
  {
    auto table = state_.sessions.lock();
    ASSERT_TRUE(table);
    // Counts what remains: c1:two left by its own close, c1:one with its connection, and c2:one is
    // still there.
    EXPECT_EQ((*table)->size(), 1u);
  }

  // A connection stopped twice, or one that never called, has nothing left to end.
  port->stop_connection("c1");
  port->stop_connection("c3");
  EXPECT_EQ(session_of(other), shared);

  port->stop_connection("c2");
  EXPECT_EQ(session_of(other), nullptr);
  // c2 held the last client, so stopping it closes the session too.
  EXPECT_TRUE(shared->closed());
  EXPECT_FALSE(access_.check_scope(other.id));
}

// A connection keeps a client only from its boot to its close: calls for ever new session
// names (other actions, failed boots, closes) leave nothing behind on a connection that lives
// as long as the application, neither in the port nor in the directory-access scopes.
TEST_F(Sessions, TheRuntimePortKeepsOnlyTheClientsAConnectionBooted) {
  const auto port = make_port();
  const auto alive = std::make_shared<std::atomic<bool>>(true);
  const auto call = [&](const std::string& action, const std::string& session,
                        json::object data = {}) {
    return call_port(*port, action, {"c1", session}, std::move(data), alive);
  };
  const json::object on_p{{"includeEnvironment", false}, {"project", "p"}};

  // Booted, a failed boot again and another action keep it; its close drops it.
  ASSERT_NE(call("boot", "kept", on_p).find(R"("shared":false)"), std::string::npos);
  // The boot fails for want of a project, yet the client and session from the earlier boot remain.
  EXPECT_EQ(call("boot", "kept", {{"includeEnvironment", false}}), "error: 缺少参数 project");
  EXPECT_EQ(call("initialization_status", "kept"), R"({"initialized":false,"initializing":false})");
  EXPECT_EQ(port->clients("c1"), 1u);
  EXPECT_EQ(call("close", "kept"), "true");
  EXPECT_EQ(port->clients("c1"), 0u);
  EXPECT_EQ(call("initialization_status", "kept"), "error: 运行环境已关闭");

  // A failed boot of a new name releases the scope it registered.
  EXPECT_EQ(call("boot", "again", {{"includeEnvironment", false}}), "error: 缺少参数 project");
  EXPECT_EQ(port->clients("c1"), 0u);
  // A scope left behind here would stay for as long as the connection does, since no close follows
  // a failed boot.
  EXPECT_FALSE(access_.check_scope("c1:again"));
  ASSERT_NE(call("boot", "again", on_p).find(R"("shared":false)"), std::string::npos);
  // This client stays booted through the loop below, so the expected count there is 1 and not 0.
  EXPECT_EQ(port->clients("c1"), 1u);

  // Fresh names, one call each, after a warm-up: nothing is kept, the process does not grow.
  const auto fresh_names = [&](int from, int count) {
    for (int i = from; i < from + count; ++i) {
      const std::string name = "fresh-" + std::to_string(i);
      // Rotates through three calls that must leave nothing behind: for example 9 reads, 10 fails
      // to boot and 11 closes a name that was never opened.
      switch (i % 3) {
        case 0:
          ASSERT_EQ(call("read_text", name, {{"path", "x"}}), "error: 运行环境已关闭");
          break;
        case 1:
          ASSERT_EQ(call("boot", name, {{"includeEnvironment", false}}), "error: 缺少参数 project");
          break;
        default:
          access_.cancel_scope("c1:" + name);  // as the bridge's reader does before a close
          ASSERT_EQ(call("close", name), "true");
      }
      ASSERT_EQ(port->clients("c1"), 1u) << name;
    }
  };
  // A failed ASSERT inside the lambda returns only from the lambda; this wrapper stops the test as
  // well. The first 10,000 names let caches and the allocator settle before memory is measured.
  ASSERT_NO_FATAL_FAILURE(fresh_names(0, 10'000));
  const std::uint64_t before = test_support::resident_bytes();
  ASSERT_NO_FATAL_FAILURE(fresh_names(10'000, 100'000));
  const std::uint64_t after = test_support::resident_bytes();
  if (test_support::kResidentSizeIsOurs) {
    // 5 MiB over 100,000 names is about 52 bytes a name, so keeping even a small entry for each
    // would exceed it.
    EXPECT_LT(after, before + 5 * test_support::kMiB)
        << "grew " << (after - before) / 1024 << " KiB";
  }

  port->stop_connection("c1");
  EXPECT_EQ(port->clients("c1"), 0u);
  EXPECT_EQ(call("initialization_status", "again"), "error: 运行环境已关闭");
}

TEST_F(Sessions, ClientsWhoseConnectionWentAwayAreSweptByTheNextBoot) {
  Client gone("c1:a"), next("c2:b");
  ASSERT_TRUE(boot(gone, {{"project", "p"}}).has_value());
  auto session = session_of(gone);
  // Only the flag changes; nothing is told to the runtime. The session goes when another client
  // boots, even for a different project.
  gone.alive->store(false);
  ASSERT_TRUE(boot(next, {{"project", "other"}}).has_value());
  EXPECT_EQ(session_of(gone), nullptr);
  EXPECT_TRUE(session->closed());
  // A boot with a dead channel is refused, as its client would be swept again.
  EXPECT_EQ(show(boot(gone, {{"project", "p"}})), "error: 项目连接已断开");
}

// A client belongs to one session at a time. Moving to "second" takes the only client from
// "first", which closes it.
TEST_F(Sessions, ABootForAnotherFolderReleasesTheEarlierSession) {
  Client c("c1:a");
  ASSERT_TRUE(boot(c, {{"project", "first"}}).has_value());
  auto first = session_of(c);
  ASSERT_TRUE(boot(c, {{"project", "second"}}).has_value());
  EXPECT_NE(session_of(c), first);
  EXPECT_TRUE(first->closed());
}

TEST_F(Sessions, DispatchRules) {
  Client c("c1:a");
  // Boot registers the channel that later events use, so it cannot run without one.
  EXPECT_EQ(show(node_runtime::dispatch(app_, "boot", "c1:a", json::object{{"project", "p"}},
                                        std::nullopt)),
            "error: 缺少事件通道");
  EXPECT_EQ(show(act(c, "close")), "true");
  EXPECT_EQ(show(boot(c, {{"title", "x"}})), "error: 缺少参数 project");
  ASSERT_TRUE(boot(c, {{"project", "p"}}).has_value());
  // The caller is the call's own; a "session" among the parameters names nobody.
  EXPECT_EQ(show(node_runtime::dispatch(app_, "initialization_status", "c9:z", json::object{{"session", c.id}},
                                        std::nullopt)),
            "error: 运行环境已关闭");
  EXPECT_EQ(show(act(c, "no_such_action")), "error: 未知的本地运行操作");
  // An unknown process id is answered with false and is not an error, whereas a missing id is. A
  // process may have ended just before the call.
  EXPECT_EQ(show(act(c, "input", {{"id", "nope"}})), "false");
  EXPECT_EQ(show(act(c, "kill", {{"id", "nope"}})), "false");
  EXPECT_EQ(show(act(c, "resize", {{"id", "nope"}, {"rows", 0}})), "false");
  EXPECT_EQ(show(act(c, "input", {{"data", "x"}})), "error: 缺少参数 id");
  EXPECT_EQ(show(act(c, "unwatch")), "true");
  EXPECT_EQ(show(act(c, "write_text", {{"path", "a.txt"}, {"content", "hi"}})), "true");
  // Text is read with line numbers, padded to four places and followed by a bar.
  EXPECT_EQ(show(act(c, "read_text", {{"path", "a.txt"}})), R"("   1 | hi")");
  EXPECT_EQ(show(act(c, "file_change_target", {{"path", "a.txt"}})), "null");
  // Closing cancels the scope first: a write of that client can no longer run.
  access_.cancel_scope(c.id);
  EXPECT_EQ(show(act(c, "write_text", {{"path", "a.txt"}, {"content", "no"}})),
            "error: 目录授权已取消，未执行原操作");
}

// The bridge acts on what the runtime's port says of an action (its scope cancelled before a
// close, room in the reply budget before a byte list); the base port, which runs nothing,
// says nothing of any.
TEST_F(Sessions, TheRuntimePortAnswersTheTraitsOfItsTable) {
  using Traits = node_runtime::ActionTraits;
  const auto port = make_port();
  // The base class itself, used here for its default answers.
  const node_runtime::Port base;
  const std::pair<const char*, Traits> cases[] = {
      {"close", {.closes = true}},
      {"read", {.answers_bytes = true}},
      {"read_external", {.answers_bytes = true}},
      {"write", {.writes = true}},
      {"edit", {.writes = true}},
      {"boot", {}},
      {"read_text", {}},
      {"no_such_action", {}},
      {"", {}},
  };
  // Actions without special treatment, unknown ones and the empty name answer the default traits,
  // so a caller need not check the name first.
  for (const auto& [action, traits] : cases) {
    EXPECT_EQ(port->traits(action), traits) << action;
    EXPECT_EQ(base.traits(action), Traits{}) << action;
  }
}

TEST_F(Sessions, SharedProcessesReachEveryClientAndTheLastCloseEndsThem) {
  Client a("c1:a"), b("c2:b");
  ASSERT_TRUE(boot(a, {{"project", "p"}}).has_value());
  // Started before b boots, and checked afterwards, so a process may already be running or
  // finished when the second client joins.
  auto spawned = act(a, "spawn", {{"id", "echo"}, {"command", "sh"}, {"args", {"-c", "printf shared"}}});
  ASSERT_TRUE(boot(b, {{"project", "p"}}).has_value());
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  a.inbox->wait_for("exit", "echo");

  ASSERT_EQ(show(act(b, "spawn", {{"id", "long"}, {"command", "sh"}, {"args", {"-c", "sleep 30"}}})), "true");
  // a controls a process that b started, since processes belong to the session. Sizes of 0 and
  // 5000 are accepted and not reported as errors.
  EXPECT_EQ(show(act(a, "resize", {{"id", "long"}, {"rows", 0}, {"cols", 5000}})), "true");
  EXPECT_EQ(show(act(a, "input", {{"id", "long"}, {"text", "x"}})), "true");
  EXPECT_EQ(show(act(a, "input", {{"id", "long"}, {"data", "x"}})), "error: 缺少参数 text");
  auto session = session_of(b);
  pid_t pid = 0;
  {
    auto table = session->process_table.lock();
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ((*table)->count("long"), 1u);
    // Taken while the table is locked and kept as a number, because the entry may be gone after
    // the close.
    pid = static_cast<pid_t>(*(*table)->at("long")->pid);
  }
  // a leaves first, which must not end the process; b's close is the last one.
  EXPECT_EQ(show(act(a, "close")), "true");
  EXPECT_EQ(show(act(b, "close")), "true");
  // The last close terminated the sleeping process, and its waiter reaps it.
  EXPECT_TRUE(session->closed());
  while (::kill(pid, 0) == 0) ::usleep(10000);
  // Signal 0 only asks whether the process exists, and it also succeeds for one that has ended but
  // is not reaped. Leaving the loop with ESRCH therefore means that it was reaped.
  EXPECT_EQ(errno, ESRCH);
}

// The child writes its output in three parts and waits for a line of input between them, so
// that the reads split a UTF-8 character and a port marker: every client gets the same events
// in the same order, with the character whole once the bytes are joined and the marker
// applied between the output before it and the output after it.
TEST_F(Sessions, OutputSplitAcrossReadsReachesEveryClientWholeAndInOrder) {
  Client a("c1:a"), b("c2:b");
  ASSERT_TRUE(boot(a, {{"project", "p"}}).has_value());
  ASSERT_TRUE(boot(b, {{"project", "p"}}).has_value());
  // Octal 344 270 255 are the bytes e4 b8 ad of one character, cut after the second. The port
  // marker starts with ESC ]777; and is cut inside "desktop-port". Echo is off so that the typed
  // newlines do not appear in the output.
  const std::string script =
      "stty -echo; printf 'a\\344\\270'; read x; printf '\\255b\\033]777;desk'; read y; "
      "printf 'top-port;4321;open;127.0.0.1\\007c\\n'";
  ASSERT_EQ(show(act(a, "spawn", {{"id", "split"}, {"command", "sh"}, {"args", {"-c", script}}})), "true");
  // Waiting for each part before sending the next line forces separate reads; otherwise the parts
  // could arrive together and nothing would be split.
  a.inbox->wait_count("output", "split", 1);
  ASSERT_EQ(show(act(a, "input", {{"id", "split"}, {"text", "\n"}})), "true");
  a.inbox->wait_count("output", "split", 2);
  // The second line comes from b, so input from either client reaches the shared process.
  ASSERT_EQ(show(act(b, "input", {{"id", "split"}, {"text", "\n"}})), "true");
  a.inbox->wait_for("exit", "split");
  b.inbox->wait_for("exit", "split");

  const auto seen = a.inbox->copy();
  std::vector<std::string> written;
  for (const auto& event : seen) written.push_back(common::json::write(event));
  std::vector<std::string> written_b;
  for (const auto& event : b.inbox->copy()) written_b.push_back(common::json::write(event));
  // Comparing the serialised lists checks content and order together.
  EXPECT_EQ(written, written_b);

  std::string before_port, after_port;
  int opened = 0;
  for (const auto& event : seen) {
    const auto type = event.at("type").as_string();
    // Port events with another state are passed over, so the count below covers openings alone.
    if (type == "port" && event.at("state") == "open") {
      EXPECT_EQ(common::json::write(event), R"({"host":"127.0.0.1","port":4321,"state":"open","type":"port"})");
      ++opened;
    }
    if (type != "output") continue;
    // Bytes are sorted by whether the port event has been seen yet, which shows where the marker
    // took effect.
    for (const auto& byte : event.at("bytes").as_array()) {
      (opened == 0 ? before_port : after_port).push_back(static_cast<char>(byte.as_int64()));
    }
  }
  EXPECT_EQ(opened, 1);
  // The literal is split because b is a hex digit and would extend the \xad escape.
  EXPECT_EQ(before_port, "a\xe4\xb8\xad" "b");
  // The script prints "c\n"; the terminal turns the newline into CR LF.
  EXPECT_EQ(after_port, "c\r\n");
  // No output may follow the exit event, or a client that stops listening there would lose text.
  EXPECT_EQ(seen.back().at("type"), "exit");
  EXPECT_EQ(show(act(a, "close")), "true");
  EXPECT_EQ(show(act(b, "close")), "true");
}

// The registered pid of the terminal `id`, 0 when it is not registered.
pid_t pid_of(node_runtime::sessions::Session& session, const std::string& id) {
  // The lock is held while the entry is read, and the number is copied out, so the caller needs no
  // lock to use it.
  auto table = session.process_table.lock();
  if (!table || (*table)->count(id) == 0) return 0;
  return static_cast<pid_t>(*(*table)->at(id)->pid);
}

// A terminal child that ignores SIGHUP ends with "kill" (SIGKILL, since the hang-up cannot end
// it), with the end of its session and with the application's exit.
TEST_F(Sessions, ChildrenIgnoringHangUpEndWithKillTheSessionAndTheExit) {
  // An ignored signal stays ignored across exec, and exec keeps the pid. The registered process is
  // thus the sleep itself, unaffected by a hang-up.
  const json::array script{"-c", "trap '' HUP; exec sleep 1000"};
  // The last one ends the application's sessions.
  for (const std::string way : {"kill", "stop", "exit"}) {
    // Each way boots a project of its own. "exit" has to come last, because no boot is accepted
    // after shutdown.
    SCOPED_TRACE(way);
    Client c("c1:" + way);
    ASSERT_TRUE(boot(c, {{"project", "p-" + way}}).has_value());
    auto spawned = act(c, "spawn", {{"id", "stubborn"}, {"command", "sh"}, {"args", script}});
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    auto session = session_of(c);
    const pid_t pid = pid_of(*session, "stubborn");
    // 0 would mean that the process is not registered, and would make the later checks
    // meaningless.
    ASSERT_GT(pid, 0);
    // Wait until the shell has set its trap and become sleep.
    for (int i = 0; i < 500; ++i) {
      // Polls the process name for up to 500 times 10 ms, about five seconds. Ending the process
      // before its trap is set would let the hang-up kill it, and the harder case would go
      // untested.
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name == "sleep") break;
      ::usleep(10000);
    }

    if (way == "kill") {
      // Only the process ends here; the session stays open, so its state is not checked as in the
      // other two ways.
      EXPECT_EQ(show(act(c, "kill", {{"id", "stubborn"}})), "true");
    } else if (way == "exit") {
      node_runtime::sessions::shutdown(state_);
      EXPECT_TRUE(session->closed());
    } else {
      EXPECT_EQ(show(act(c, "close")), "true");
      EXPECT_TRUE(session->closed());
    }
    // Waits for the process to be reaped and not just signalled, so neither a running child nor a
    // zombie passes.
    EXPECT_TRUE(test_support::reaped_within(pid, std::chrono::seconds(10)));
  }
}

TEST(OsVersion, ReadsPrettyNameOrNameAndVersion) {
  runtime_fixture::Tree tree;
  const fs::path file = tree.base() / "os-release";
  // PRETTY_NAME comes last and still wins, so the choice does not depend on the order of the
  // lines.
  runtime_fixture::Tree::write(file, "NAME=\"Debian GNU/Linux\"\nVERSION=\"12 (bookworm)\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  EXPECT_EQ(node_runtime::sessions::os_version(file), "Debian GNU/Linux 12 (bookworm)");
  // Without PRETTY_NAME the two values are joined with a space. One is unquoted and one is in
  // single quotes, and the quotes must not appear in the result.
  runtime_fixture::Tree::write(file, "NAME=Fedora\nVERSION='40'\n");
  EXPECT_EQ(node_runtime::sessions::os_version(file), "Fedora 40");
  // A missing file gives no value instead of an empty string.
  EXPECT_EQ(node_runtime::sessions::os_version(tree.base() / "none"), std::nullopt);
}

}  // namespace
