// One-shot runs against scripted servers: what the host writes, how it finds its answers
// among everything a server prints, the discovery result, the limits and the error texts
// decorated with the server's standard error.
#include "mcp/run.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "../support/temp_dir.hpp"
#include "common/json.hpp"
#include "mcp/exchange.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The log is compared byte for byte, so this text fixes the order of the keys as well:
// alphabetical at each level, with "id" first and "capabilities" before "clientInfo".
constexpr std::string_view kInitialize =
    R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quorvaneai","version":"3.7.3"},"protocolVersion":"2025-06-18"}})";
// A notification carries no "id" and gets no answer. The prelude's init() reads this line after it
// has answered "initialize", so a script that calls init() next receives the first real request.
constexpr std::string_view kInitialized =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Each test has its own directory, which holds the script, its log and any pid files. The script
// opens its log for appending, so several runs within one test add to the same log.
class Run : public testing::Test {
 protected:
  // Runs the scripted server once: a discovery, or the call given.
  common::Result<json::value> run(std::string_view body,
                                  std::optional<std::string> call = std::nullopt,
                                  mcp::RunLimits limits = mcp::RunLimits()) {
    auto config = mcp_test::python_server(dir_.path(), body);
    std::optional<mcp::ToolCall> tool;
    // A blank name or missing arguments must get through this step: ExchangeFailures expects the
    // run itself to refuse them, after the handshake.
    if (call) tool = mcp::read_tool_call(json::parse(*call)).value();
    return mcp_test::await(mcp::run_stdio(app_, std::move(config), std::move(tool), limits));
  }
  std::vector<std::string> log() const { return mcp_test::log_lines(dir_.path()); }

  test_support::TempDir dir_;
  // application() copies the environment into its lambdas, so the temporary it is called on may
  // end with this line.
  mcp::Dependencies app_ = mcp_test::FakeEnvironment{}.application();
};

TEST_F(Run, ToolCallWritesTheExactMessagesAndReturnsTheResultUnchanged) {
  // Noise comes before the handshake answer: a line ending in CR LF, a line with a stray brace and
  // an empty line. The host has to pass over all three and still find the answer to "initialize".
  auto result = run(R"PY(
raw("Server v1 starting\r\n")
raw("not json either {\n\n")
init()
m = recv()
send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": "hi"}], "extra": [1, 2.5, None], "isError": False}})
)PY",
                    R"({"name":"echo","arguments":{"z":1,"a":"b"}})");
  ASSERT_TRUE(result) << result.error();
  // Unchanged refers to the values, not to the order of the keys. The unknown member "extra" with
  // its null and 2.5 survives, while writing sorts the keys, so "text" comes before "type" here
  // although the server sent them the other way round.
  EXPECT_EQ(common::json::write(*result),
            R"({"content":[{"text":"hi","type":"text"}],"extra":[1,2.5,null],"isError":false})");
  // The handshake used id 1, so the call goes out with id 2. Its arguments were given as z, a and
  // are written as a, z.
  EXPECT_EQ(
      log(),
      (std::vector<std::string>{
          std::string(kInitialize), std::string(kInitialized),
          R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"a":"b","z":1},"name":"echo"}})"}));
}

TEST_F(Run, ServerRequestsAnsweredNotificationsAndOtherIdsSkipped) {
  // The call has id 2. A string "2", a fraction 2.5 and the number 3 must not pass for it. The
  // script sends these and then blocks in recv() until the host has replied to request 7, so a
  // host that left that request unanswered would never see the result.
  auto result = run(R"PY(
init()
m = recv()
send({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}})
send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})
send({"jsonrpc": "2.0", "id": "2", "result": {"wrong": "string id"}})
send({"jsonrpc": "2.0", "id": 2.5, "result": {"wrong": "fraction"}})
send({"jsonrpc": "2.0", "id": 3, "result": {"wrong": "other id"}})
answer = recv()
send({"jsonrpc": "2.0", "id": m["id"], "result": {"ok": True}})
)PY",
                    R"({"name":"t","arguments":{}})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(common::json::write(*result), R"({"ok":true})");
  const auto lines = log();
  // Four lines are the two of the handshake, the call and one reply. The progress notification and
  // the three stray results must cause no writing. The check is an ASSERT because lines[3] is read
  // next.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            R"({"error":{"code":-32601,"message":"Method not supported"},"id":7,"jsonrpc":"2.0"})");
}

TEST_F(Run, ExchangeFailures) {
  struct Case {
    std::string name;
    std::string body;
    // Without a value the run is a discovery, which sends "tools/list" after the handshake.
    std::optional<std::string> call;
    std::string error;
    std::size_t lines_written;  // what the server received before the failure
  };
  // An "error" member wins over a "result" in the same answer, and an empty message stays empty
  // instead of becoming the general text. A refused version stops the host before "initialized",
  // hence one line. Otherwise the count is the two handshake lines plus the requests: the cursors
  // a, b, a take three pages, so 5 lines, and the page limit allows 1024 pages, so 1026.
  const std::vector<Case> cases = {
      {"string id never matches",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': '2', 'result': {}})\n",
       R"({"name":"t","arguments":{}})", std::string(mcp::kServerGone), 3},
      {"error with message",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'error': {'code': 5, 'message': 'bad "
       "input'}, 'result': {}})\n",
       R"({"name":"t","arguments":{}})", "bad input", 3},
      {"error without message",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'error': {'code': 5}})\n",
       R"({"name":"t","arguments":{}})", std::string(mcp::kRequestFailed), 3},
      {"empty message",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'error': {'message': ''}})\n",
       R"({"name":"t","arguments":{}})", "", 3},
      {"no result", "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2})\n",
       R"({"name":"t","arguments":{}})", std::string(mcp::kNoResult), 3},
      {"blank name", "init()\ntime.sleep(5)\n", R"({"name":"  ","arguments":{}})",
       std::string(mcp::kInvalidArguments), 2},
      {"arguments not an object", "init()\ntime.sleep(5)\n", R"({"name":"t"})",
       std::string(mcp::kInvalidArguments), 2},
      {"unsupported version", "init(version='2024-01-01')\ntime.sleep(5)\n", std::nullopt,
       std::string(mcp::kUnsupportedVersion), 1},
      {"no version", "m = recv()\nsend({'jsonrpc': '2.0', 'id': 1, 'result': {}})\ntime.sleep(5)\n",
       std::nullopt, std::string(mcp::kUnsupportedVersion), 1},
      {"malformed tool list",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'result': {'tools': [{'name': 'a'}, "
       "{'title': 'b'}]}})\n",
       std::nullopt, std::string(mcp::kBadToolList), 3},
      {"tools not a list",
       "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'result': {'tools': {}}})\n",
       std::nullopt, std::string(mcp::kBadToolList), 3},
      {"repeated cursor", R"PY(
init()
for cursor in ["a", "b", "a"]:
    m = recv()
    send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [], "nextCursor": cursor}})
time.sleep(5)
)PY",
       std::nullopt, std::string(mcp::kRepeatedCursor), 5},
      {"page limit", R"PY(
init()
while True:
    m = recv()
    send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [], "nextCursor": "c%d" % m["id"]}})
)PY",
       std::nullopt, std::string(mcp::kTooManyPages), 2 + 1024},
  };
  for (const auto& c : cases) {
    // The server appends to its log, so lines left by the previous case would be counted in this
    // one.
    fs::remove(dir_ / "log");
    const auto result = run(c.body, c.call);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    if (c.error == mcp::kInvalidArguments) {
      // The run refuses the call right after its "initialized" line and kills the server at
      // once, which may end before it has read that line.
      EXPECT_GE(log().size(), c.lines_written - 1) << c.name;
      // With 2 given in the table, one or two lines pass. The first is certain, because recv()
      // logs "initialize" before the server can answer it.
      EXPECT_LE(log().size(), c.lines_written) << c.name;
    } else {
      // An exact count is possible here because recv() logs a line before the script acts on it.
      // Whatever makes the run fail, an answer or the server's exit, comes after the last expected
      // line is in the log.
      EXPECT_EQ(log().size(), c.lines_written) << c.name;
    }
  }
  // The last listing page read carried id 1025.
  EXPECT_EQ(json::parse(log().back()).at("id").as_int64(), 1025);
}

TEST_F(Run, DiscoveryCollectsEveryPage) {
  // The second page ends the listing with an empty "nextCursor", which must count as no cursor.
  // The script then sleeps, so a third request would get no answer and the run would fail.
  auto result = run(R"PY(
init(serverInfo={"name": "paged", "version": "1"}, instructions="use it", config_schema={"type": "object"})
m = recv()
send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "a", "x": [1]}], "nextCursor": "p2"}})
m = recv()
send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "b"}, {"name": "c"}], "nextCursor": ""}})
time.sleep(5)
)PY");
  ASSERT_TRUE(result) << result.error();
  // The label is taken from serverInfo.name and the description from "instructions". Tools keep
  // their order across the pages and their unknown members, such as "x".
  EXPECT_EQ(
      common::json::write(*result),
      R"({"config_schema":{"type":"object"},"desc":"use it","label":"paged","tools":[{"name":"a","x":[1]},{"name":"b"},{"name":"c"}]})");
  // The log is read before the second run below, which appends its own lines to it.
  const auto lines = log();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(lines[3], R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{"cursor":"p2"}})");

  // A server that gives no name, instructions or schema yields explicit nulls, so the result has
  // the same four members either way. A missing "nextCursor" ends the listing just as an empty one
  // does.
  auto bare =
      run("init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, 'result': {'tools': "
          "[]}})\ntime.sleep(5)\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(common::json::write(*bare),
            R"({"config_schema":null,"desc":null,"label":null,"tools":[]})");
}

TEST(Decorate, MissingModulesAndStandardError) {
  // This line has 27 characters before the run of x and 628 in total. A cut at 500 therefore
  // leaves 473 of the x and drops the closing quote.
  const std::string long_line = "Error: Cannot find module '" + std::string(600, 'x') + "'";
  struct Case {
    std::string name;
    std::string stderr_text;
    std::string expected;
  };
  // A line that reports a missing module replaces the exchange error altogether, and the first
  // such line is the one quoted. Any other output is trimmed and added below the error, and output
  // that trims to nothing leaves the error as it was. In the case of 600 letters the prefix takes
  // 21 characters, so 479 letters fit into the 500.
  const std::vector<Case> cases = {
      {"python module",
       "Traceback (most recent call last):\r\nModuleNotFoundError: No module named 'mcp'\n",
       "MCP 依赖未安装或路径无效：ModuleNotFoundError: No module named "
       "'mcp'。请检查启动命令并安装对应依赖。"},
      {"first matching line", "warn\nnode: Cannot find module 'a'\nERR_MODULE_NOT_FOUND b\n",
       "MCP 依赖未安装或路径无效：node: Cannot find module 'a'。请检查启动命令并安装对应依赖。"},
      {"500 characters", long_line,
       "MCP 依赖未安装或路径无效：" + long_line.substr(0, 500) +
           "。请检查启动命令并安装对应依赖。"},
      {"characters not bytes", "ERR_MODULE_NOT_FOUND " + std::string(600, 'a') + "模块",
       "MCP 依赖未安装或路径无效：ERR_MODULE_NOT_FOUND " + std::string(479, 'a') +
           "。请检查启动命令并安装对应依赖。"},
      {"other output", "\n  boom: failed  \n", "exchange error\n本地 MCP 错误详情：boom: failed"},
      {"only white space", " \n\t\n  ", "exchange error"},
      {"nothing", "", "exchange error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp::decorate("exchange error", c.stderr_text), c.expected) << c.name;
}

TEST_F(Run, StandardErrorInFailuresOnly) {
  // The warning is written before the handshake, so it is there while the exchange goes on, yet a
  // successful result must come back without it.
  auto warned =
      run("sys.stderr.write('warn: deprecated\\n'); sys.stderr.flush()\ninit()\nm = recv()\n"
          "send({'jsonrpc': '2.0', 'id': 2, 'result': {'ok': 1}})\n",
          R"({"name":"t","arguments":{}})");
  ASSERT_TRUE(warned) << warned.error();
  EXPECT_EQ(common::json::write(*warned), R"({"ok":1})");

  // Each server reads the first request before it exits, so that the request is written
  // whole and what is tested is the end of the output.
  auto early = run("sys.stdin.readline()\nsys.stderr.write('fatal: no config\\n'); sys.exit(3)\n");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), std::string(mcp::kServerGone) + "\n本地 MCP 错误详情：fatal: no config");

  auto missing = run(
      "sys.stdin.readline()\nsys.stderr.write('Traceback\\nModuleNotFoundError: No module named mcp\\n'); sys.exit(1)\n");
  ASSERT_FALSE(missing);
  // The missing-module text takes the place of kServerGone, and the "Traceback" line above the
  // match is left out.
  EXPECT_EQ(missing.error(),
            "MCP 依赖未安装或路径无效：ModuleNotFoundError: No module named "
            "mcp。请检查启动命令并安装对应依赖。");

  // 20,000 bytes: the tail keeps the last 8192, where the missing-module line no longer is.
  auto flooded = run(R"PY(
sys.stdin.readline()
sys.stderr.write("ModuleNotFoundError: early\n" + "e" * (20000 - 27))
sys.stderr.flush()
sys.exit(1)
)PY");
  ASSERT_FALSE(flooded);
  // The first line is 27 bytes with its line feed, and 19973 letters follow. The search for a
  // missing module sees just the kept tail, so the ordinary detail form is expected, filled with
  // 8192 letters.
  EXPECT_EQ(flooded.error(),
            std::string(mcp::kServerGone) + "\n本地 MCP 错误详情：" + std::string(8192, 'e'));

  auto blank = run("sys.stdin.readline()\nsys.stderr.write('   \\n\\n  '); sys.exit(1)\n");
  ASSERT_FALSE(blank);
  // White space alone adds neither a heading nor a line feed, so the bare text must match.
  EXPECT_EQ(blank.error(), mcp::kServerGone);
}

// Both servers print 17 MiB, which lies between the two limits. The first sends no line feed and
// would stay alive afterwards, so the failure comes from the limit and not from an exit. The
// second ends the long line, which puts the handshake answer on a line of its own.
TEST_F(Run, OutputLimits) {
  // A line beyond the 16 MiB of a listing looks like the end of the output.
  auto listing = run("raw('x' * (17 << 20))\ninit()\ntime.sleep(30)\n");
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), mcp::kServerGone);
  // A call may read up to 128 MiB: the same line is skipped and the answer found.
  auto call =
      run("raw('x' * (17 << 20) + '\\n')\ninit()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': 2, "
          "'result': {}})\n",
          R"({"name":"t","arguments":{}})");
  EXPECT_TRUE(call) << call.error();
}

// A server that never answers: the time-out text, and nothing of its tree is left.
TEST_F(Run, TimeOutKillsTheTree) {
  const auto pid_file = dir_ / "pids";
  // The server forks a child, and both write their pid through the same append-mode file. Neither
  // reads its input nor answers, and both sleep for 300 seconds, so their early end can be put
  // down to the kill.
  std::string body = R"PY(
pids = open(")PY" + pid_file.string() +
                     R"PY(", "a", buffering=1)
child = os.fork()
if child == 0:
    pids.write(f"{os.getpid()}\n"); time.sleep(300); os._exit(0)
pids.write(f"{os.getpid()}\n")
sys.stderr.write("still starting\n"); sys.stderr.flush()
time.sleep(300)
)PY";
  // The limit has to leave Python enough time to start, fork and write its line to standard error,
  // since both pids and that line are checked below.
  auto result =
      run(body, std::nullopt, mcp::RunLimits{.discovery = std::chrono::milliseconds(1500)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string(mcp::kTimedOut) + "\n本地 MCP 错误详情：still starting");
  const auto pids = mcp_test::wait_for_pids(pid_file, 2);
  ASSERT_EQ(pids.size(), 2u);
  for (const pid_t pid : pids) EXPECT_TRUE(test_support::ended_within(pid)) << pid;
}

// A daemon that escaped with standard error open cannot hold the run: it is killed with the
// tree, and the wait for the reader is bounded in any case.
TEST_F(Run, EscapedHolderOfStandardErrorIsKilled) {
  const auto pid_file = dir_ / "pids";
  // The double fork with setsid() gives the daemon a session of its own and a parent that has
  // exited. Its input and output go to /dev/null, so it holds just standard error: the host sees
  // the output end when the server exits, after 0.3 seconds in which the daemon has time to write.
  std::string body = R"PY(
pids = open(")PY" + pid_file.string() +
                     R"PY(", "a", buffering=1)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        devnull = os.open("/dev/null", os.O_RDWR)
        os.dup2(devnull, 0); os.dup2(devnull, 1)
        pids.write(f"{os.getpid()}\n")
        while True:
            sys.stderr.write("daemon\n"); sys.stderr.flush(); time.sleep(0.05)
    os._exit(0)
time.sleep(0.3)
sys.exit(1)
)PY";
  auto result = run(body);
  ASSERT_FALSE(result);
  // rfind with position 0 tests for a prefix. How many "daemon" lines reach the tail depends on
  // timing, so the full text cannot be compared.
  EXPECT_EQ(result.error().rfind(std::string(mcp::kServerGone) + "\n本地 MCP 错误详情：daemon", 0),
            0u)
      << result.error();
  // The daemon alone writes its pid, so one entry is expected.
  const auto pids = mcp_test::wait_for_pids(pid_file, 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test_support::ended_within(pids[0]));
}

}  // namespace
