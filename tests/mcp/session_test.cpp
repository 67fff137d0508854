// Persistent sessions against scripted servers: ids, the standard-error tail in errors, late
// answers, a server that stopped reading, a refused version.
#include "mcp/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "../support/temp_dir.hpp"
#include "common/json.hpp"
#include "mcp/exchange.hpp"
#include "support.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;

using Outcome = common::Result<json::value>;

// An ASSERT inside `use` leaves just that lambda, and one inside with_session leaves just
// with_session. The test body goes on after either, so checks placed there must cope with a
// session that failed early.
class Session : public testing::Test {
 protected:
  // Connects to the scripted server and runs `use` on the session; the session is dropped
  // when `use` returns.
  template <class F>
  void with_session(std::string_view body, F use) {
    auto config = mcp_test::python_server(dir_.path(), body);
    // connect() includes the handshake, so a script has to answer "initialize" before `use` can
    // run. Requests made in `use` therefore start at id 2.
    auto session = mcp_test::await(mcp::StdioSession::connect(app_, std::move(config)));
    ASSERT_TRUE(session) << session.error();
    use(*session);
  }
  static Outcome request(mcp::StdioSession& session, std::string method,
                         json::value params = json::object()) {
    // The wait ends before this function returns, so `method` outlives the coroutine that was
    // given it.
    return mcp_test::await(session.request(method, std::move(params)));
  }

  test_support::TempDir dir_;
  mcp::Dependencies app_ = mcp_test::FakeEnvironment{}.application();
};

TEST_F(Session, IdsCountUpFromTwo) {
  // The script sends back the id and method it received, so each result shows what the host put on
  // the wire.
  with_session(R"PY(
init()
while True:
    m = recv()
    send({"jsonrpc": "2.0", "id": m["id"], "result": {"method": m["method"], "id": m["id"]}})
)PY",
               [&](mcp::StdioSession& session) {
                 auto first = request(session, "tools/list");
                 ASSERT_TRUE(first) << first.error();
                 EXPECT_EQ(common::json::write(*first), R"({"id":2,"method":"tools/list"})");
                 auto second =
                     request(session, "tools/call", json::parse(R"({"name":"x","arguments":{}})"));
                 ASSERT_TRUE(second);
                 EXPECT_EQ(common::json::write(*second), R"({"id":3,"method":"tools/call"})");
                 // last_id() gives the id last used, not the next one to be used.
                 EXPECT_EQ(session.last_id(), 3u);
               });
  // The session is gone by now, but the log is complete: recv() logs each request before the
  // script answers it. The four lines are the two of the handshake and the two requests.
  const auto lines = mcp_test::log_lines(dir_.path());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(
      lines[3],
      R"({"id":3,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{},"name":"x"}})");
}

TEST_F(Session, ErrorsCarryTheStandardErrorTail) {
  // The pause before the exit gives the host time to read "dying now" before the output ends.
  // Without it the second error could lack that line.
  with_session(R"PY(
sys.stderr.write("warn: a\n"); sys.stderr.flush()
init()
m = recv()
send({"jsonrpc": "2.0", "id": m["id"], "error": {"message": "bad input"}})
m = recv()
sys.stderr.write("dying now\n"); sys.stderr.flush()
time.sleep(0.2)
sys.exit(1)
)PY",
               [&](mcp::StdioSession& session) {
                 auto bad = request(session, "tools/call");
                 ASSERT_FALSE(bad);
                 // Unlike a one-shot run, a session adds the tail after a plain line feed, without
                 // a heading. An error answer does not end the session, as the next request shows.
                 EXPECT_EQ(bad.error(), "bad input\nwarn: a");
                 auto gone = request(session, "tools/call");
                 ASSERT_FALSE(gone);
                 // The tail covers the whole session and is not emptied by being reported, so
                 // "warn: a" appears a second time.
                 EXPECT_EQ(gone.error(), std::string(mcp::kServerGone) + "\nwarn: a\ndying now");
               });
}

TEST_F(Session, ErrorWithoutStandardErrorIsExact) {
  with_session(
      "init()\nm = recv()\nsend({'jsonrpc': '2.0', 'id': m['id'], 'error': {'message': 'bad "
      "input'}})\n"
      "time.sleep(5)\n",
      [&](mcp::StdioSession& session) {
        auto bad = request(session, "x");
        ASSERT_FALSE(bad);
        // With nothing on standard error, not even a trailing line feed may be added.
        EXPECT_EQ(bad.error(), "bad input");
      });
}

TEST_F(Session, LateAnswerIsSkippedByTheNextRequest) {
  // The script reads both requests before it answers either, so the first cannot finish until the
  // second is sent. The second, with id 3, then finds the answer to id 2 ahead of its own.
  with_session(R"PY(
init()
late = recv()
nxt = recv()
send({"jsonrpc": "2.0", "id": late["id"], "result": {"late": True}})
send({"jsonrpc": "2.0", "id": nxt["id"], "result": {"own": True}})
time.sleep(5)
)PY",
               [&](mcp::StdioSession& session) {
                 using namespace asio::experimental::awaitable_operators;
                 // The caller gives up on its request after a short while.
                 auto give_up = [&session]() -> asio::awaitable<bool> {
                   asio::steady_timer timer(co_await asio::this_coro::executor,
                                            std::chrono::milliseconds(300));
                   // The operator || cancels whichever side loses, so the request is abandoned
                   // while it waits for its answer. A request that returned first, even with an
                   // error, would give index 0 and fail the test.
                   auto raced = co_await (session.request("slow", json::object()) ||
                                          timer.async_wait(asio::use_awaitable));
                   co_return raced.index() == 1;
                 };
                 EXPECT_TRUE(mcp_test::await(give_up()));
                 auto own = request(session, "next");
                 ASSERT_TRUE(own) << own.error();
                 EXPECT_EQ(common::json::write(*own), R"({"own":true})");
               });
}

TEST_F(Session, ClosedInputFailsTheWriteWithoutTail) {
  const auto ready = dir_ / "ready";
  // The script closes its input after the handshake and only then creates the ready file. The
  // number in that file is a mere signal, in a form that wait_for_pids can read.
  with_session(
      "sys.stderr.write('noise\\n'); sys.stderr.flush()\ninit()\nos.close(0)\n"
      "open('" +
          ready.string() + "', 'w').write('1\\n')\ntime.sleep(5)\n",
      [&](mcp::StdioSession& session) {
        // Without this wait the request could still fit into the open pipe, and the write would
        // succeed.
        ASSERT_EQ(mcp_test::wait_for_pids(ready, 1).size(), 1u);
        auto failed = request(session, "x");
        ASSERT_FALSE(failed);
        // "noise" is on standard error by now, but a failed write reports the bare system error.
        EXPECT_EQ(failed.error(), common::os_error(EPIPE));
      });
}

TEST_F(Session, RefusedVersionLeavesNoServer) {
  const auto pid_file = dir_ / "pids";
  // The pid is written before the handshake, so it is on file by the time connect() fails. The
  // script would sleep for 30 seconds after its answer, so an earlier end is the work of the host.
  auto config =
      mcp_test::python_server(dir_.path(), "open('" + pid_file.string() +
                                               "', 'w').write(f'{os.getpid()}\\n')\n"
                                               "m = recv()\nsend({'jsonrpc': '2.0', 'id': 1, "
                                               "'result': {'protocolVersion': '1999-01-01'}})\n"
                                               "time.sleep(30)\n");
  auto session = mcp_test::await(mcp::StdioSession::connect(app_, std::move(config)));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), mcp::kUnsupportedVersion);
  const auto pids = mcp_test::wait_for_pids(pid_file, 1);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(test_support::ended_within(pids[0]));
}

TEST_F(Session, LaunchErrorsUnchanged) {
  // A command made up of spaces counts as empty, and its error comes back with nothing added.
  auto session =
      mcp_test::await(mcp::StdioSession::connect(app_, mcp::LocalConfig{.command = "   "}));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), mcp::kEmptyCommand);
}

}  // namespace
