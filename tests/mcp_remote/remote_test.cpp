// The remote client: its reader, headers, answer parsing and body decoding as tables, and
// whole calls against scripted servers on 127.0.0.1.
#include "mcp_remote/remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <thread>

#include "../support/http_server.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "mcp/exchange.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using test_support::HttpServer;
using namespace std::chrono_literals;

// Runs one call to its end on the global runtime while the test thread blocks on the future. The
// call is unwrapped with value(), so text that read_tool_call rejects throws here; a call that
// reads but is unacceptable, such as one with a blank name, goes on to run and comes back as its
// error.
common::Result<json::value> call_remote(mcp_remote::RemoteConfig config, std::string call_json,
                                        mcp_remote::RunLimits limits = mcp_remote::RunLimits()) {
  auto call = mcp::read_tool_call(json::parse(call_json)).value();
  return asio::co_spawn(common::runtime::global().executor(),
                        mcp_remote::run(std::move(config), std::move(call), limits),
                        asio::use_future)
      .get();
}

constexpr const char* kEcho = R"({"name":"echo","arguments":{"message":"hi"}})";

TEST(RemoteConfigReader, Forms) {
  struct Case {
    const char* json;
    const char* error;
  };
  // The config reads from an object or from an array of exactly four elements. In the object,
  // explicit nulls count as absent and unknown keys such as "other" are passed over; only the url
  // is required.
  const Case cases[] = {
      {R"({"url":"http://x","auth_type":null,"auth_key":null,"custom_headers":null,"other":1})",
       ""},
      {R"({"url":"http://x","auth_type":"headers","custom_headers":{"A":"1"}})", ""},
      {R"(["http://x",null,null,null])", ""},
      {R"(["http://x","auth","k",{"A":"b"}])", ""},
      {R"({})", "missing field `url`"},
      {R"({"url":"http://x","custom_headers":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"url":"http://x","custom_headers":["A"]})", "invalid type: sequence, expected a map"},
      {R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {R"(["http://x"])", "invalid length 1, expected struct RemoteConfig with 4 elements"},
      {R"(["http://x",null,null,null,null])", "invalid length 5, expected fewer elements in array"},
      {R"("http://x")", R"(invalid type: string "http://x", expected struct RemoteConfig)"},
  };
  for (const auto& c : cases) {
    const auto read = mcp_remote::read_remote_config(json::parse(c.json));
    // An empty error text marks a case that has to read successfully. The error is streamed only
    // when the expectation fails, so it is not touched on a good result.
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

// Writes one line per header in stored order, so the table below checks the order and the
// lower-cased names as well as the values.
std::string show(const sys::http::Headers& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + ": " + value + "\n";
  return out;
}

TEST(RemoteHeaders, Table) {
  using Map = std::vector<std::pair<std::string, std::string>>;
  // The two headers present in each successful case. A custom Accept replaces the first one's
  // value in place and does not add a second line.
  const std::string base =
      "accept: application/json, text/event-stream\ncontent-type: application/json\n";
  struct Case {
    std::string name;
    mcp_remote::RemoteConfig config;
    std::optional<std::string> session;
    std::string expected;  // the headers, or the error
  };
  // The key is trimmed before use: "  k1  " becomes "Bearer k1". A key that already starts with
  // the word bearer and a space, in whichever case, is sent as it is, while "bearerabc" has no
  // space and gets the prefix. The auth types are compared exactly, so "Auth" adds nothing. Names
  // that would change framing or the host are refused whatever their case, and a session id
  // replaces a custom header of the same name.
  const std::vector<Case> cases = {
      {"none", {.url = "u"}, std::nullopt, base},
      {"auth",
       {.url = "u", .auth_type = "auth", .auth_key = "  k1  "},
       std::nullopt,
       base + "authorization: Bearer k1\n"},
      {"auth keeps its bearer",
       {.url = "u", .auth_type = "auth", .auth_key = "BEARER abc"},
       std::nullopt,
       base + "authorization: BEARER abc\n"},
      {"bearer without space",
       {.url = "u", .auth_type = "auth", .auth_key = "bearerabc"},
       std::nullopt,
       base + "authorization: Bearer bearerabc\n"},
      {"blank key",
       {.url = "u", .auth_type = "auth", .auth_key = "   "},
       std::nullopt,
       "缺少远程 MCP 访问凭证"},
      {"no key", {.url = "u", .auth_type = "auth"}, std::nullopt, "缺少远程 MCP 访问凭证"},
      {"control in key",
       {.url = "u",
        .auth_type = "auth",
        .auth_key = "a\x01"
                    "b"},
       std::nullopt,
       "访问凭证格式无效"},
      {"high bytes allowed",
       {.url = "u", .auth_type = "auth", .auth_key = "密钥"},
       std::nullopt,
       base + "authorization: Bearer 密钥\n"},
      {"auth differs in case",
       {.url = "u", .auth_type = "Auth", .auth_key = "k"},
       std::nullopt,
       base},
      {"custom headers replace",
       {.url = "u",
        .auth_type = "headers",
        .custom_headers = Map{{"X-Key", "v"}, {"Accept", "text/plain"}}},
       std::nullopt,
       "accept: text/plain\ncontent-type: application/json\nx-key: v\n"},
      {"custom ignored without headers type",
       {.url = "u", .auth_type = "auth2", .custom_headers = Map{{"X", "v"}}},
       std::nullopt,
       base},
      {"space in name",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"X Key", "v"}}},
       std::nullopt,
       "请求头名称无效: X Key"},
      {"framing header",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"Content-Length", "5"}}},
       std::nullopt,
       "请求头名称无效: Content-Length"},
      {"host header",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"HOST", "evil"}}},
       std::nullopt,
       "请求头名称无效: HOST"},
      {"transfer-encoding",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"transfer-encoding", "x"}}},
       std::nullopt,
       "请求头名称无效: transfer-encoding"},
      {"newline in value",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"X", "a\r\nInjected: 1"}}},
       std::nullopt,
       "请求头内容无效"},
      {"session replaces custom",
       {.url = "u", .auth_type = "headers", .custom_headers = Map{{"Mcp-Session-Id", "mine"}}},
       std::string("s-1"),
       base + "mcp-session-id: s-1\nmcp-protocol-version: 2025-06-18\n"},
      {"bad session", {.url = "u"}, std::string("a\nb"), "MCP 会话编号无效"},
  };
  for (const auto& c : cases) {
    // One string stands for both outcomes, so a case that expects headers but gets an error shows
    // the error text in the failure.
    const auto built = mcp_remote::headers(c.config, c.session);
    EXPECT_EQ(built ? show(*built) : built.error(), c.expected) << c.name;
  }
}

TEST(RemoteParse, BodiesAndEventStreams) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;  // the result written, or "error: <text>"
  };
  // The reader looks for the answer whose id is the number 2. The string "2" does not match, and a
  // message with a method is a request and is passed over even when its id is 2. An error member
  // makes the answer a failure even when it is null and a result stands beside it. In a stream
  // each data line is parsed alone, so JSON spread over two lines is not found.
  const std::vector<Case> cases = {
      {"json", R"(  {"jsonrpc":"2.0","id":2,"result":{"a":1}}  )", R"({"a":1})"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"result":{}},{"jsonrpc":"2.0","id":2,"result":[5]}])",
       "[5]"},
      {"stream",
       "event: message\r\nid: 1\r\ndata: "
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\r\n\r\n"
       ": comment\ndata:{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":\"ok\"}\n\n",
       R"("ok")"},
      {"request with the id passed over",
       "data: {\"id\":2,\"method\":\"ping\"}\ndata: {\"id\":2,\"result\":null}\n", "null"},
      {"string id", R"({"jsonrpc":"2.0","id":"2","result":{}})", "error: MCP 响应缺少结果"},
      {"no match", "data: not json\ndata: {\"id\":3,\"result\":1}\n", "error: MCP 响应缺少结果"},
      {"error and result", R"({"id":2,"result":{},"error":null})", "error: MCP 请求失败"},
      {"error message", R"({"id":2,"error":{"code":-1,"message":"denied"}})", "error: denied"},
      {"missing result", R"({"id":2})", "error: MCP 响应缺少 result"},
      {"continuation lines not joined", "data: {\"id\":2,\ndata: \"result\":1}\n",
       "error: MCP 响应缺少结果"},
      {"empty", "", "error: MCP 响应缺少结果"},
  };
  for (const auto& c : cases) {
    // 2 is the id that run gives to its tools/call request; initialize uses 1.
    const auto parsed = mcp_remote::parse(c.body, 2);
    EXPECT_EQ(parsed ? common::json::write(*parsed) : "error: " + parsed.error(), c.expected)
        << c.name;
  }
}

TEST(RemoteBody, Charsets) {
  struct Case {
    std::string bytes, content_type, text;
  };
  // A byte order mark outranks the declared charset: FE FF is read as big-endian UTF-16 although
  // the header says utf-8. Without a mark the label decides, so E9 under ISO-8859-1 gives é and 80
  // under windows-1252 gives €. With no label, the invalid byte FF becomes U+FFFD, written EF BF
  // BD. Strings holding zero bytes pass their length explicitly, since a plain literal would end
  // at the first zero. The literal after \xFF is split because a following b would be read as part
  // of the escape.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", "application/json", "café"},
      {"caf\xE9", "application/json; charset=ISO-8859-1", "café"},
      {"\x80", "text/plain; charset=\"windows-1252\"", "€"},
      {"a\xFF"
       "b",
       "",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {std::string("o\0k\0", 4), "application/json; charset=utf-16le", "ok"},
      {std::string("\xFE\xFF\0o\0k", 6), "application/json; charset=utf-8", "ok"},
      {"x", "application/json; charset=unknown-thing", "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mcp_remote::decode_body(c.bytes, c.content_type), c.text) << c.content_type;
}

// Gives one name for each kind of request: the JSON-RPC method when there is a body, or the HTTP
// method when there is none, as with DELETE. A body that is not JSON throws.
std::string method_of(const HttpServer::Request& r) {
  if (r.body.empty()) return r.method;
  return std::string(json::parse(r.body).at("method").as_string());
}

// A server in the shape of the streamable HTTP transport: JSON for initialize with a
// session id, 202 for the notification, an event stream for the call.
TEST(RemoteCall, SessionNotificationEventStreamAndDelete) {
  HttpServer server([](const HttpServer::Request& r, HttpServer::Reply& reply) {
    // Has to be checked first: a DELETE has no body, so method_of would return "DELETE" and the
    // last branch would answer it with the event stream.
    if (r.method == "DELETE") return void(reply.answer(200, ""));
    const auto method = method_of(r);
    if (method == "initialize") {
      // The answer names an older protocol version than the client offered, and the call is
      // expected to go on. The session id is issued here, in the headers of the first answer.
      reply.answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})",
                   "Content-Type: application/json\r\nMcp-Session-Id: sess-42\r\n");
    } else if (method == "notifications/initialized") {
      reply.answer(202, "");
    } else {
      // The progress notification arrives before the result and has no id, so the client must read
      // past the first event to find the answer to request 2.
      reply.answer(200,
                   "event: message\ndata: "
                   "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
                   "event: message\ndata: "
                   "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\","
                   "\"text\":\"hi\"}]}}\n\n",
                   "Content-Type: text/event-stream\r\n");
    }
  });
  auto result =
      call_remote({.url = server.url("/mcp"), .auth_type = "auth", .auth_key = "k"}, kEcho);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(common::json::write(*result), R"({"content":[{"text":"hi","type":"text"}]})");

  const auto requests = server.requests();
  // Stops the test on a different count, because the checks below index the list up to 3.
  ASSERT_EQ(requests.size(), 4u);
  // Bodies are compared as whole text, so a change in member order or an added member fails here
  // too.
  EXPECT_EQ(
      requests[0].body,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"quorvaneai","version":"3.7.3"},"protocolVersion":"2025-06-18"}})");
  // No session exists yet when initialize is sent; its answer is what creates one.
  EXPECT_FALSE(requests[0].header("mcp-session-id"));
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(
      requests[2].body,
      R"({"id":2,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi"},"name":"echo"}})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/mcp");
    EXPECT_EQ(r.header("authorization"), "Bearer k");
    EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
  }
  // Starts at 1 because only the requests after initialize can carry the session. The DELETE is
  // included, since the server needs the id to know which session ends.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].header("mcp-session-id"), "sess-42") << i;
    EXPECT_EQ(requests[i].header("mcp-protocol-version"), "2025-06-18") << i;
  }
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_TRUE(requests[3].body.empty());
}

// Each case pairs the final outcome with the sequence of requests, which shows where a failure
// stops the exchange and whether the session is deleted.
TEST(RemoteCall, OutcomesAgainstScriptedServers) {
  struct Case {
    std::string name;
    std::function<void(const HttpServer::Request&, HttpServer::Reply&)> handler;
    std::string expected;           // result written, or "error: ..."
    // Recorded through method_of, so JSON-RPC methods and a bodiless DELETE stand in one list in
    // order of arrival.
    std::vector<std::string> seen;  // the methods the server received
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})";
  // Longer than the part of an error body that is quoted: of these 1000 characters the expected
  // message keeps 300.
  const std::string long_body(1000, 'z');
  const std::vector<Case> cases = {
      {"no session id, no DELETE",
       [&](const auto& r, auto& reply) {
         // This answer has no session header, so the client has nothing to end and the list of
         // seen methods stops at tools/call.
         if (method_of(r) == "initialize") return void(reply.answer(200, init));
         if (method_of(r) == "tools/call") {
           return void(reply.answer(
               200,
               R"([{"jsonrpc":"2.0","id":9,"result":1},{"jsonrpc":"2.0","id":2,"result":{"b":2}}])"));
         }
         reply.answer(202, "");
       },
       R"({"b":2})",
       {"initialize", "notifications/initialized", "tools/call"}},
      {"unsupported version",
       [&](const auto&, auto& reply) {
         // The server issues a session id together with the unknown version. The call ends right
         // there: neither the notification nor a DELETE follows.
         reply.answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2030-01-01"}})",
                      "Mcp-Session-Id: s\r\n");
       },
       "error: MCP 协议版本不受支持",
       {"initialize"}},
      {"status 500",
       [&](const auto&, auto& reply) { reply.answer(500, long_body); },
       "error: 远程 MCP 返回 HTTP 500: " + std::string(300, 'z'),
       {"initialize"}},
      {"redirect not followed",
       [&](const auto&, auto& reply) { reply.answer(302, "moved", "Location: /elsewhere\r\n"); },
       "error: 远程 MCP 返回 HTTP 302: moved",
       {"initialize"}},
      {"failed notification ends the call",
       [&](const auto& r, auto& reply) {
         if (method_of(r) == "initialize")
           return void(reply.answer(200, init, "Mcp-Session-Id: s\r\n"));
         // Reached only by the notification. Its failure ends the call before tools/call, and no
         // DELETE is sent although a session was issued.
         reply.answer(400, "no");
       },
       "error: 远程 MCP 返回 HTTP 400: no",
       {"initialize", "notifications/initialized"}},
      {"failed call still deletes",
       [&](const auto& r, auto& reply) {
         // Refusing the DELETE with 405 must not replace the outcome: the expected error is still
         // "nope" from the tool call.
         if (r.method == "DELETE") return void(reply.answer(405, ""));
         if (method_of(r) == "initialize")
           return void(reply.answer(200, init, "Mcp-Session-Id: s\r\n"));
         if (method_of(r) == "tools/call")
           return void(reply.answer(200, R"({"id":2,"error":{"message":"nope"}})"));
         reply.answer(202, "");
       },
       "error: nope",
       {"initialize", "notifications/initialized", "tools/call", "DELETE"}},
      {"session id with a control byte is no session id",
       [&](const auto& r, auto& reply) {
         // The control byte makes the id unusable as a header value. The client goes on as if none
         // had been issued, so the call succeeds and no DELETE follows. The literal is split so
         // that b is not read as part of the \x01 escape.
         if (method_of(r) == "initialize")
           return void(reply.answer(200, init,
                                    "Mcp-Session-Id: a\x01"
                                    "b\r\n"));
         if (method_of(r) == "tools/call") return void(reply.answer(200, R"({"id":2,"result":3})"));
         reply.answer(202, "");
       },
       "3",
       {"initialize", "notifications/initialized", "tools/call"}},
      {"announced body over the cap",
       [&](const auto&, auto& reply) {
         // Only the headers are sent. The client has to refuse on the announced length, one byte
         // over the limit, without waiting for a body that does not come.
         reply.send("HTTP/1.1 200 OK\r\nContent-Length: " +
                    std::to_string(mcp_remote::kBodyLimit + 1) + "\r\n\r\n");
       },
       "error: 读取远程 MCP 响应失败: HTTP 响应超出大小限制",
       {"initialize"}},
      {"streamed body over the cap",
       [&](const auto&, auto& reply) {
         // With no Content-Length the body runs until the connection closes, so the excess shows
         // only while reading.
         if (!reply.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
         const std::string piece(1 << 20, ' ');
         // Sends pieces of 1 MiB until the total has passed the limit, or stops sooner when a send
         // fails because the client has hung up.
         for (std::uint64_t sent = 0; sent <= mcp_remote::kBodyLimit && reply.send(piece);
              sent += piece.size()) {
         }
       },
       "error: 读取远程 MCP 响应失败: HTTP 响应超出大小限制",
       {"initialize"}},
  };
  for (const auto& c : cases) {
    // A new server for each case keeps its list of requests free of those from earlier cases.
    HttpServer server(c.handler);
    const auto result = call_remote({.url = server.url("/rpc")}, kEcho);
    EXPECT_EQ(result ? common::json::write(*result) : "error: " + result.error(), c.expected)
        << c.name;
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(method_of(r));
    EXPECT_EQ(seen, c.seen) << c.name;
  }
}

TEST(RemoteCall, RefusedBeforeAnyRequest) {
  // Would answer 500 to whatever arrived, so a request that slipped through would change the error
  // text as well as the request list.
  HttpServer server([](const auto&, auto& reply) { reply.answer(500, ""); });
  using Map = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    mcp_remote::RemoteConfig config;
    std::string call;
    std::string error;
  };
  // The first three cases fail on the address: no URL at all, a scheme other than HTTP or HTTPS,
  // and a URL without a host. The others use a working address, so the refusal can come only from
  // the blank tool name, the arguments that are not an object, the blank key or the bad header
  // name.
  const std::vector<Case> cases = {
      {{.url = "not a url"}, kEcho, "远程 MCP 地址无效"},
      {{.url = "ftp://127.0.0.1/x"}, kEcho, "远程 MCP 地址必须使用 HTTP 或 HTTPS"},
      {{.url = "http://"}, kEcho, "远程 MCP 地址无效"},
      {{.url = server.url("/")}, R"({"name":"  ","arguments":{}})", "Invalid MCP tool arguments"},
      {{.url = server.url("/")}, R"({"name":"t","arguments":[]})", "Invalid MCP tool arguments"},
      {{.url = server.url("/"), .auth_type = "auth", .auth_key = "  "},
       kEcho,
       "缺少远程 MCP 访问凭证"},
      {{.url = server.url("/"), .auth_type = "headers", .custom_headers = Map{{"Bad Name", "v"}}},
       kEcho,
       "请求头名称无效: Bad Name"},
  };
  for (const auto& c : cases) {
    const auto result = call_remote(c.config, c.call);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(result) << c.config.url;
    EXPECT_EQ(result.error(), c.error) << c.config.url;
  }
  EXPECT_TRUE(server.requests().empty());

  // A scheme in capitals is accepted (and reaches the server).
  const auto upper =
      call_remote({.url = "HTTP://127.0.0.1:" + std::to_string(server.port()) + "/"}, kEcho);
  ASSERT_FALSE(upper);
  // rfind with position 0 tests for a prefix only. The 500 shows that the request was really sent
  // and the scheme was not refused.
  EXPECT_EQ(upper.error().rfind("远程 MCP 返回 HTTP 500", 0), 0u) << upper.error();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RemoteCall, ConnectionFailure) {
  // A port nothing listens on: bind one, then close it.
  std::string url;
  {
    // Destroyed at the end of the block, which frees the port while url still names it.
    HttpServer closed([](const auto&, auto&) {});
    url = closed.url("/x");
  }
  const auto result = call_remote({.url = url}, kEcho);
  ASSERT_FALSE(result);
  // Only the fixed beginning is compared, because the rest describes the connection error.
  EXPECT_EQ(result.error().rfind("远程 MCP 请求失败: ", 0), 0u) << result.error();
}

// The time limit and an abandoned call both stop the request in flight and send no DELETE.
TEST(RemoteCall, AbandonedCallsSendNothingMore) {
  // Declared before the server, along with the counter, so that both outlive the handler that
  // refers to them.
  std::atomic<bool> release{false};
  std::atomic<int> held_closed{0};
  HttpServer server([&](const HttpServer::Request& r, HttpServer::Reply& reply) {
    if (r.method == "DELETE") return void(reply.answer(200, ""));
    const auto method = method_of(r);
    if (method == "initialize") {
      return void(
          reply.answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18"}})",
                       "Mcp-Session-Id: s\r\n"));
    }
    if (method != "tools/call") return void(reply.answer(202, ""));
    // Keeps tools/call unanswered past both 1500 ms limits below, so the client gives up while its
    // request is still in flight.
    reply.hold(release, 20s);
    // The client has gone: the answer cannot be delivered (the first send may still fit in
    // the socket buffer; the peer's reset fails a later one).
    bool sent = reply.answer(200, R"({"id":2,"result":1})");
    // Gives the peer's reset time to arrive after the first send, so that the next one can fail.
    std::this_thread::sleep_for(100ms);
    sent = sent && reply.send(std::string(1 << 20, ' '));
    // Counts a call whose answer could not be delivered, which is how the test knows that the
    // client closed its connection.
    if (!sent) ++held_closed;
  });

  mcp_remote::RunLimits limits;
  // The limit covers the whole run. The first two requests are answered at once, so the time runs
  // out during the held tool call.
  limits.total = 1500ms;
  const auto timed_out = call_remote({.url = server.url("/")}, kEcho, limits);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "远程 MCP 调用超时");

  // Abandoned by its caller: the run is cancelled while the call is held.
  const std::string url = server.url("/");
  // The lambda has to stay alive until the coroutine ends, because the captured url lives in the
  // lambda object and not in the coroutine frame. Keeping it in a named variable and blocking on
  // the future below ensures that.
  auto abandon_at = [url]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    auto call = mcp::read_tool_call(json::parse(kEcho)).value();
    mcp_remote::RemoteConfig config{.url = url};
    // The operator waits for whichever side finishes first and cancels the other. Index 1 means
    // the timer won, so run was cancelled and did not finish by itself.
    auto raced = co_await (mcp_remote::run(std::move(config), std::move(call)) ||
                           timer.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(
      asio::co_spawn(common::runtime::global().executor(), abandon_at(), asio::use_future).get());

  std::this_thread::sleep_for(1500ms);  // the client notices its cancellation within a second
  // Lets the held handlers go on and try to answer clients that have already left.
  release = true;
  // Polls for up to 5 seconds, 100 rounds of 50 ms, until both the timed-out and the cancelled
  // call have been counted.
  for (int i = 0; i < 100 && held_closed.load() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(held_closed.load(), 2);
  // Both runs had been given session "s" and could have sent a DELETE, so a count of 0 shows that
  // giving up suppresses it.
  int deletes = 0;
  for (const auto& r : server.requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 0);
}

}  // namespace
