// The reference server of tests/fixtures/mcp over its standard streams: discovery and the
// echo tool directly, discovery through the IPC command, and a call cancelled over a real
// bridge connection.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <future>
#include <set>

#include "../shell/temp_home.hpp"
#include "../support/temp_dir.hpp"
#include "../support/ws_client.hpp"
#include "app/app.hpp"
#include "app/bridge_routes.hpp"
#include "app/commands.hpp"
#include "bridge/state.hpp"
#include "common/json.hpp"
#include "mcp/run.hpp"
#include "mcp/session.hpp"
#include "support.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Gives the path even when the script is missing: the failed expectation is recorded with its hint
// and the caller goes on, since a fatal assertion cannot be used in a function that returns a
// value.
std::string everything() {
  const auto entry = mcp_test::everything_entry();
  EXPECT_TRUE(std::filesystem::exists(entry))
      << entry << " is missing: run scripts/install-deps.sh";
  return entry.string();
}

// Node.js selected as the machine's, nothing else.
mcp::Dependencies node_application() {
  mcp_test::FakeEnvironment env;
  env.node = mcp_test::node();
  return env.application();
}

// The bare name "node" is replaced at launch by the selected Node.js, so this definition works
// only with dependencies that select one, such as those of node_application().
mcp::LocalConfig everything_config() {
  return mcp::LocalConfig{.command = "node", .args = {everything(), "stdio"}};
}

// The key set is compared exactly, so an added or lost field of the answer fails. Of the tools
// only the two that this file calls are required, so the server may offer others.
void expect_discovery(const json::value& result) {
  const auto& object = result.as_object();
  std::set<std::string> keys;
  for (const auto& member : object) keys.insert(std::string(member.key()));
  EXPECT_EQ(keys, (std::set<std::string>{"config_schema", "desc", "label", "tools"}));
  EXPECT_EQ(object.at("label").as_string(), "mcp-servers/everything");
  EXPECT_TRUE(object.at("desc").is_string());
  std::set<std::string> names;
  for (const auto& tool : object.at("tools").as_array())
    names.insert(std::string(tool.at("name").as_string()));
  EXPECT_TRUE(names.contains("echo"));
  EXPECT_TRUE(names.contains("trigger-long-running-operation"));
}

TEST(Everything, DiscoveryAndEchoOverStandardStreams) {
  const auto app = node_application();
  auto discovered = mcp_test::await(mcp::mcp_discover_tools(app, everything_config()));
  ASSERT_TRUE(discovered) << discovered.error();
  expect_discovery(*discovered);

  // The message mixes ASCII and Chinese text, so the whole round trip through the server's streams
  // must keep UTF-8 intact.
  auto echoed = mcp_test::await(mcp::run_stdio(
      app, everything_config(),
      mcp::ToolCall{.name = "echo", .arguments = json::object{{"message", "hi 你好"}}}));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(common::json::write(*echoed),
            R"({"content":[{"text":"Echo: hi 你好","type":"text"}]})");

  // The same through a session, twice.
  auto session = mcp_test::await(mcp::StdioSession::connect(app, everything_config()));
  ASSERT_TRUE(session) << session.error();
  // The second request shows that the session still works after its first answer. The loop
  // variable is a std::string because "Echo: " + message would not compile with two plain
  // character pointers.
  for (const std::string message : {"one", "two"}) {
    auto result = mcp_test::await(session->request(
        "tools/call",
        json::object{{"name", "echo"}, {"arguments", json::object{{"message", message}}}}));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->at("content").at(0).at("text").as_string(), "Echo: " + message);
  }
}

// The IPC command reads "config" as an object or an array and runs the real discovery.
TEST(Everything, IpcCommand) {
  // Declared before the application, so it is destroyed after it and the temporary home outlasts
  // everything that may use it.
  shell_test::TempHome home;
  app::App app;
  app::register_states(app);
  // Sends one raw JSON body through the application's dispatcher and blocks until the reply
  // callback has run; gives the status and the body of the answer.
  auto call = [&app](std::string body) {
    desktop::ipc::Request r;
    r.command = "mcp_discover_tools";
    r.origin = "qvxapp://localhost";
    r.window_label = "main";
    r.content_type = "application/json";
    r.body = std::move(body);
    // Shared, because std::promise cannot be copied and the reply callback needs its own hold on
    // it.
    auto promise = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto future = promise->get_future();
    desktop::ipc::Invocation invocation(std::move(r), nullptr,
                                        [promise](desktop::ipc::Response response) {
                                          promise->set_value({response.status, response.body});
                                        });
    // A true result only says that the command was taken; its answer arrives separately through
    // the callback, hence the wait on the future.
    EXPECT_TRUE(app::dispatch(app, invocation));
    EXPECT_EQ(future.wait_for(120s), std::future_status::ready);
    return future.get();
  };
  const auto node = mcp_test::node();
  // Both paths are spliced into a raw JSON body below, so they are first written as JSON strings,
  // with quotes and escapes.
  std::string entry;
  common::json::write_string(entry, everything());
  std::string program;
  common::json::write_string(program, node);
  // An absolute Node.js path is started as it is.
  const auto as_array =
      call(R"({"config":[)" + program + "," + "[" + entry + R"(,"stdio"],{},null]})");
  // The body used the array form with all four places filled: program, arguments, empty
  // environment and null folder. The check is fatal because an error text would not parse as JSON
  // below.
  ASSERT_EQ(as_array.first, 200) << as_array.second;
  expect_discovery(json::parse(as_array.second));

  struct Case {
    std::string body, answer;
  };
  // A definition that does not read gets the reader's text behind a prefix naming the argument and
  // the command. A missing "config" key is told apart from a null one. The blank command reads
  // well and is refused by the launch, so its text has no prefix.
  const std::vector<Case> refused = {
      {R"({"config":{"args":[]}})",
       "invalid argument `config` of command `mcp_discover_tools`: missing field `command`"},
      {R"({"config":["x"]})",
       "invalid argument `config` of command `mcp_discover_tools`: invalid length 1, expected "
       "struct LocalConfig with 4 elements"},
      {R"({"config":null})",
       "invalid argument `config` of command `mcp_discover_tools`: invalid type: null, expected "
       "struct LocalConfig"},
      {R"({})", "invalid argument `config` of command `mcp_discover_tools`: missing required key"},
      {R"({"config":{"command":"  "}})", std::string(mcp::kEmptyCommand)},
  };
  for (const auto& c : refused) {
    const auto answer = call(c.body);
    EXPECT_EQ(answer.first, 400) << c.body;
    EXPECT_EQ(answer.second, c.answer) << c.body;
  }
}

// Over a real bridge connection: a discovery and a call answer, a cancelled call sends no
// reply and leaves nothing of its server's tree.
TEST(Everything, BridgeCallsAndCancellation) {
  shell_test::TempHome home;
  auto runtime_state = std::make_shared<node_runtime::sessions::RuntimeState>();
  auto access = std::make_shared<paths::directory_access::DirectoryAccessState>();
  auto runtime = std::make_shared<const node_runtime::Dependencies>(node_runtime::Dependencies{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(node_runtime::default_services())});
  bridge::BridgeState state;
  state.set_ports(
      app::bridge_ports(runtime, runtime_state, access, nullptr, nullptr, nullptr,
                         std::make_shared<const mcp::Dependencies>(node_application())));
  // Port 0 lets the system pick a free port, which bound_port() then gives to the clients. The
  // ports are set before the start, so the first request already finds its handlers.
  ASSERT_TRUE(bridge::start(state, 0));
  test_support::WsClient client(state.bound_port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");

  const auto entry = everything();
  const json::value config =
      json::object{{"command", "node"}, {"args", json::array{entry, "stdio"}}};
  client.request("d1", "mcp_discover_tools", json::object{{"config", config}});
  auto discovered = client.read_json(60s);
  ASSERT_TRUE(discovered.is_object()) << discovered;
  // Fatal, because at("result") would throw on an error reply; the streamed frame shows what came
  // instead.
  ASSERT_TRUE(discovered.as_object().contains("result")) << discovered;
  expect_discovery(discovered.at("result"));

  // Two names are in play: the reply carries the request id "c1", while "callId" is the name by
  // which mcp_cancel finds a running call.
  client.request(
      "c1", "mcp_call_tool",
      json::object{
          {"callId", "echo-1"},
          {"config", config},
          {"call", json::object{{"name", "echo"}, {"arguments", json::object{{"message", "x"}}}}}});
  EXPECT_EQ(client.read(60s),
            R"({"id":"c1","result":{"content":[{"text":"Echo: x","type":"text"}]}})");

  // The long call runs under a shell, so its server's tree has two processes.
  const json::value tree_config = json::object{
      {"command", "/bin/sh"},
      {"args", json::array{"-c", "\"$0\" \"$1\" stdio; exit $?", mcp_test::node(), entry}}};
  // With sh -c, the arguments after the script become $0 and $1, here Node.js and the server's
  // entry. The trailing "exit $?" keeps the shell from replacing itself with its last command,
  // which would leave one process instead of two. The operation is asked to last 60 s, so an early
  // end comes from the cancellation.
  client.request(
      "c2", "mcp_call_tool",
      json::object{
          {"callId", "long"},
          {"config", tree_config},
          {"call", json::object{{"name", "trigger-long-running-operation"},
                                {"arguments", json::object{{"duration", 60}, {"steps", 2}}}}}});
  // Polls for up to 500 rounds of 20 ms, about 10 s plus the time of the lookups, until both the
  // shell and Node.js are seen. Both have the entry path among their arguments.
  std::vector<pid_t> tree;
  for (int i = 0; i < 500 && tree.size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
    tree = mcp_test::living_descendants(entry);
  }
  ASSERT_EQ(tree.size(), 2u);
  // Let the server take the call before it is cancelled.
  std::this_thread::sleep_for(1s);
  // The call is named by its callId "long", not by its request id "c2". The next frame must be the
  // answer to "x1", so a reply to "c2" sent before it would fail here.
  client.request("x1", "mcp_cancel", json::object{{"callId", "long"}});
  EXPECT_EQ(client.read(), R"({"id":"x1","result":true})");
  // These process ids were noted before the cancellation, so a process that lost its parent since
  // then is still checked. The lookup after the loop covers processes that are not in the list.
  for (const pid_t pid : tree)
    EXPECT_TRUE(test_support::ended_within(pid)) << pid << " " << mcp_test::command_line(pid);
  EXPECT_TRUE(mcp_test::living_descendants(entry).empty());

  // No reply for the cancelled id: the next frame is the answer to a new call.
  client.request(
      "c3", "mcp_call_tool",
      json::object{{"callId", "echo-2"},
                   {"config", config},
                   {"call", json::object{{"name", "echo"},
                                         {"arguments", json::object{{"message", "after"}}}}}});
  EXPECT_EQ(client.read(60s),
            R"({"id":"c3","result":{"content":[{"text":"Echo: after","type":"text"}]}})");
  client.close_socket();

  // A discovery whose connection closes is abandoned and its server killed.
  test_support::TempDir dir;
  const auto pid_file = dir / "pid";
  // The script notes its process id and then sleeps without writing any protocol message, so the
  // discovery is still waiting when its connection closes.
  const auto silent = mcp_test::python_server(
      dir.path(),
      "open('" + pid_file.string() + "', 'w').write(f'{os.getpid()}\\n')\ntime.sleep(60)\n");
  // A second connection to the same bridge, so closing it concerns only its own discovery.
  test_support::WsClient closing(state.bound_port());
  ASSERT_EQ(closing.hello(), R"({"type":"ready","version":1})");
  closing.request(
      "d2", "mcp_discover_tools",
      json::object{
          {"config", json::object{{"command", silent.command},
                                  {"args", json::array(silent.args.begin(), silent.args.end())}}}});
  // Waiting for the id proves that the server runs before the connection closes; otherwise the
  // close could come before the start and the test would show nothing about killing it.
  const auto pids = mcp_test::wait_for_pids(pid_file, 1);
  ASSERT_EQ(pids.size(), 1u);
  closing.close_socket();
  EXPECT_TRUE(test_support::ended_within(pids[0]));
  EXPECT_TRUE(mcp_test::teardowns_ended(state));
}

// Through a real bridge connection and the application's own runtime selections: the Node.js
// and the Python a launch puts on the server's PATH are found once, not per call. Stand-ins of
// both that note every start lie first on PATH; of two calls of a server given by Node.js's
// absolute path, the second starts neither (the first starts each for one probe at most).
TEST(Everything, BridgeCallsFindTheRuntimesOnce) {
  shell_test::TempHome home;
  test_support::TempDir dir;
  const auto starts = dir / "starts";
  const std::string node = mcp_test::node();
  for (const auto& [name, real] :
       {std::pair{std::string("python3"), mcp_test::python3()}, {"node", node}}) {
    const auto shim = dir / "shims" / name;
    std::filesystem::create_directories(shim.parent_path());
    // Each start appends one line with the program's name, then exec runs the real program with
    // the same arguments under the same process id. The temporary stream closes at the end of this
    // statement, so the script is complete before it is made executable.
    std::ofstream(shim) << "#!/bin/sh\necho " << name << " >> '" << starts.string()
                        << "'\nexec '" << real << "' \"$@\"\n";
    std::filesystem::permissions(shim, std::filesystem::perms::owner_all);
  }
  // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
  // Puts PATH back from its destructor, so this also happens when a fatal assertion leaves the
  // test early. It is declared before the bridge and the client, so they are destroyed first and
  // still see the changed PATH.
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{path};
  ::setenv("PATH", ((dir / "shims").string() + ":" + path).c_str(), 1);
  const auto started = [&starts](const std::string& name) {
    std::ifstream in(starts);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line == name ? 1 : 0;
    return n;
  };

  auto runtime_state = std::make_shared<node_runtime::sessions::RuntimeState>();
  auto access = std::make_shared<paths::directory_access::DirectoryAccessState>();
  auto runtime = std::make_shared<const node_runtime::Dependencies>(node_runtime::Dependencies{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(node_runtime::default_services())});
  bridge::BridgeState state;
  // The last argument is null, where the test above passes its own dependencies, so the
  // application's real selections run and search the changed PATH.
  state.set_ports(app::bridge_ports(runtime, runtime_state, access, nullptr, nullptr, nullptr,
                                    nullptr));
  ASSERT_TRUE(bridge::start(state, 0));
  test_support::WsClient client(state.bound_port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");

  const json::value config =
      json::object{{"command", node}, {"args", json::array{everything(), "stdio"}}};
  // Running totals of Python and Node.js starts, one pair for each call, taken after its reply.
  std::vector<std::pair<std::size_t, std::size_t>> after;
  // One text serves as request id, callId and message, so an answer that belongs to the other call
  // would not match.
  for (const std::string id : {"c1", "c2"}) {
    client.request(
        json::value(id), "mcp_call_tool",
        json::object{{"callId", id},
                     {"config", config},
                     {"call", json::object{{"name", "echo"},
                                           {"arguments", json::object{{"message", id}}}}}});
    // Reading the reply before the next request keeps the calls in sequence: the second starts
    // only when the first has finished its selections.
    EXPECT_EQ(client.read(60s), R"({"id":")" + id +
                                    R"(","result":{"content":[{"text":"Echo: )" + id +
                                    R"(","type":"text"}]}})");
    after.emplace_back(started("python3"), started("node"));
  }
  // One probe: the probe run and the package run of the Python, the version query of Node.js.
  EXPECT_LE(after[0].first, 2u);
  EXPECT_LE(after[0].second, 1u);
  // The totals are never reset, so equal pairs mean that the second call started neither program.
  // With (2, 1) after the first call, a probe for each call would give (4, 2) here.
  EXPECT_EQ(after[1], after[0]);
  client.close_socket();
  // Checked while the bridge state still exists, after the client has closed its connection.
  EXPECT_TRUE(mcp_test::teardowns_ended(state));
}

}  // namespace
