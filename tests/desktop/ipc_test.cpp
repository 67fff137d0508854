/*
 * Exercises the transport's parts without a web view. Requests are built by hand and passed to a
 * router, whose answer is captured through the resolver, while scripts meant for the page end up
 * in a recording sink and are compared as exact strings. Channels and the event hub write to that
 * same kind of sink, so the tests pin the wire format the page shim has to understand. Invocation
 * bodies and command decoding are checked directly, with no router involved.
 */
#include "desktop/ipc.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "context/context.hpp"
#include "desktop/app_scheme.hpp"

namespace {

// Keeps each script in the order it was evaluated, so tests can check content, sequence and count,
// including that nothing more was sent after a close or an unlisten.
class RecordingSink : public desktop::ipc::ScriptSink {
 public:
  void evaluate(std::string script) override { scripts.push_back(std::move(script)); }
  std::vector<std::string> scripts;
};

// The context is static, so it is built on the first call and shared by the later ones.
std::shared_ptr<const context::Authority> authority() {
  static const auto ctx = context::build(&desktop::placeholder_asset);
  return ctx.authority;
}

// The defaults describe a caller the access check accepts: the app's own origin in the window
// `main`. A test overrides just the part it wants refused. The one window name serves as both
// window and webview label.
desktop::ipc::Request request(std::string command, std::string body = "{}",
                              std::string origin = "qvxapp://localhost", std::string window = "main") {
  desktop::ipc::Request r;
  r.command = std::move(command);
  r.origin = std::move(origin);
  r.window_label = window;
  r.webview_label = window;
  r.content_type = "application/json";
  r.body = std::move(body);
  return r;
}

// Works for calls answered before handle() returns: the resolver writes to a local by reference,
// so it must not be kept and called later. If no answer came, the result keeps status 0 and the
// body "unanswered", which no expectation matches.
desktop::ipc::Response route(const desktop::ipc::Router& router, desktop::ipc::Request r,
                             std::shared_ptr<desktop::ipc::ScriptSink> sink = nullptr) {
  desktop::ipc::Response out{.status = 0, .content_type = "", .body = "unanswered"};
  router.handle(std::move(r), std::move(sink), [&](desktop::ipc::Response resp) { out = std::move(resp); });
  return out;
}

TEST(Channel, MessagesCarryIndicesAndTheEndMarkIsSentOnce) {
  auto sink = std::make_shared<RecordingSink>();
  auto channel = desktop::ipc::Channel::parse("__CHANNEL__:42", sink);
  ASSERT_TRUE(channel);
  EXPECT_TRUE(channel->send(boost::json::parse(R"({"b":1,"a":2})")));
  EXPECT_TRUE(channel->send("two"));
  // Copies share one state. Closing the copy sends the end mark at index 2, closing the original
  // adds nothing, and the original then refuses to send.
  const auto copy = *channel;
  copy.close();
  channel->close();
  EXPECT_FALSE(channel->send(3));
  EXPECT_EQ(sink->scripts,
            (std::vector<std::string>{
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(42,{"index":0,"message":{"a":2,"b":1}}))",
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(42,{"index":1,"message":"two"}))",
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(42,{"end":true,"index":2}))"}));
  // A valid channel is the exact prefix followed by digits up to the end of the string: "1x" fails
  // for its trailing letter and "42" for the absent prefix.
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:x", "__CHANNEL__:1x", "CHANNEL:1", "42"}) {
    EXPECT_FALSE(desktop::ipc::Channel::parse(bad, sink)) << bad;
  }
}

// A typed record keeps its field order, nested values included, while sent values are sorted;
// both share the channel's indices.
TEST(Channel, RecordsKeepTheirFieldOrder) {
  auto sink = std::make_shared<RecordingSink>();
  auto channel = desktop::ipc::Channel::parse("__CHANNEL__:9", sink);
  ASSERT_TRUE(channel);
  boost::json::object record;
  record["downloaded"] = 5;
  record["total"] = nullptr;
  record["finished"] = false;
  // The nested object comes out as a before z in both scripts below, so the two calls differ in
  // the order of the top-level fields. The accented letter is written as itself, while the newline
  // stays escaped, which keeps the script on one line.
  record["extra"] = boost::json::parse(R"({"z":1,"a":"\u00e9\n"})");
  EXPECT_TRUE(channel->send_record(record));
  EXPECT_TRUE(channel->send(record));
  channel->close();
  EXPECT_FALSE(channel->send_record(record));
  EXPECT_EQ(sink->scripts,
            (std::vector<std::string>{
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(9,{"index":0,"message":{"downloaded":5,"total":null,"finished":false,"extra":{"a":"é\n","z":1}}}))",
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(9,{"index":1,"message":{"downloaded":5,"extra":{"a":"é\n","z":1},"finished":false,"total":null}}))",
                R"(window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(9,{"end":true,"index":2}))"}));
}

TEST(Router, RefusedUnknownAndUnhandledCalls) {
  desktop::ipc::Router router(authority());
  std::vector<std::string> handled;
  router.set_app_handler([&](desktop::ipc::Invocation& call) {
    // Returning false for everything else makes the router produce its own "not found" answer.
    if (call.command() != "bridge_info") return false;
    handled.push_back(call.command());
    call.resolve(nullptr);
    return true;
  });
  EXPECT_EQ(route(router, request("bridge_info")).body, "null");
  EXPECT_EQ(handled.size(), 1u);

  struct Case {
    std::string command, origin, window, answer;
  };
  // Two refusals are told apart. The first two commands pass the access check but have no handler,
  // so they are "not found", and the plugin command is named there without its prefix. The others
  // are stopped by the access check: a command that is not permitted, a name in the wrong case, a
  // foreign or empty origin, or another window.
  const std::vector<Case> cases = {
      {"storage_batch", "qvxapp://localhost", "main", "Command storage_batch not found"},
      {"plugin:window|title", "qvxapp://localhost", "main", "Command title not found"},
      {"plugin:dialog|open", "qvxapp://localhost", "main", "Command plugin:dialog|open not allowed by ACL"},
      {"Bridge_info", "qvxapp://localhost", "main", "Command Bridge_info not allowed by ACL"},
      {"no_such_command", "qvxapp://localhost", "main", "Command no_such_command not allowed by ACL"},
      {"bridge_info", "https://example.com", "main", "Command bridge_info not allowed by ACL"},
      {"bridge_info", "", "main", "Command bridge_info not allowed by ACL"},
      {"bridge_info", "qvxapp://localhost", "other", "Command bridge_info not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto answer = route(router, request(c.command, "{}", c.origin, c.window));
    EXPECT_EQ(answer.status, 400) << c.command;
    EXPECT_EQ(answer.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body, c.answer) << c.command << " " << c.origin << " " << c.window;
  }
  // Still 1 from the first call: the `bridge_info` requests with a bad origin or window never
  // reached the handler.
  EXPECT_EQ(handled.size(), 1u);
}

TEST(EventHub, ListenersGetTheirEventsUntilTheyUnlisten) {
  desktop::ipc::Router router(authority());
  desktop::ipc::EventHub events;
  events.install(router);
  auto sink = std::make_shared<RecordingSink>();
  // The handler value 7 is the page's callback id and comes back as the first argument of
  // runCallback. The answer's body is the new listener's id, which the event carries and
  // `unlisten` needs.
  const auto listened = route(router, request("plugin:event|listen", R"({"event":"tick","target":{"kind":"Any"},"handler":7})"), sink);
  ASSERT_EQ(listened.status, 200) << listened.body;
  const auto id = std::stoull(listened.body);
  events.emit("tick", boost::json::parse(R"({"n":1})"));
  events.emit("other", nullptr);
  ASSERT_EQ(sink->scripts.size(), 1u);
  EXPECT_EQ(sink->scripts[0],
            "window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(7,{\"event\":\"tick\",\"id\":" +
                std::to_string(id) + ",\"payload\":{\"n\":1}})");
  const auto unlistened = route(router, request("plugin:event|unlisten", R"({"event":"tick","eventId":)" + std::to_string(id) + "}"), sink);
  EXPECT_EQ(unlistened.body, "null");
  events.emit("tick", nullptr);
  EXPECT_EQ(sink->scripts.size(), 1u);
  // Leaving out `handler` fails with a text that names both the key and the command.
  EXPECT_EQ(route(router, request("plugin:event|listen", R"({"event":"tick"})"), sink).body,
            "invalid argument `handler` of command `plugin:event|listen`: missing required key");
}

TEST(Invocation, BodiesAndTheirErrors) {
  // Builds an invocation with no sink and a resolver that ignores its answer, since these cases
  // only read the body. The content type decides how that body is interpreted.
  auto make = [](std::string body, std::string type) {
    auto r = request("storage_batch_raw", std::move(body));
    r.content_type = std::move(type);
    return desktop::ipc::Invocation(std::move(r), nullptr, [](desktop::ipc::Response) {});
  };
  // The length is passed explicitly because the data starts with a NUL byte, at which a plain C
  // string would end.
  auto raw = make(std::string("\0\xff", 2), "application/octet-stream");
  EXPECT_EQ(raw.bytes("bad"), common::Result<std::string>(std::string("\0\xff", 2)));
  EXPECT_FALSE(raw.args());
  // A JSON array of numbers is accepted as bytes too, one element per byte, so [0,255,7] becomes
  // 00 ff 07.
  auto array = make("[0,255,7]", "application/json");
  EXPECT_EQ(array.bytes("bad"), common::Result<std::string>(std::string("\0\xff\x07", 3)));
  // 256 does not fit in a byte, so the whole body is refused with the text the caller supplied.
  auto wrong = make("[0,256]", "application/json");
  EXPECT_EQ(wrong.bytes("bad"), common::Result<std::string>(common::fail("bad")));
  // An empty JSON body counts as a call without arguments and gives an empty object, not a parse
  // error.
  auto empty = make("", "application/json");
  ASSERT_TRUE(empty.args());
  EXPECT_TRUE((*empty.args())->empty());
  auto not_object = make("[1]", "application/json");
  EXPECT_EQ(not_object.args().error(), "invalid arguments of command `storage_batch_raw`: expected a JSON object");
}

// The leading slash of the path is dropped, then %3A becomes ':' and %7C becomes '|'. An escape
// that is cut short or has non-hex digits stays as written and does not fail the call.
TEST(DecodeCommand, PercentEscapesAreDecoded) {
  EXPECT_EQ(desktop::ipc::decode_command("/plugin%3Ahttp%7Cfetch"), "plugin:http|fetch");
  EXPECT_EQ(desktop::ipc::decode_command("/bridge_info"), "bridge_info");
  EXPECT_EQ(desktop::ipc::decode_command("/a%2"), "a%2");
  EXPECT_EQ(desktop::ipc::decode_command("/%zz"), "%zz");
}

}  // namespace
