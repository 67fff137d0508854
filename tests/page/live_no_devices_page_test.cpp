// The chat's live panel in the application's own web view on a machine without any microphone
// or camera: WebKit's generated capture devices stay off for the whole program (once on, the
// web view keeps listing them), so this suite has a program of its own.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::page;

const std::string kPanel = "document.querySelector('[data-testid=\"live-panel\"]')";
const std::string kTitle = "document.querySelector('[data-testid=\"live-failure-title\"]')";

class LiveWithoutDevices : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(page().evaluate(
        "localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}}));"));
    ASSERT_TRUE(page_test::set_web_setting("enable-mock-capture-devices", false));
    ASSERT_TRUE(page().open("#/", "chat"));
    ASSERT_TRUE(page().evaluate(click("[data-action=\"open-live\"]")));
    ASSERT_TRUE(page().wait_for(kPanel + "?.dataset.state === 'idle'"));
  }
  static void TearDownTestSuite() { (void)page().evaluate("localStorage.removeItem('app_setting');"); }

  // Starts `mode` and answers the failure dialog's title and text after closing it; null when
  // no dialog showed.
  static json::value failure_of(const std::string& mode) {
    if (!page().evaluate(click("[data-live-mode=\"" + mode + "\"]"))) return nullptr;
    if (!page().wait_for(kTitle + " !== null", 30s)) return nullptr;
    json::value shown = evaluate_json(R"JS(
      return {
        title: document.querySelector('[data-testid="live-failure-title"]').textContent,
        text: document.querySelector('[data-testid="live-failure-text"]').textContent,
      };
    )JS");
    (void)page().evaluate(click("[data-action=\"live-failure-ok\"]"));
    (void)page().wait_for(kTitle + " === null");
    return shown;
  }
};

// Every mode asks for the microphone first: that start ends in the dialog naming it.
TEST_F(LiveWithoutDevices, VoiceScreenAndVideoSayThatNoMicrophoneWasFound) {
  const json::value devices =
      evaluate_json("return (await navigator.mediaDevices.enumerateDevices()).map((d) => d.kind);");
  ASSERT_EQ(json::serialize(devices), "[]");
  for (const std::string mode : {"audio", "screen", "video"}) {
    EXPECT_EQ(json::serialize(failure_of(mode)),
              R"({"title":"无法使用音视频设备","text":"未检测到可用的麦克风，请连接设备，并检查设备是否已在系统中启用。"})")
        << mode;
    EXPECT_TRUE(page().wait_for(kPanel + ".dataset.state === 'idle'")) << mode;
  }
}

}  // namespace
