// Browser control over a real bridge connection on 127.0.0.1 with a fake DevTools tool server
// (tests/browser/fake_devtools.mjs, started through Node.js); the pinned tool server of
// tests/fixtures/browser; the browser started for remote debugging.
#include "browser/browser.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "../support/processes.hpp"
#include "../support/ws_client.hpp"
#include "bridge/ports.hpp"
#include "bridge/state.hpp"
#include "browser/port.hpp"
#include "browser/debugging.hpp"
#include "browser/wire.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/runtimes.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using json::object;
using json::value;

// Owns a fresh directory for one test and deletes it, with everything in it, when the object goes
// out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a mutable
    // string and is passed through data().
    std::string pattern = (fs::temp_directory_path() / "qvx-browser-XXXXXX").string();
    // Links in the temporary path are resolved once here. The tests compare paths built from this
    // one, as text, with the working directory and arguments that a server process reports, and an
    // unresolved link would make them differ.
    path_ = fs::canonical(::mkdtemp(pattern.data()));
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Takes the first match among the absolute PATH entries and falls back to a fixed location when
// there is none.
std::string node() {
  const auto found =
      host_environment::find("node", host_environment::absolute_entries(::getenv("PATH")));
  return found.empty() ? std::string("/usr/bin/node") : found.front().string();
}

// Builds the dependencies for starting tool servers with Node.js as the one selected runtime. The
// path is captured by value because the lambdas outlive this function.
mcp::Dependencies node_application() {
  const std::string node_path = node();
  return mcp::Dependencies{
      .selected = [node_path](std::string_view kind, sys::child::Registry*)
          -> common::Result<std::optional<std::string>> {
        // Any other kind yields a successful result holding an empty optional, which is distinct
        // from an error.
        if (kind == "node") return std::optional<std::string>(node_path);
        return std::optional<std::string>();
      },
      .command_path =
          [] {
            return std::vector<std::string>{"/usr/bin", "/bin"};
          },
      .sources = []() -> common::Result<local_environment::DownloadSources> {
        return local_environment::official_sources();
      },
      .npm_cli = [](const fs::path& node_path,
                    std::string_view tool) { return host_environment::npm_cli(node_path, tool); },
      .resources = []() -> common::Result<fs::path> { return fs::path("/nonexistent"); },
  };
}

// Flattens a reply to one string so that a test can compare success and failure alike: the error
// text if there is one, otherwise the result written as JSON. A value that is not an object, such
// as a missing reply, becomes "no reply".
std::string outcome(const value& reply) {
  if (!reply.is_object()) return "no reply";
  if (const auto* error = reply.as_object().if_contains("error"))
    return std::string(error->as_string());
  return common::json::write(reply.at("result"));
}

// A door that the debugging hook waits at until the test opens it.
struct Door {
  std::mutex mutex;
  std::condition_variable changed;
  // Both flags are guarded by the mutex and are never reset, so once the door is open every later
  // pass() goes straight through.
  bool reached = false;
  bool open = false;
  void wait_reached() {
    std::unique_lock lock(mutex);
    // The predicate makes this return at once if the hook got here first, so the order in which
    // the two threads arrive does not matter.
    changed.wait(lock, [&] { return reached; });
  }
  void pass() {
    std::unique_lock lock(mutex);
    // Must be set and announced before waiting below: the test opens the door only after it has
    // seen the hook arrive, and would otherwise wait for it forever.
    reached = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void unlock() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Runs a real bridge whose browser port starts the fake server. Each start leaves a line in a log,
// and the tests use those lines to count servers and find their process ids.
class BrowserBridge : public testing::Test {
 protected:
  BrowserBridge() {
    // Directories under root/ lie inside the only root the sessions get; outside/ws exists too but
    // lies beyond it, so refusing it cannot be put down to a missing directory.
    for (const auto* name :
         {"root/ws", "root/noschema", "root/repeat", "root/other", "outside/ws"}) {
      fs::create_directories(dir_.path() / name);
    }
    std::ofstream(dir_.path() / "root/file.txt") << "x";
    log_ = dir_.path() / "starts.log";
    const auto script = fs::path(QVX_TEST_DIR) / "fake_devtools.mjs";
    const auto root = dir_.path() / "root";
    const std::string node_path = node();
    // A local copy lets the config lambda hold plain values instead of a pointer to the fixture.
    const auto log = log_;
    app_ = std::make_shared<browser::Dependencies>(browser::Dependencies{
        .state = std::make_shared<browser::BrowserState>(),
        .mcp = node_application(),
        .config = [node_path, script,
                   log](const fs::path& workspace) -> common::Result<mcp::LocalConfig> {
          // Starting from the production config keeps its real arguments under test. The script
          // and the log path go in front of them, so the command becomes: node, script, log, "-y"
          // and the rest. The fake server then reports only what follows the log path.
          auto production = browser::config(workspace);
          if (!production) return production;
          production->args.insert(production->args.begin(), {script.string(), log.string()});
          production->command = node_path;
          return production;
        },
        .session_roots = [root](std::string_view) { return std::vector<fs::path>{root}; },
    });
    auto ports = std::make_shared<bridge::Ports>();
    ports->browser = browser::make_port(
        app_,
        browser::DebuggingHooks{.copy_text =
                                    [this](std::string_view) {
                                      // Holds the debugging request at the clipboard step until
                                      // the test unlocks the door. That step runs before the
                                      // browser search, so a test can count on being inside the
                                      // request at this point.
                                      door_.pass();
                                      return true;
                                    },
                                .command_path = [] { return std::vector<std::string>{}; }});
    state_.set_ports(ports);
    // Port 0 lets the system choose a free port, which connect() reads back. The status is kept
    // because a constructor cannot use ASSERT; each test of this fixture checks it first.
    started_ = bridge::start(state_, 0);
  }

  // Consumes the ready message, so whatever a test reads afterwards belongs to its own requests.
  std::unique_ptr<test_support::WsClient> connect() {
    auto client = std::make_unique<test_support::WsClient>(state_.bound_port());
    EXPECT_EQ(client->hello(), R"({"type":"ready","version":1})");
    return client;
  }

  static object tools(const std::string& session, const fs::path& workspace) {
    return object{{"action", "tools"},
                  {"data", object{{"session", session}, {"workspace", workspace.string()}}}};
  }
  // An empty optional leaves the "arguments" key out altogether, which the tests treat differently
  // from an empty object.
  static object call(const std::string& session, const std::string& name,
                     std::optional<value> arguments) {
    object data{{"session", session}, {"name", name}};
    if (arguments) data["arguments"] = *arguments;
    return object{{"action", "call"}, {"data", data}};
  }

  // The starts of the fake server so far.
  std::vector<value> starts() const {
    // Reads the whole log again on each call, one JSON value per line. Before the first start
    // there is no file to read and the list is empty.
    std::vector<value> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(*common::json::parse(line));
    return out;
  }
  // The index counts starts from zero in log order; at() throws if that start has not happened.
  pid_t pid_of(std::size_t start) const {
    return static_cast<pid_t>(starts().at(start).at("pid").as_int64());
  }

  // Members are destroyed in reverse order, so the bridge state goes before the door that its hook
  // refers to and before the directory.
  TempDir dir_;
  fs::path log_;
  Door door_;
  std::shared_ptr<browser::Dependencies> app_;
  bridge::BridgeState state_;
  common::Status started_;
};

// Compared as exact text, so key order matters: the keys of each object are in alphabetical order.
const std::string kTwoPages =
    R"({"tools":[{"inputSchema":{"properties":{},"type":"object"},"name":"list_pages"},)"
    R"({"description":"Clicks","inputSchema":{"properties":{},"type":"object"},"name":"click"}]})";

TEST_F(BrowserBridge, ToolsStartsTheServerOnceAndCallsUseIt) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  const auto ws = dir_.path() / "root/ws";

  EXPECT_EQ(outcome(client->ask("browser", call("s1", "click", object{}))), browser::kNotStarted);
  EXPECT_TRUE(starts().empty());  // a call before any "tools" starts nothing

  EXPECT_EQ(outcome(client->ask("browser", tools("s1", ws))), kTwoPages);
  ASSERT_EQ(starts().size(), 1u);
  const auto all = starts();
  const auto& first = all.front();
  // The workspace shows up twice, as the server's working directory and inside the
  // --filesystemRoot argument.
  EXPECT_EQ(first.at("argv"),
            (json::array{"-y", "chrome-devtools-mcp@1.13.0", "--autoConnect", "--channel=stable",
                         "--no-usage-statistics", "--filesystemRoot=" + ws.string()}));
  EXPECT_EQ(first.at("cwd"), value(ws.string()));

  // This workspace lies outside the root, yet the request succeeds because the session already has
  // a server. For a new session the same path is refused, as the next test shows.
  EXPECT_EQ(outcome(client->ask("browser", tools("s1", dir_.path() / "outside/ws"))),
            kTwoPages);  // reused
  // The fake server sends the call's parameters back as text, hence the escaped JSON inside the
  // JSON.
  EXPECT_EQ(
      outcome(client->ask("browser", call("s1", "click", object{{"uid", "1"}}))),
      R"({"content":[{"text":"{\"arguments\":{\"uid\":\"1\"},\"name\":\"click\"}","type":"text"}]})");
  EXPECT_EQ(starts().size(), 1u);

  // Bad call arguments end the session and its server.
  const pid_t server = pid_of(0);
  EXPECT_EQ(outcome(client->ask("browser", call("s1", "click", std::nullopt))),
            browser::kBadToolCall);
  EXPECT_TRUE(test_support::ended_within(server));
  EXPECT_EQ(outcome(client->ask("browser", call("s1", "click", object{}))), browser::kNotStarted);
  EXPECT_EQ(outcome(client->ask("browser", call("s1", "", object{}))), browser::kNotStarted);

  // A new "tools" starts a new server.
  EXPECT_EQ(outcome(client->ask("browser", tools("s1", ws))), kTwoPages);
  EXPECT_EQ(starts().size(), 2u);
  // An empty name was answered with kNotStarted while there was no server; with one running it is
  // a bad call. It also ends the session, so the next "tools" makes the third start.
  EXPECT_EQ(outcome(client->ask("browser", call("s1", "", object{}))), browser::kBadToolCall);
  // A stop answers whether the agent session had a server to stop.
  EXPECT_EQ(outcome(client->ask("browser", tools("s1", ws))), kTwoPages);
  ASSERT_EQ(starts().size(), 3u);
  const pid_t third = pid_of(2);
  const auto stop = [](const std::string& session) {
    return object{{"action", "stop"}, {"data", object{{"session", session}}}};
  };
  // The rows run in order and depend on it: the first stop of s1 uses up the server, so the second
  // finds nothing.
  const std::pair<std::string, std::string> stops[] = {
      {"never", R"({"stopped":false})"},  // no "tools" ever
      {"s1", R"({"stopped":true})"},      // an idle server
      {"s1", R"({"stopped":false})"},     // already stopped
  };
  for (const auto& [session, answer] : stops) {
    EXPECT_EQ(outcome(client->ask("browser", stop(session))), answer) << session;
  }
  EXPECT_TRUE(test_support::ended_within(third));
  EXPECT_EQ(app_->state->size(), 0u);
}

TEST_F(BrowserBridge, ListingAndWorkspaceFailuresEndTheSession) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  EXPECT_EQ(outcome(client->ask("browser", tools("a", dir_.path() / "root/noschema"))),
            browser::kBadToolList);
  EXPECT_EQ(outcome(client->ask("browser", tools("b", dir_.path() / "root/repeat"))),
            browser::kBadCursor);
  // Both servers did start and failed only while listing their tools, so each has to be ended
  // again.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_TRUE(test_support::ended_within(pid_of(0)));
  EXPECT_TRUE(test_support::ended_within(pid_of(1)));
  EXPECT_EQ(outcome(client->ask("browser", call("a", "click", object{}))), browser::kNotStarted);

  // Workspaces: outside every runtime root, missing, a file, not text.
  EXPECT_EQ(outcome(client->ask("browser", tools("c", dir_.path() / "outside/ws"))),
            browser::kWorkspaceUnavailable);
  // A missing path gives the system's own error text rather than the fixed workspace message.
  EXPECT_EQ(outcome(client->ask("browser", tools("c", dir_.path() / "root/missing"))),
            "No such file or directory (os error 2)");
  EXPECT_EQ(outcome(client->ask("browser", tools("c", dir_.path() / "root/file.txt"))),
            browser::kWorkspaceUnavailable);
  EXPECT_EQ(outcome(client->ask("browser",
                                object{{"action", "tools"}, {"data", object{{"session", "c"}}}})),
            browser::kWorkspaceUnavailable);
  // A link leading out of the root is judged by where it leads.
  fs::create_directory_symlink(dir_.path() / "outside/ws", dir_.path() / "root/link");
  EXPECT_EQ(outcome(client->ask("browser", tools("c", dir_.path() / "root/link"))),
            browser::kWorkspaceUnavailable);
  // None of the requests for session "c" got as far as starting a server, so the count is
  // unchanged.
  EXPECT_EQ(starts().size(), 2u);

  // The bridge's own checks.
  EXPECT_EQ(outcome(client->ask("browser",
                                object{{"action", "tools"}, {"data", object{{"session", ""}}}})),
            browser::kBadSession);
  EXPECT_EQ(outcome(client->ask("browser", object{{"data", object{{"session", "c"}}}})),
            browser::kMissingAction);
  EXPECT_EQ(outcome(client->ask("browser",
                                object{{"action", "open"}, {"data", object{{"session", "c"}}}})),
            browser::kUnknownAction);
}

// Requests are sent without waiting for their replies, and the replies are then read in the order
// they must arrive. Changing the order of the steps changes what is being tested.
TEST_F(BrowserBridge, StopWhileACallRunsCancelsItAndTheQueuedOne) {
  ASSERT_TRUE(started_) << started_.error();
  auto client = connect();
  ASSERT_EQ(outcome(client->ask("browser", tools("s", dir_.path() / "root/ws"))), kTwoPages);
  const pid_t server = pid_of(0);
  client->request(value("slow"), "browser", call("s", "slow", object{}));
  client->request(value("debugging"), "chrome_open_debugging", object{});
  door_.wait_reached();  // the session loop is busy now
  // Sent while the door is shut, so it is still waiting when the stop arrives.
  client->request(value("queued"), "browser", call("s", "click", object{}));
  client->request(value("stop"), "browser",
                  object{{"action", "stop"}, {"data", object{{"session", "s"}}}});
  // The stop is answered while the debugging request is still held at the door, so it does not
  // wait its turn behind the earlier work.
  EXPECT_EQ(client->read(), R"({"id":"stop","result":{"stopped":true}})");
  door_.unlock();
  // Once released, the debugging request finds no browser, because the fixture's hook returns an
  // empty command path.
  EXPECT_EQ(
      client->read(),
      std::string(R"x({"error":"No such file or directory (os error 2)","id":"debugging"})x"));
  EXPECT_EQ(client->read(), R"({"error":"浏览器操作已取消","id":"queued"})");
  EXPECT_FALSE(client->read(500ms));  // the running call never answers
  EXPECT_TRUE(test_support::ended_within(server));
  EXPECT_EQ(app_->state->size(), 0u);
}

TEST_F(BrowserBridge, ClosingAConnectionEndsItsServersOnly) {
  ASSERT_TRUE(started_) << started_.error();
  auto a = connect();
  auto b = connect();
  ASSERT_EQ(outcome(a->ask("browser", tools("one", dir_.path() / "root/ws"))), kTwoPages);
  ASSERT_EQ(outcome(a->ask("browser", tools("two", dir_.path() / "root/other"))), kTwoPages);
  // The same session name on another connection gets its own server, so sessions are separate per
  // connection. Starts 0 and 1 belong to a, start 2 to b.
  ASSERT_EQ(outcome(b->ask("browser", tools("one", dir_.path() / "root/ws"))), kTwoPages);
  ASSERT_EQ(starts().size(), 3u);
  a->close_socket();
  EXPECT_TRUE(test_support::ended_within(pid_of(0)));
  EXPECT_TRUE(test_support::ended_within(pid_of(1)));
  // Expects the timeout to run out, so a short one keeps the test quick.
  EXPECT_FALSE(test_support::ended_within(pid_of(2), 300ms));
  EXPECT_EQ(outcome(b->ask("browser", call("one", "click", object{}))),
            R"({"content":[{"text":"{\"arguments\":{},\"name\":\"click\"}","type":"text"}]})");
  EXPECT_EQ(app_->state->size(), 1u);
  b->close_socket();
  EXPECT_TRUE(test_support::ended_within(pid_of(2)));
}

// Runs a coroutine on the global runtime and blocks until it finishes; get() rethrows an exception
// from the task. Call it only from a thread that the runtime does not need, or the wait could
// never end.
template <class T>
T await(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(common::runtime::global().executor(), std::move(task),
                               boost::asio::use_future)
      .get();
}

// The pinned tool server itself, as scripts/install-deps.sh installs it, started the way
// production starts it (npx, offline: nothing is fetched).
TEST(PinnedServer, ListsItsTools) {
  const auto fixture = fs::path(QVX_SOURCE_DIR) / "tests/fixtures/browser";
  // The fixture is an optional install, so its absence skips the test instead of failing it.
  if (!fs::exists(fixture / "node_modules/chrome-devtools-mcp/package.json")) {
    GTEST_SKIP() << "tests/fixtures/browser is not installed (scripts/install-deps.sh)";
  }
  ::setenv("npm_config_offline", "true", 1);
  const auto root = fs::canonical(fixture);
  auto app = std::make_shared<const browser::Dependencies>(browser::Dependencies{
      .state = std::make_shared<browser::BrowserState>(),
      .mcp = node_application(),
      .config = nullptr,
      .session_roots = [root](std::string_view) { return std::vector<fs::path>{root}; },
  });
  // Calls dispatch directly, without a bridge. The connection name is arbitrary, but the stop
  // below must repeat it, along with the session, to reach the same server.
  auto listed = await(
      browser::dispatch(app, "connection",
                        browser::read_request(object{
                            {"action", "tools"},
                            {"data", object{{"session", "s"}, {"workspace", root.string()}}}})));
  ::unsetenv("npm_config_offline");
  // Checked only after the environment variable is cleared, because a failing ASSERT leaves the
  // test at once and would leave it set for later tests.
  ASSERT_TRUE(listed) << listed.error();
  auto tools = common::json::parse(listed->text);
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> names;
  for (const auto& tool : tools->at("tools").as_array())
    names.emplace_back(tool.at("name").as_string());
  EXPECT_NE(std::find(names.begin(), names.end(), "list_pages"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "navigate_page"), names.end());
  EXPECT_EQ(app->state->size(), 1u);
  auto stopped = await(browser::dispatch(
      app, "connection",
      browser::read_request(object{{"action", "stop"}, {"data", object{{"session", "s"}}}})));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->text, R"({"stopped":true})");
  EXPECT_EQ(app->state->size(), 0u);
}

// ---- remote debugging ----------------------------------------------------------------------

TEST(OpenDebugging, StartsTheFirstBrowserFoundDetachedAndReportsTheCopy) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  fs::create_directories(bin);
  const auto report = dir.path() / "report";
  // Both programs are present, so the reported name shows which candidate is preferred.
  for (const auto* name : {"google-chrome-stable", "chromium"}) {
    // The script writes its process, session and group ids, then its name and argument count, to a
    // temporary file. The final rename makes the report appear complete, so the polling loop below
    // cannot read half of it.
    std::ofstream(bin / name) << "#!/bin/sh\nps -o pid=,sid=,pgid= -p $$ > '" << report.string()
                              << ".tmp'\n"
                              << "echo " << name << " $# >> '" << report.string() << ".tmp'\n"
                              << "mv '" << report.string() << ".tmp' '" << report.string() << "'\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
  std::vector<std::string> copied;
  const browser::DebuggingHooks hooks{
      .copy_text =
          [&](std::string_view text) {
            copied.emplace_back(text);
            return true;
          },
      .command_path =
          [&] {
            // The first directory does not exist, which checks that the search moves on to the
            // next.
            return std::vector<std::string>{"/nonexistent", bin.string()};
          }};
  auto answer = browser::open_debugging(hooks);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(
      common::json::write(browser::to_json(*answer)),
      R"({"browser":"chrome","copied":true,"opened":true,"page":"chrome://inspect/#remote-debugging"})");
  EXPECT_EQ(copied, std::vector<std::string>{"chrome://inspect/#remote-debugging"});
  // Polls for up to 500 times 10 ms, about five seconds, since a detached program is not a child
  // that could be waited for.
  for (int i = 0; i < 500 && !fs::exists(report); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(report);
  long pid = 0, sid = 0, pgid = 0;
  std::string name;
  // Starts at -1 so that a report that never appears, which leaves the variable untouched, cannot
  // pass for zero arguments.
  int args = -1;
  in >> pid >> sid >> pgid >> name >> args;
  EXPECT_EQ(name, "google-chrome-stable");
  EXPECT_EQ(args, 0);
  // A session and process group of its own keep the browser apart from signals sent to this
  // process's group, such as Ctrl-C in a terminal.
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_NE(pgid, static_cast<long>(::getpgrp()));
  // Not this process's child: nothing of it is left to reap here.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);

  // Nothing found: the system's text; a clipboard that failed reads false.
  const browser::DebuggingHooks none{
      .copy_text = [](std::string_view) { return false; },
      .command_path = [] { return std::vector<std::string>{"/nonexistent"}; }};
  auto missing = browser::open_debugging(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A program that cannot be executed reports why.
  std::ofstream(bin / "google-chrome") << "not a program";
  // The file is executable but has neither a "#!" line nor a binary header, so it is exec itself
  // that fails.
  fs::permissions(bin / "google-chrome", fs::perms::owner_all);
  // Calls start_detached without the search. The failure happens when the program is executed, and
  // its reason still has to come back to the caller.
  auto broken = browser::start_detached(bin / "google-chrome", {});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Exec format error (os error 8)");
}

}  // namespace
