// The command table's argument decoding and dispatch, without a display.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <boost/json/parse.hpp>

#include "main/app.hpp"
#include "main/commands.hpp"

namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
};

class Commands : public testing::Test {
 protected:
  Commands() { app::register_states(app_); }

  // Dispatches one call and waits for its answer; nothing when no command took it.
  std::optional<Answer> call(std::string command, std::string body, std::string window = "main",
                             std::string type = "application/json") {
    desktop::ipc::Request r;
    r.command = std::move(command);
    r.origin = "qvxapp://localhost";
    r.window_label = std::move(window);
    r.content_type = std::move(type);
    r.body = std::move(body);
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    desktop::ipc::Invocation invocation(std::move(r), nullptr, [promise](desktop::ipc::Response resp) {
      promise->set_value(Answer{resp.status, resp.body});
    });
    if (!app::dispatch(app_, invocation)) return std::nullopt;
    if (future.wait_for(10s) != std::future_status::ready) return Answer{0, "no answer"};
    return future.get();
  }

  std::string error(std::string command, std::string body, std::string window = "main") {
    auto answer = call(std::move(command), std::move(body), std::move(window));
    if (!answer) return "not handled";
    return (answer->status == 400 ? "" : "OK ") + answer->body;
  }

  app::App app_;
};

TEST_F(Commands, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    std::string command, body, answer;
  };
  const std::vector<Case> cases = {
      {"desktop_call", R"({"name":"nope"})",
       "invalid argument `data` of command `desktop_call`: missing required key"},
      {"desktop_call", R"({"name":"nope","data":null})", "不支持的桌面接口: nope"},
      {"desktop_call", R"({"data":{}})", "invalid argument `name` of command `desktop_call`: missing required key"},
      {"desktop_call", R"({"name":5,"data":{}})",
       "invalid argument `name` of command `desktop_call`: expected a string, found 5"},
      {"capture_frame", R"({"source":"screen:1","width":-1})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found -1"},
      {"capture_frame", R"({"source":"screen:1","width":"640"})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found \"640\""},
      {"capture_frame", R"({"source":"screen:1","width":4294967296})",
       "invalid argument `width` of command `capture_frame`: expected an unsigned 32-bit integer, found 4294967296"},
      {"capture_frame", R"({"width":640})", "invalid argument `source` of command `capture_frame`: missing required key"},
      {"capture_frame", R"({"source":"screen:1","width":640})", "屏幕捕获尚未接入"},
      {"download_update", R"({"url":"https://x","filename":"a.deb","onProgress":"nope"})",
       "invalid argument `onProgress` of command `download_update`: expected a channel, found \"nope\""},
      {"local_environment", R"({"action":"status","packages":["a",1]})",
       "invalid argument `packages` of command `local_environment`: expected a list of strings, found [\"a\",1]"},
      {"mcp_discover_tools", R"({"config":{"args":[]}})",
       "invalid argument `config` of command `mcp_discover_tools`: missing field `command`"},
      {"storage_batch", R"({"operations":{}})",
       "invalid argument `operations` of command `storage_batch`: expected a list, found {}"},
      {"storage_finish_exit", R"({"generation":-3})",
       "invalid argument `generation` of command `storage_finish_exit`: expected an unsigned 64-bit integer, found -3"},
      {"storage_batch_raw", R"({"operations":[]})", "存储请求包含无效的二进制数据"},
      {"storage_batch_raw", "[1,2,300]", "存储请求包含无效的二进制数据"},
      {"bridge_info", R"({"retry":"yes"})",
       "invalid argument `retry` of command `bridge_info`: expected a boolean, found \"yes\""},
      {"desktop_call", "{not json", "invalid arguments of command `desktop_call`: key must be a string at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.command, c.body), c.answer) << c.command << " " << c.body;
}

TEST_F(Commands, InlineCommands) {
  const auto info = call("bridge_info", "{}");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(boost::json::parse(info->body).as_object().contains("started"));
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1","allowed":true})", "other"), "目录授权只能在桌面客户端确认");
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1","allowed":true})"), "OK null");
  EXPECT_EQ(error("directory_access_respond", R"({"id":"c1:r1"})"),
            "invalid argument `allowed` of command `directory_access_respond`: missing required key");
}

TEST_F(Commands, OnlyExactNamesAreHandled) {
  EXPECT_FALSE(call("Bridge_info", "{}"));
  EXPECT_FALSE(call("bridge_info ", "{}"));
  EXPECT_FALSE(call("plugin:http|fetch", "{}"));
  EXPECT_EQ(app::command_table().size(), 16u);
}

TEST_F(Commands, DesktopCallOperations) {
  std::vector<int> exits;
  app_.seams.storage_request_exit = [](app::App&) { return false; };
  app_.end_loop = [&](int code) { exits.push_back(code); };
  app_.make_funnel();
  EXPECT_EQ(error("desktop_call", R"({"name":"quit","data":{}})"), "OK true");
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(error("desktop_call", R"({"name":"getQuickLoginState","data":null})"), R"(OK {"success":false})");
  EXPECT_EQ(error("desktop_call", R"({"name":"getOpacity","data":null})"), "OK 1.0");
  EXPECT_EQ(error("desktop_call", R"({"name":"openURL","data":{"url":5}})"), "缺少参数 url");
  EXPECT_EQ(error("desktop_call", R"({"name":"openURL","data":{"url":"mailto:a@b.c"}})"), "仅支持 HTTP/HTTPS 链接");
  EXPECT_EQ(error("desktop_call", R"({"name":"requestPermission","data":{"permission":"camera"}})"), "OK true");
  EXPECT_EQ(error("desktop_call", R"({"name":"requestPermission","data":{"permission":"usb"}})"), "不支持的媒体权限");
  EXPECT_EQ(error("desktop_call", R"({"name":"getDisplays","data":{}})"), "桌面接口 getDisplays 尚未接入");
}

}  // namespace
