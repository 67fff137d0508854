// The chat's live panel in the application's own web view. With WebKit's generated capture
// devices, voice and video ask the host for their permissions (its media flags then hold them,
// and the web view's permission request is granted by them) and show the devices' stream; the
// screen is chosen from the host's displays and its capture_frame stream plays. Where the web
// view cannot capture, the start ends in the dialog "无法使用音视频设备" with the page's text.
#include <gtest/gtest.h>

#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/desktop_state.hpp"
#include "page_fixture.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::evaluate_json;
using page_test::page;

const std::string kPanel = "document.querySelector('[data-testid=\"live-panel\"]')";

// Opens the chat with the live panel shown and no stream running.
void open_live_panel() {
  ASSERT_TRUE(page().open("#/", "chat"));
  ASSERT_TRUE(page().evaluate(click("[data-action=\"open-live\"]")));
  ASSERT_TRUE(page().wait_for(kPanel + "?.dataset.state === 'idle'"));
}

// Script: what the panel's video shows once it has drawn a frame (or its audio track).
const char* const kShown = R"JS(
  const video = document.querySelector('[data-testid="live-video"]');
  const stream = video.srcObject;
  if (!stream) return null;
  if (stream.getVideoTracks().length > 0) {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no frame drawn')), 20000);
      video.requestVideoFrameCallback(() => { clearTimeout(timer); resolve(); });
    });
  }
  const shown = (track) => ({ kind: track.kind, state: track.readyState });
  return {
    tracks: stream.getTracks().map(shown).sort((a, b) => a.kind.localeCompare(b.kind)),
    width: video.videoWidth,
    visible: getComputedStyle(video).display !== 'none',
    audioNote: document.querySelector('[data-testid="live-audio"]') !== null,
  };
)JS";

class LivePage : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(page().evaluate(
        "localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: 'zh-CN'}}}));"));
    ASSERT_TRUE(page_test::set_web_setting("enable-mock-capture-devices", true));
  }
  static void TearDownTestSuite() { (void)page().evaluate("localStorage.removeItem('app_setting');"); }
};

TEST_F(LivePage, VideoAndVoiceAskTheHostAndShowTheDevicesStream) {
  ASSERT_NO_FATAL_FAILURE(open_live_panel());
  auto& media = page().app().states.get<app::MediaPermissions>();

  ASSERT_TRUE(page().evaluate(click("[data-live-mode=\"video\"]")));
  ASSERT_TRUE(page().wait_for(kPanel + ".dataset.state === 'live'", 30s))
      << page().evaluate("return document.querySelector('[data-testid=\"live-failure-text\"]')?.textContent").value_or("");
  // The wrapper asked the host first: its flags are what let the web view grant the devices.
  EXPECT_TRUE(media.microphone.load());
  EXPECT_TRUE(media.camera.load());
  json::value shown = evaluate_json(kShown, 40s);
  ASSERT_TRUE(shown.is_object()) << json::serialize(shown);
  EXPECT_EQ(json::serialize(shown.at("tracks")),
            R"([{"kind":"audio","state":"live"},{"kind":"video","state":"live"}])");
  EXPECT_GT(shown.at("width").to_number<int>(), 0);
  EXPECT_TRUE(shown.at("visible").as_bool());

  ASSERT_TRUE(page().evaluate(click("[data-live-mode=\"audio\"]")));
  ASSERT_TRUE(page().wait_for(kPanel + ".dataset.mode === 'audio' && " + kPanel + ".dataset.state === 'live'", 30s));
  shown = evaluate_json(kShown, 40s);
  ASSERT_TRUE(shown.is_object()) << json::serialize(shown);
  EXPECT_EQ(json::serialize(shown.at("tracks")), R"([{"kind":"audio","state":"live"}])");
  EXPECT_FALSE(shown.at("visible").as_bool());
  EXPECT_TRUE(shown.at("audioNote").as_bool());

  // Ending the panel stops the devices.
  const json::value stopped = evaluate_json(R"JS(
    const tracks = document.querySelector('[data-testid="live-video"]').srcObject.getTracks();
    document.querySelector('[data-action="live-end"]').click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    return { panel: document.querySelector('[data-testid="live-panel"]') !== null, states: tracks.map((t) => t.readyState) };
  )JS");
  EXPECT_EQ(json::serialize(stopped), R"({"panel":false,"states":["ended"]})");
}

TEST_F(LivePage, TheScreenIsChosenFromTheHostsDisplaysAndItsStreamPlays) {
  ASSERT_NO_FATAL_FAILURE(open_live_panel());
  ASSERT_TRUE(page().evaluate(click("[data-live-mode=\"screen\"]")));
  ASSERT_TRUE(page().wait_for(kPanel + ".dataset.state === 'choosing'", 30s));
  const json::value options = evaluate_json(R"JS(
    return [...document.querySelectorAll('[data-testid="live-display"] option')].map((o) => o.value);
  )JS");
  ASSERT_TRUE(options.is_array() && !options.as_array().empty()) << json::serialize(options);
  EXPECT_TRUE(options.as_array()[0].as_string().starts_with("screen:"));

  ASSERT_TRUE(page().evaluate(click("[data-action=\"live-share\"]")));
  ASSERT_TRUE(page().wait_for(kPanel + ".dataset.state === 'live'", 30s))
      << page().evaluate("return document.querySelector('[data-testid=\"live-failure-text\"]')?.textContent").value_or("");
  const json::value shown = evaluate_json(kShown, 40s);
  ASSERT_TRUE(shown.is_object()) << json::serialize(shown);
  // The capture_frame frames, scaled to 1024 px, with the microphone's sound.
  EXPECT_EQ(json::serialize(shown.at("tracks")),
            R"([{"kind":"audio","state":"live"},{"kind":"video","state":"live"}])");
  EXPECT_EQ(shown.at("width").to_number<int>(), 1024);
  ASSERT_TRUE(page().evaluate(click("[data-action=\"live-end\"]")));
}

TEST_F(LivePage, AWebViewThatCannotCaptureEndsTheStartInTheDialogWithThePagesText) {
  ASSERT_TRUE(page_test::set_web_setting("enable-media-stream", false));
  ASSERT_NO_FATAL_FAILURE(open_live_panel());
  ASSERT_TRUE(page().evaluate(click("[data-live-mode=\"video\"]")));
  const std::string title = "document.querySelector('[data-testid=\"live-failure-title\"]')";
  ASSERT_TRUE(page().wait_for(title + " !== null", 30s))
      << page().evaluate(R"JS(
           const p = document.querySelector('[data-testid="live-panel"]');
           const d = await navigator.mediaDevices.enumerateDevices();
           return [p.dataset.state, p.dataset.mode, d.map((x) => x.kind)];
         )JS").value_or("?");
  const json::value dialog = evaluate_json(R"JS(
    return {
      title: document.querySelector('[data-testid="live-failure-title"]').textContent,
      text: document.querySelector('[data-testid="live-failure-text"]').textContent,
      button: document.querySelector('[data-action="live-failure-ok"]').textContent.trim(),
      state: document.querySelector('[data-testid="live-panel"]').dataset.state,
    };
  )JS");
  ASSERT_TRUE(dialog.is_object()) << json::serialize(dialog);
  EXPECT_EQ(dialog.at("title").as_string(), "无法使用音视频设备");
  EXPECT_EQ(dialog.at("text").as_string(), "当前环境不支持音视频采集，请使用支持的浏览器或桌面客户端。");
  EXPECT_EQ(dialog.at("button").as_string(), "确定");
  EXPECT_EQ(dialog.at("state").as_string(), "idle");
  ASSERT_TRUE(page().evaluate(click("[data-action=\"live-failure-ok\"]")));
  EXPECT_TRUE(page().wait_for(title + " === null"));
  EXPECT_TRUE(page_test::set_web_setting("enable-media-stream", true));
}

}  // namespace
