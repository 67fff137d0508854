// desktop_call against a fake window: every operation, every failure text, and what reaches
// the window on the main thread.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <cmath>
#include <future>
#include <limits>

#include "../support/fake_window.hpp"
#include "../support/main_thread.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/desktop_state.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "desktop/main_hop.hpp"

namespace {

using test_support::FakeWindow;

class DesktopCall : public testing::Test {
 protected:
  DesktopCall() {
    app::register_states(app_);
    // Only "main" exists; another label gives null, which the operations that need a window report
    // as "窗口不存在".
    app_.find_window = [this](std::string_view label) -> desktop::Window* {
      return label == "main" ? &window_ : nullptr;
    };
    app_.open_uri = [this](const std::string& url) -> common::Status {
      opened_.push_back(url);
      return {};
    };
    // With this answer a quit goes on to end_loop, which records the code and ends nothing, so
    // later calls in the same test still work.
    app_.seams.storage_request_exit = [](app::App&) { return false; };
    app_.end_loop = [this](int code) { exits_.push_back(code); };
    app_.make_funnel();
  }

  // "OK <answer as written>" or the error text.
  std::string call(const std::string& name, boost::json::value data,
                   const std::string& window = "main") {
    // Blocks the test thread until the coroutine has finished. Calling this from a task on the
    // main thread would hang for an operation that itself waits for that thread.
    auto answer = boost::asio::co_spawn(common::runtime::global().executor(),
                                        app::desktop_call(app_, window, name, std::move(data)),
                                        boost::asio::use_future)
                      .get();
    return answer ? "OK " + common::json::write(*answer) : answer.error();
  }
  // Takes JSON text. The table below uses the overload for values instead, because NaN and
  // infinity cannot be written as JSON text.
  std::string call(const std::string& name, const char* data = "{}") {
    return call(name, boost::json::parse(data));
  }

  // Waits until what was queued for the main thread so far has run.
  void settle_main() {
    // Tasks run in the order they were queued, so once this one has run the earlier ones have too.
    // Capturing the promise by reference is fine because get() returns only after the task has set
    // it.
    std::promise<void> done;
    desktop::on_main([&] { done.set_value(); });
    done.get_future().get();
  }

  app::App app_;
  FakeWindow window_;
  std::vector<std::string> opened_;
  std::vector<int> exits_;
  // Declared last and so destroyed first, while the app and the window that queued tasks refer to
  // still exist.
  test_support::FakeMainThread main_thread_;
};

TEST_F(DesktopCall, EveryOperationAndItsFailureTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    boost::json::value data;
    std::string answer;
    std::vector<std::string> window_log;  // changes that reach the window
  };
  // The rows run in order against one app and one window, so some depend on earlier ones:
  // getAlwaysTop answers what the row before it set, and the second toggleMaximize undoes the
  // first. Names match exactly, including case and trailing space. Types are strict: "true" and 1
  // are no flags and "0.5" is no opacity, though the integers 0 and 1 are. In showContextMenu a
  // value other than true counts as not chosen, and with nothing chosen no menu opens. downloadAPP
  // checks url, then HTTPS, then filename.
  const Case cases[] = {
      {"quit", 5, "OK true", {}},
      {"Quit", {}, "不支持的桌面接口: Quit", {}},
      {"QUIT", {}, "不支持的桌面接口: QUIT", {}},
      {"quit ", {}, "不支持的桌面接口: quit ", {}},
      {"setPerformActionMenuVisible",
       {{"visible", false}},
       "不支持的桌面接口: setPerformActionMenuVisible",
       {}},
      {"", {}, "不支持的桌面接口: ", {}},
      {"openURL", {}, "缺少参数 url", {}},
      {"openURL", {{"url", 5}}, "缺少参数 url", {}},
      {"openURL", {{"url", "mailto:a@b.c"}}, "仅支持 HTTP/HTTPS 链接", {}},
      {"openURL", {{"url", "https://example.com/a"}}, "OK true", {}},
      {"showGoogleLoginModal", {{"url", "https://example.com/oauth?state=1"}}, "OK true", {}},
      {"showGoogleLoginModal", nullptr, "缺少参数 url", {}},
      {"setTheme", {}, "缺少参数 theme", {}},
      {"setTheme", {{"theme", "dark"}}, "OK true", {"set_theme dark"}},
      {"setTheme", {{"theme", "light"}}, "OK true", {"set_theme light"}},
      {"setTheme", {{"theme", "Dark"}}, "OK true", {"set_theme system"}},
      {"setTheme", {{"theme", "system"}}, "OK true", {"set_theme system"}},
      {"setOpacity", {{"opacity", "0.5"}}, "opacity 无效", {}},
      {"setOpacity", {}, "opacity 无效", {}},
      {"setOpacity", "0.5", "opacity 无效", {}},
      {"setOpacity", {{"opacity", 1.5}}, "透明度必须在 0 到 1 之间", {}},
      {"setOpacity", {{"opacity", -0.1}}, "透明度必须在 0 到 1 之间", {}},
      {"setOpacity", {{"opacity", nan}}, "透明度必须在 0 到 1 之间", {}},
      {"setOpacity", {{"opacity", inf}}, "透明度必须在 0 到 1 之间", {}},
      {"setOpacity", {{"opacity", 0}}, "OK true", {"set_opacity 0"}},
      {"setOpacity", {{"opacity", 1}}, "OK true", {"set_opacity 1"}},
      {"getOpacity", {}, "OK 1.0", {}},
      {"setAlwaysTop", {}, "flag 无效", {}},
      {"setAlwaysTop", {{"flag", "true"}}, "flag 无效", {}},
      {"setAlwaysTop", {{"flag", 1}}, "flag 无效", {}},
      {"setAlwaysTop", {{"flag", true}}, "OK true", {"set_keep_above true"}},
      {"getAlwaysTop", {}, "OK true", {}},
      {"setAlwaysTop", {{"flag", false}}, "OK true", {"set_keep_above false"}},
      {"getAlwaysTop", nullptr, "OK false", {}},
      {"setFloatWindow", {}, "float 无效", {}},
      {"setFloatWindow", {{"float", "true"}}, "float 无效", {}},
      {"setFloatWindow", {{"float", false}}, "OK true", {}},
      {"toggleMaximize", {}, "OK true", {"maximize"}},
      {"pageShown", {}, "OK true", {"page_shown"}},
      {"toggleMaximize", {}, "OK true", {"unmaximize"}},
      {"startDragging", {}, "OK true", {"start_move_drag no button"}},
      {"showContextMenu", {}, "OK true", {}},
      {"showContextMenu", {{"copy", false}, {"paste", false}}, "OK true", {}},
      {"showContextMenu", {{"copy", 1}, {"paste", true}}, "OK true", {"popup_menu 粘贴"}},
      {"showContextMenu", {{"copy", true}}, "OK true", {"popup_menu 复制"}},
      {"showContextMenu", {{"copy", true}, {"paste", true}}, "OK true", {"popup_menu 复制,粘贴"}},
      {"requestPermission", {}, "缺少参数 permission", {}},
      {"requestPermission", {{"permission", "Camera"}}, "不支持的媒体权限", {}},
      {"requestPermission", {{"permission", "usb"}}, "不支持的媒体权限", {}},
      {"requestPermission", {{"permission", "screen"}}, "OK true", {}},
      {"getQuickLoginState", {}, R"(OK {"success":false})", {}},
      {"getQuickLoginState", 7, R"(OK {"success":false})", {}},
      {"downloadAPP", {}, "缺少参数 url", {}},
      {"downloadAPP", {{"url", "http://example.com/a.deb"}}, "安装包必须使用 HTTPS 下载", {}},
      {"downloadAPP", {{"url", "https://example.com/a.deb"}}, "缺少参数 filename", {}},
      {"installAPP", {}, "缺少参数 path", {}},
      {"installAPP", {{"path", 3}}, "缺少参数 path", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + common::json::write(c.data));
    // Nothing from the row before can still arrive, since that row ended by settling the main
    // thread.
    window_.log.clear();
    EXPECT_EQ(call(c.name, c.data), c.answer);
    // Some operations answer before the window has changed, so the log is complete only after this
    // wait.
    settle_main();
    EXPECT_EQ(window_.log, c.window_log);
  }
  // The first row alone ended the loop; "Quit", "QUIT" and "quit " did not.
  EXPECT_EQ(exits_, std::vector<int>{0});
  // The refused links never reached the opener, and the login operation opens its address through
  // the same hook as openURL.
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/a",
                                               "https://example.com/oauth?state=1"}));
  const auto& media = app_.states.get<app::MediaPermissions>();
  // The "screen" permission was accepted above, yet it has no effect on either of these flags.
  EXPECT_FALSE(media.camera);
  EXPECT_FALSE(media.microphone);
}

// Granting one permission leaves the other as it was, and a refused name does not take back what
// was granted.
TEST_F(DesktopCall, PermissionFlagsOnlyGoUp) {
  const auto& media = app_.states.get<app::MediaPermissions>();
  EXPECT_EQ(call("requestPermission", R"({"permission":"microphone"})"), "OK true");
  EXPECT_TRUE(media.microphone);
  EXPECT_FALSE(media.camera);
  EXPECT_EQ(call("requestPermission", R"({"permission":"camera"})"), "OK true");
  EXPECT_TRUE(media.camera);
  EXPECT_EQ(call("requestPermission", R"({"permission":"Camera"})"), "不支持的媒体权限");
  EXPECT_TRUE(media.camera);
}

TEST_F(DesktopCall, OpacityIsRecordedBeforeTheMainThreadAppliesIt) {
  // The main thread is busy until the gate opens.
  std::promise<void> gate;
  // A shared future can be copied, so the blocking task holds its own.
  auto opened = gate.get_future().share();
  desktop::on_main([opened] { opened.wait(); });

  EXPECT_EQ(call("setOpacity", R"({"opacity":0.6})"), "OK true");
  EXPECT_EQ(call("getOpacity"), "OK 0.6");
  // The call has answered and getOpacity gives 0.6, but the window still shows 1.0 because its
  // task waits behind the gate. The main thread is parked there, so reading the window from this
  // thread does not race with it.
  EXPECT_EQ(window_.opacity, 1.0);
  gate.set_value();
  settle_main();
  EXPECT_EQ(window_.opacity, 0.6);
  // The recorded value and the window agree once the queue has run.
  EXPECT_EQ(*app_.states.get<app::DesktopState>().current_opacity.lock().value(), 0.6);

  // Recorded exactly as given.
  EXPECT_EQ(call("setOpacity", R"({"opacity":0.1234567890123})"), "OK true");
  EXPECT_EQ(call("getOpacity"), "OK 0.1234567890123");
  // A refused value leaves the recorded one alone.
  EXPECT_EQ(call("setOpacity", R"({"opacity":2})"), "透明度必须在 0 到 1 之间");
  EXPECT_EQ(call("getOpacity"), "OK 0.1234567890123");
}

// Floating replaces size, position, opacity and window flags, and leaving it must bring the former
// ones back. The opacity is the subtle part: losing focus overwrites the recorded 0.7 with 0.3, so
// the way back needs the value kept from before floating.
TEST_F(DesktopCall, FloatWindowRoundTripThroughTheCall) {
  window_.size = {1100, 760};
  window_.position = {30, 40};
  EXPECT_EQ(call("setOpacity", R"({"opacity":0.7})"), "OK true");
  EXPECT_EQ(call("setFloatWindow", R"({"float":true})"), "OK true");
  EXPECT_TRUE(window_.above);
  EXPECT_FALSE(window_.is_resizable);
  EXPECT_EQ(window_.logical_size, (desktop::LogicalSize{380, 380}));
  EXPECT_EQ(call("getAlwaysTop"), "OK true");

  // Focus changes dim and restore the window while it floats.
  std::promise<void> focused;
  // The focus handler runs on the main thread, and the wait below makes sure the dimming is
  // recorded before getOpacity asks for it.
  desktop::on_main([&] {
    app_.window_focus_changed(false);
    focused.set_value();
  });
  focused.get_future().get();
  EXPECT_EQ(call("getOpacity"), "OK 0.3");

  EXPECT_EQ(call("setFloatWindow", R"({"float":false})"), "OK true");
  EXPECT_EQ(window_.size, (desktop::PhysicalSize{1100, 760}));
  EXPECT_EQ(window_.position, (desktop::PhysicalPosition{30, 40}));
  EXPECT_FALSE(window_.above);
  EXPECT_TRUE(window_.is_resizable);
  // The floating height of 380 is below the normal minimum of 580, so the minimum size has to be
  // in force again after the return.
  EXPECT_EQ(window_.min_size, (desktop::LogicalSize{380, 580}));
  EXPECT_EQ(window_.opacity, 0.7);
  EXPECT_EQ(call("getOpacity"), "OK 0.7");
}

// A failure in the window must reach the caller with its text unchanged, which means these
// operations wait for the main thread before they answer.
TEST_F(DesktopCall, WindowFailuresAndAMissingWindow) {
  struct Case {
    const char* name;
    const char* data;
    const char* failing;
    std::string answer;
  };
  // The third column names the window method that fails. toggleMaximize has two rows because it
  // first asks whether the window is maximized and then changes it, and either step can fail.
  const Case cases[] = {
      {"setAlwaysTop", R"({"flag":true})", "set_keep_above", "set_keep_above failed"},
      {"getAlwaysTop", "{}", "keep_above", "keep_above failed"},
      {"setTheme", R"({"theme":"dark"})", "set_theme", "set_theme failed"},
      {"toggleMaximize", "{}", "maximized", "maximized failed"},
      {"toggleMaximize", "{}", "maximize", "maximize failed"},
      {"startDragging", "{}", "start_move_drag", "start_move_drag failed"},
      {"showContextMenu", R"({"copy":true})", "popup_menu", "popup_menu failed"},
      {"setFloatWindow", R"({"float":true})", "inner_size", "inner_size failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_.fail_on = c.failing;
    EXPECT_EQ(call(c.name, c.data), c.answer);
  }
  // Cleared so that the calls below can fail for the missing window alone.
  window_.fail_on.clear();
  for (const char* name : {"setAlwaysTop", "getAlwaysTop", "toggleMaximize", "setFloatWindow"}) {
    // One object carries the arguments of all four operations, so none of them is refused for a
    // bad flag before it looks for the window.
    EXPECT_EQ(call(name, boost::json::parse(R"({"flag":true,"float":true})"), "other"),
              "窗口不存在")
        << name;
  }
  // A drag whose button is still down begins; the answer is the same either way.
  window_.button_down = true;
  window_.log.clear();
  EXPECT_EQ(call("startDragging"), "OK true");
  settle_main();
  EXPECT_EQ(window_.log, std::vector<std::string>{"start_move_drag began"});
}

// Once the loop has ended no window work can run, and the caller gets an answer instead of waiting
// forever. The refused 0.5 is not recorded either: getOpacity, which needs no main thread, still
// gives 1.0.
TEST_F(DesktopCall, WindowWorkAfterTheLoopEndedAnswersThatTheAppExits) {
  main_thread_.end();
  EXPECT_EQ(call("setAlwaysTop", R"({"flag":true})"), "应用正在退出");
  EXPECT_EQ(call("setOpacity", R"({"opacity":0.5})"), "应用正在退出");
  EXPECT_EQ(call("getOpacity"), "OK 1.0");
  EXPECT_TRUE(window_.log.empty());
}

TEST_F(DesktopCall, ClientAndDeviceInformation) {
  // The fixture leaves the context unset; getClientInfo takes its version from here. The asset
  // function returns empty responses because no page is loaded.
  app_.context = std::make_unique<context::Context>(
      context::build_on_large_stack([](std::string_view) { return context::AssetResponse{}; }));
  const auto version = app_.context->package.version.to_string();
  EXPECT_EQ(call("getClientInfo"),
            R"(OK {"arch":"x64","name":"linux","version":")" + version + "\"}");

  const auto info = call("getDeviceInfo");
  // rfind with position 0 looks at the start of the text only, so this is a test for a prefix.
  ASSERT_EQ(info.rfind("OK {\"cpus\":[", 0), 0u) << info;
  EXPECT_NE(info.find("\"memers\":"), std::string::npos);

  const auto first = call("getDeviceId");
  // Without the system's machine id there is nothing to derive a device id from, so the error text
  // is the whole expectation on such a machine.
  if (!std::filesystem::exists("/etc/machine-id")) {
    EXPECT_EQ(first, "无法读取设备 UUID");
    return;
  }
  ASSERT_EQ(first.rfind("OK \"LINUX_", 0), 0u) << first;
  // Compares lengths only: "OK ", two quotes, "LINUX_" and a UUID of 36 characters make 47.
  EXPECT_EQ(first.size(), std::string("OK \"LINUX_XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX\"").size());
  // Asking again must give the same id.
  EXPECT_EQ(call("getDeviceId"), first);
}

}  // namespace
