// The readers of the bridge methods' parameters: what each keeps and the exact text of each
// missing or invalid parameter.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/parse.hpp>

#include "bridge/requests.hpp"

namespace {

namespace rq = bridge::requests;
using Json = boost::json::value;

Json parse(const char* text) {
  return boost::json::parse(text);
}

// "ok:<value>" or "error:<text>".
template <class T>
std::string shown(const common::Result<T>& r, std::string (*show)(const T&)) {
  return r ? "ok:" + show(*r) : "error:" + r.error();
}

TEST(Requests, RequiredParametersAndTheirTexts) {
  struct Case {
    const char* method;
    const char* params;
    std::string expected;
  };
  const auto info = [](const Json& p) {
    return shown<std::string>(rq::read<rq::WorkspaceInfo>(p).session, [](const std::string& s) { return s; });
  };
  const auto create = [](const Json& p) {
    return shown<rq::WorkspaceCreate::Target>(rq::read<rq::WorkspaceCreate>(p).target,
                                              [](const auto& t) { return t.path + "|" + t.name; });
  };
  const auto select = [](const Json& p) {
    return shown<rq::WorkspaceSelect::Target>(rq::read<rq::WorkspaceSelect>(p).target,
                                              [](const auto& t) { return t.session + "|" + t.directory; });
  };
  const auto remove = [](const Json& p) {
    return shown<std::string>(rq::read<rq::SkillRemove>(p).skill_id, [](const std::string& s) { return s; });
  };
  const auto browser = [](const Json& p) {
    return shown<std::string>(rq::read<rq::Browser>(p).agent_session, [](const std::string& s) { return s; });
  };
  const std::string long_session(257, 's');
  const std::string longest_session(256, 's');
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
    const std::string method = c.method;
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
  EXPECT_TRUE(rq::read<rq::WorkspaceSelect>(longest).target);
  EXPECT_EQ(rq::read<rq::WorkspaceSelect>(too_long).target.error(), "Agent 会话编号无效");
  EXPECT_TRUE(rq::read<rq::Browser>(Json{{"data", {{"session", longest_session}}}}).agent_session);
  EXPECT_FALSE(rq::read<rq::Browser>(Json{{"data", {{"session", long_session}}}}).agent_session);
}

TEST(Requests, RuntimeSessionsAndActions) {
  struct Case {
    const char* params;
    bool valid;
    const char* session;  // null: none kept
    const char* action;
  };
  const std::string longest = R"({"action":"read","data":{"session":")" + std::string(128, 's') + R"("}})";
  const std::string too_long = R"({"action":"read","data":{"session":")" + std::string(129, 's') + R"("}})";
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
    const auto request = rq::read<rq::Runtime>(parse(c.params));
    EXPECT_EQ(request.valid, c.valid) << c.params;
    EXPECT_EQ(request.action, c.action) << c.params;
    if (c.session != nullptr) {
      ASSERT_TRUE(request.session) << c.params;
      EXPECT_EQ(*request.session, c.session);
    }
  }
}

TEST(Requests, OptionalMembersKeepTheirKinds) {
  const auto browse = rq::read<rq::WorkspaceBrowse>(parse(R"({"path":"/p","showHidden":true})"));
  EXPECT_EQ(browse.path, "/p");
  EXPECT_TRUE(browse.show_hidden);
  const auto truthy = rq::read<rq::WorkspaceBrowse>(parse(R"({"path":1,"showHidden":1})"));
  EXPECT_FALSE(truthy.path);
  EXPECT_FALSE(truthy.show_hidden);

  // Only a UUID is kept as the id of a directory-access request.
  EXPECT_EQ(rq::read<rq::DirectoryAccessCancel>(parse(R"({"requestId":"6f1c2c0e-8d7a-4c1e-9b3e-1a2b3c4d5e6f"})"))
                .request_id,
            "6f1c2c0e-8d7a-4c1e-9b3e-1a2b3c4d5e6f");
  EXPECT_FALSE(rq::read<rq::DirectoryAccessCancel>(parse(R"({"requestId":"r1"})")).request_id);

  const auto call = rq::read<rq::McpCall>(parse(R"({"callId":"c","config":{"command":"x"},"call":{"name":"t"}})"));
  EXPECT_EQ(call.call_id, "c");
  EXPECT_TRUE(call.config.is_object());
  EXPECT_TRUE(call.remote.is_null());
  EXPECT_EQ(rq::read<rq::McpCall>(parse(R"({"callId":1})")).call_id, "");

  const auto browser = rq::read<rq::Browser>(parse(R"({"data":{"session":"a","x":1}})"));
  EXPECT_FALSE(browser.action);
  EXPECT_EQ(browser.session, "a");
  EXPECT_EQ(browser.data.at("x"), 1);

  const auto step = rq::read<rq::SkillPrepare>(parse(R"({"transfer":"t","action":"probe","skill_id":"k"})"));
  EXPECT_EQ(step.transfer, "t");
  EXPECT_EQ(step.action, "probe");
  EXPECT_EQ(step.params.at("skill_id"), "k");
}

}  // namespace
