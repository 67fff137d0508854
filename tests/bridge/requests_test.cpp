// The readers of the bridge methods' parameters: what each keeps and the exact text of each
// missing or invalid parameter.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "bridge/requests.hpp"

namespace {

namespace rq = bridge::requests;
using Json = boost::json::value;

// boost::json::parse throws on malformed text, so a mistyped literal in a case ends its test with
// an exception instead of reaching a reader as some default value.
Json parse(const char* text) {
  return boost::json::parse(text);
}

// "ok:<value>" or "error:<text>".
template <class T>
std::string shown(const common::Result<T>& r, std::string (*show)(const T&)) {
  // The prefixes keep an accepted empty string apart from a failure: {"session":""} shows as "ok:"
  // for "info", while a numeric session shows as "error:" and its text.
  return r ? "ok:" + show(*r) : "error:" + r.error();
}

// Each lambda below flattens one reader's result into a single string, so readers with different
// request types can share one table and one comparison.
TEST(Requests, RequiredParametersAndTheirTexts) {
  struct Case {
    const char* method;
    const char* params;
    std::string expected;
  };
  // shown's type argument is written out here because a lambda is not deduced as a function
  // pointer; with T given, the captureless lambda converts to one.
  const auto info = [](const Json& p) {
    return shown<agent_workspace::InfoRequest>(rq::read<rq::WorkspaceInfo>(p).request,
                                               [](const auto& r) { return r.session; });
  };
  // The "|" shows that each member landed in its own field: /p and n give "/p|n", and swapped
  // fields would give "n|/p".
  const auto create = [](const Json& p) {
    return shown<agent_workspace::CreateRequest>(rq::read<rq::WorkspaceCreate>(p).request,
                                                 [](const auto& t) { return t.path + "|" + t.name; });
  };
  const auto select = [](const Json& p) {
    return shown<agent_workspace::SelectRequest>(rq::read<rq::WorkspaceSelect>(p).request,
                                                 [](const auto& t) { return t.session + "|" + t.directory; });
  };
  const auto remove = [](const Json& p) {
    return shown<std::string>(rq::read<rq::SkillRemove>(p).skill_id, [](const std::string& s) { return s; });
  };
  // Only the agent session's result is shown here. The action has a result of its own, so neither
  // one's error hides the other's.
  const auto browser = [](const Json& p) {
    return shown<std::string>(rq::read<rq::Browser>(p).request.agent_session,
                              [](const std::string& s) { return s; });
  };
  // One byte over the limit; together with the 256-byte string below it pins both sides of the
  // boundary.
  const std::string long_session(257, 's');
  const std::string longest_session(256, 's');
  // The readers differ on an empty session: "info" accepts it, while "select" and "browser" refuse
  // it. For "info", parameters that are null or an array count as an object without the member,
  // and for "create" a null path counts as a missing one.
  const Case cases[] = {
      {"info", R"({"session":"a"})", "ok:a"},
      {"info", R"({"session":""})", "ok:"},
      {"info", R"({"session":1})", "error:缺少 Agent 会话编号"},
      {"info", R"(null)", "error:缺少 Agent 会话编号"},
      {"info", R"([])", "error:缺少 Agent 会话编号"},
      {"create", R"({"path":"/p","name":"n"})", "ok:/p|n"},
      {"create", R"({"path":"/p"})", "error:缺少目录路径或文件夹名称"},
      {"create", R"({"name":"n","path":null})", "error:缺少目录路径或文件夹名称"},
      {"select", R"({"session":"s","directory":"/d"})", "ok:s|/d"},
      {"select", R"({"session":"s"})", "error:缺少 Agent 会话编号或工作目录"},
      {"select", R"({"session":"","directory":"/d"})", "error:Agent 会话编号无效"},
      {"remove", R"({"skill_id":"k"})", "ok:k"},
      {"remove", R"({"skill_id":7})", "error:技能编号无效"},
      {"browser", R"({"action":"call","data":{"session":"a"}})", "ok:a"},
      {"browser", R"({"action":"call","data":{"session":""}})", "error:Agent 会话编号无效"},
      {"browser", R"({"action":"call","data":{}})", "error:Agent 会话编号无效"},
      {"browser", R"({"action":"call"})", "error:Agent 会话编号无效"},
  };
  for (const auto& c : cases) {
    const Json params = parse(c.params);
    // Copied into a std::string so that the comparisons below compare text and not pointers.
    const std::string method = c.method;
    // The last branch takes every name not listed before it, so a new method needs its own branch
    // here or its parameters go to the browser reader.
    const std::string got = method == "info"     ? info(params)
                            : method == "create" ? create(params)
                            : method == "select" ? select(params)
                            : method == "remove" ? remove(params)
                                                 : browser(params);
    EXPECT_EQ(got, c.expected) << c.method << " " << c.params;
  }
  // The session limits: 256 bytes for agent sessions.
  const Json longest = {{"session", longest_session}, {"directory", "/d"}};
  const Json too_long = {{"session", long_session}, {"directory", "/d"}};
  EXPECT_TRUE(rq::read<rq::WorkspaceSelect>(longest).request);
  // A session that is too long gets the same text as an empty one, not the text for a missing
  // member.
  EXPECT_EQ(rq::read<rq::WorkspaceSelect>(too_long).request.error(), "Agent 会话编号无效");
  // These two frames carry no action, and the session is still judged on its own.
  EXPECT_TRUE(rq::read<rq::Browser>(Json{{"data", {{"session", longest_session}}}}).request.agent_session);
  EXPECT_FALSE(rq::read<rq::Browser>(Json{{"data", {{"session", long_session}}}}).request.agent_session);
}

// This reader gives no error text: it sets a valid flag and still keeps what it could read. A
// "reset" with session "a" is invalid, yet both values are there afterwards.
TEST(Requests, RuntimeSessionsAndActions) {
  struct Case {
    const char* params;
    bool valid;
    const char* session;  // null: none kept
    const char* action;
  };
  // Runtime sessions stop at 128 bytes, half the agent limit. Both strings need names because the
  // table holds their c_str() pointers, which would dangle if they pointed into temporaries.
  const std::string longest = R"({"action":"read","data":{"session":")" + std::string(128, 's') + R"("}})";
  const std::string too_long = R"({"action":"read","data":{"session":")" + std::string(129, 's') + R"("}})";
  // An action that is absent or not a string reads as "" and does not make the frame invalid, as
  // the number 3 shows. A missing, empty, non-string or overlong session does.
  const Case cases[] = {
      {R"({"action":"read","data":{"session":"a"}})", true, "a", "read"},
      {R"({"action":"reset","data":{"session":"a"}})", false, "a", "reset"},
      {R"({"action":"close","data":{"session":""}})", false, "", "close"},
      {R"({"action":"close","data":{"session":5}})", false, nullptr, "close"},
      {R"({"data":{"session":"a"}})", true, "a", ""},
      {R"({"action":3,"data":{"session":"a"}})", true, "a", ""},
      {R"({"action":"read"})", false, nullptr, "read"},
      {R"("text")", false, nullptr, ""},
      {longest.c_str(), true, nullptr, "read"},
      {too_long.c_str(), false, nullptr, "read"},
  };
  for (const auto& c : cases) {
    // The parsed value is a temporary that is gone after this statement, so the request must own
    // the strings compared below.
    const auto request = rq::read<rq::Runtime>(parse(c.params));
    EXPECT_EQ(request.valid, c.valid) << c.params;
    EXPECT_EQ(request.action, c.action) << c.params;
    // The session is compared only where the case names one; with null, just the flag and the
    // action are checked.
    if (c.session != nullptr) {
      ASSERT_TRUE(request.session) << c.params;
      EXPECT_EQ(*request.session, c.session);
    }
  }
}

// A member of the wrong kind is treated as absent and raises no error: the number 1 is neither a
// path nor a true flag.
TEST(Requests, OptionalMembersKeepTheirKinds) {
  const auto browse = rq::read<rq::WorkspaceBrowse>(parse(R"({"path":"/p","showHidden":true})")).request;
  EXPECT_EQ(browse.path, "/p");
  EXPECT_TRUE(browse.show_hidden);
  const auto truthy = rq::read<rq::WorkspaceBrowse>(parse(R"({"path":1,"showHidden":1})")).request;
  EXPECT_FALSE(truthy.path);
  EXPECT_FALSE(truthy.show_hidden);

  // Only a UUID is kept as the id of a directory-access request.
  EXPECT_EQ(rq::read<rq::DirectoryAccessCancel>(parse(R"({"requestId":"6f1c2c0e-8d7a-4c1e-9b3e-1a2b3c4d5e6f"})"))
                .request_id,
            "6f1c2c0e-8d7a-4c1e-9b3e-1a2b3c4d5e6f");
  EXPECT_FALSE(rq::read<rq::DirectoryAccessCancel>(parse(R"({"requestId":"r1"})")).request_id);

  // Without an action only the action's result fails; the session beside it is still read.
  const auto browser = rq::read<rq::Browser>(parse(R"({"data":{"session":"a","x":1}})")).request;
  EXPECT_EQ(browser.action.error(), "缺少浏览器操作");
  EXPECT_EQ(browser.session, "a");
  EXPECT_FALSE(browser.data.workspace);
  EXPECT_FALSE(browser.data.call);

  // A browser call is kept only with a non-empty name and object arguments, which travel as
  // text in this host's written form.
  const auto tool_data = [](const std::string& data) {
    const std::string params = R"({"action":"call","data":)" + data + "}";
    return rq::read<rq::Browser>(parse(params.c_str())).request.data;
  };
  const auto called = tool_data(R"({"session":"a","workspace":"/w","name":"click","arguments":{"z":1,"a":[2.0]}})");
  EXPECT_EQ(called.workspace, "/w");
  ASSERT_TRUE(called.call);
  EXPECT_EQ(called.call->name, "click");
  // The arguments are written anew, not copied from the frame: the keys come out sorted, "a"
  // before "z", and 2.0 keeps its decimal form.
  EXPECT_EQ(called.call->arguments, R"({"a":[2.0],"z":1})");
  // A call is kept whole or not at all, so a good name with missing or array arguments leaves
  // nothing. The workspace is empty too, being absent or, in one case, a number.
  for (const char* data : {R"({"name":"","arguments":{}})", R"({"name":5,"arguments":{}})",
                           R"({"name":"x","arguments":[]})", R"({"name":"x"})", R"({"workspace":5})", "null"}) {
    const auto read = tool_data(data);
    EXPECT_FALSE(read.call) << data;
    EXPECT_FALSE(read.workspace) << data;
  }

  const auto step = rq::read<rq::SkillPrepare>(parse(R"({"transfer":"t","action":"probe","skill_id":"k"})")).step;
  EXPECT_EQ(step.transfer, "t");
  EXPECT_EQ(step.action, skills::StepAction::probe);
  EXPECT_EQ(step.skill_id, "k");
  EXPECT_FALSE(step.zip_fid);

  // A chunk's members, each kept only in the form its use needs.
  const auto chunk = [](const char* params) { return rq::read<rq::SkillPrepare>(parse(params)).step; };
  const auto full = chunk(R"({"offset":7,"data":"QQ==","final":true,"instructions":true,"directory_name":"D"})");
  EXPECT_EQ(full.offset, 7u);
  EXPECT_EQ(full.data, "QQ==");
  EXPECT_TRUE(full.final);
  EXPECT_TRUE(full.instructions);
  EXPECT_EQ(full.directory_name, "D");
  // An offset of -1 is dropped rather than wrapped to a huge unsigned value, and neither 1 nor
  // "yes" counts as true.
  const auto odd = chunk(R"({"offset":-1,"data":5,"final":1,"instructions":"yes","zip_fid":2})");
  EXPECT_FALSE(odd.offset);
  EXPECT_FALSE(odd.data);
  EXPECT_FALSE(odd.final);
  EXPECT_FALSE(odd.instructions);
  EXPECT_FALSE(odd.zip_fid);
  // Boost.JSON parses 0.0 as a double, and an offset must be written as an integer even when its
  // value is whole.
  EXPECT_FALSE(chunk(R"({"offset":0.0})").offset);
}

// MCP configurations and tool calls are read once, by the MCP readers, as the frame arrives:
// a remote call when "remote" is an object, whose "config" is then not read.
TEST(Requests, McpCallsAreReadByTheMcpReaders) {
  const auto local = rq::read<rq::McpCall>(parse(R"({"callId":"c","config":{"command":"x"},"call":{"name":"t"}})"));
  EXPECT_EQ(local.call_id, "c");
  ASSERT_TRUE(local.call);
  EXPECT_EQ(local.call->name, "t");
  // The variant's alternative tells which reader ran. There are three layers to pass: the pointer
  // is null for the other alternative, the Result may hold an error, and only then comes the
  // configuration.
  const auto* config = std::get_if<common::Result<mcp::LocalConfig>>(&local.server);
  ASSERT_NE(config, nullptr);
  ASSERT_TRUE(*config);
  EXPECT_EQ((*config)->command, "x");
  EXPECT_EQ(rq::read<rq::McpCall>(parse(R"({"callId":1})")).call_id, "");

  // The 5 would be no valid local configuration, yet the server part succeeds. The empty call
  // fails by itself and leaves its error in its own member.
  const auto remote = rq::read<rq::McpCall>(parse(R"({"config":5,"call":{},"remote":{"url":"u"}})"));
  const auto* server = std::get_if<common::Result<mcp_remote::RemoteConfig>>(&remote.server);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(*server);
  EXPECT_EQ((*server)->url, "u");
  EXPECT_EQ(remote.call.error(), "missing field `name`");
  // A "remote" that is a string selects the local reader. Only the choice is checked, since this
  // frame has no configuration to read.
  const auto not_remote = rq::read<rq::McpCall>(parse(R"({"remote":"u"})"));
  EXPECT_TRUE(std::holds_alternative<common::Result<mcp::LocalConfig>>(not_remote.server));

  EXPECT_EQ(rq::read<rq::McpDiscover>(parse(R"({"config":{}})")).config.error(), "missing field `command`");
  EXPECT_EQ(rq::read<rq::McpDiscover>(parse(R"({"config":{"command":"c"}})")).config->command, "c");
}

// The sub-actions of "browser" and "skill_prepare" are the modules' enums.
TEST(Requests, SubActionsAreTheModulesEnums) {
  const auto action = [](const char* params) {
    const auto read = rq::read<rq::Browser>(parse(params)).request.action;
    if (!read) return "error:" + read.error();
    switch (*read) {
      // The texts are wrapped in std::string because every return of a lambda without a declared
      // return type must have the same type, and the error branch returns a std::string.
      case browser::Action::tools: return std::string("tools");
      case browser::Action::call: return std::string("call");
      case browser::Action::stop: return std::string("stop");
    }
    return std::string("?");
  };
  EXPECT_EQ(action(R"({"action":"tools"})"), "tools");
  EXPECT_EQ(action(R"({"action":"call"})"), "call");
  EXPECT_EQ(action(R"({"action":"stop"})"), "stop");
  // Names match by exact case. A string that matches none is "unknown", while a number or an
  // absent member is "missing".
  EXPECT_EQ(action(R"({"action":"Stop"})"), "error:未知的浏览器操作");
  EXPECT_EQ(action(R"({"action":1})"), "error:缺少浏览器操作");
  EXPECT_EQ(action(R"({})"), "error:缺少浏览器操作");

  // Unlike the browser action, a step has no error for its action: an unknown text, a boolean and
  // parameters that are not an object all become "other".
  const std::pair<const char*, skills::StepAction> steps[] = {
      {R"({"action":"probe"})", skills::StepAction::probe},
      {R"({"action":"chunk"})", skills::StepAction::chunk},
      {R"({"action":"cancel"})", skills::StepAction::cancel},
      {R"({"action":"other"})", skills::StepAction::other},
      {R"({"action":true})", skills::StepAction::other},
      {R"([])", skills::StepAction::other},
  };
  for (const auto& [params, expected] : steps) {
    EXPECT_EQ(rq::read<rq::SkillPrepare>(parse(params)).step.action, expected) << params;
  }
  EXPECT_FALSE(rq::read<rq::SkillPrepare>(parse(R"({"transfer":5})")).step.transfer);
}

}  // namespace
