// The desktop functions in the application's own web view under a window manager (openbox on
// the suite's Xvfb, the mouse through xdotool): the window-on-top switch and the float control
// change what the window manager shows, a right click on selected text opens the host's menu,
// and a screen stream made from capture_frame frames plays.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"
// Xlib defines macros (Status, Bool) that the project's headers use as names: after them.
#include "context/config.hpp"
#include "../support/window_manager.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

// Drives the application's main window from two sides, through the page's scripts and through the
// X server, so a test can compare what the page claims with what the window manager did. One
// window manager serves the whole suite, while each test gets its own X client. SetUp must pass
// before a test touches either, and the tests share the application's window, so each puts back
// the state it changed.
class DesktopPage : public testing::Test {
 protected:
  static void SetUpTestSuite() { wm_ = std::make_unique<test_support::WindowManager>(); }
  static void TearDownTestSuite() { wm_.reset(); }

  void SetUp() override {
    // The skip comes before the readiness check, so a machine without the tools skips the tests
    // instead of failing them. GoogleTest does not run the test body after a skip or a fatal
    // failure here.
    if (!test_support::WindowManager::installed()) GTEST_SKIP() << "openbox and xdotool are needed (scripts/install-deps.sh)";
    ASSERT_TRUE(wm_->ready()) << "openbox did not start";
    ASSERT_NE(x_.get(), nullptr);
  }

  ::Window main_window() {
    // A function that returns a value cannot use ASSERT, so a missing window is recorded as a
    // failure and returned as 0; callers stop on that 0 before using the handle.
    const std::optional<::Window> shown = x_.wait_for_shown("main");
    EXPECT_TRUE(shown.has_value());
    return shown.value_or(0);
  }

  // Reads the state kept on the X window, independent of what the page's own switch displays.
  bool above(::Window w) { return x_.has_state(w, "_NET_WM_STATE_ABOVE"); }

  static std::unique_ptr<test_support::WindowManager> wm_;
  test_support::XClient x_;
};

std::unique_ptr<test_support::WindowManager> DesktopPage::wm_;

TEST_F(DesktopPage, TheWindowOnTopSwitchChangesTheWindowManagersStateAndShowsTheHostsAnswer) {
  const ::Window main = main_window();
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(page().open("#/settings", "settings"));
  // A script expression, not a stored element: every use looks the switch up again, for reading as
  // well as for clicking.
  const std::string toggle = "document.querySelector('[data-action=\"always-top\"]')";
  ASSERT_TRUE(page().wait_for(toggle + "?.getAttribute('aria-checked') === 'false'"));
  EXPECT_FALSE(above(main));

  ASSERT_TRUE(page().evaluate(toggle + ".click();"));
  // The window state and the page's attribute change in separate processes, so each is polled on
  // its own and neither is expected first.
  EXPECT_TRUE(test_support::wait_until([&] { return above(main); }));
  EXPECT_TRUE(page().wait_for(toggle + ".getAttribute('aria-checked') === 'true'"));

  // The second click also leaves the window off the top for the tests that follow.
  ASSERT_TRUE(page().evaluate(toggle + ".click();"));
  EXPECT_TRUE(test_support::wait_until([&] { return !above(main); }));
  EXPECT_TRUE(page().wait_for(toggle + ".getAttribute('aria-checked') === 'false'"));
}

TEST_F(DesktopPage, TheFloatControlMakesASmallWindowOnTopAndRestoresTheOldOne) {
  const ::Window main = main_window();
  ASSERT_NE(main, 0u);
  // The control belongs to the chat's live panel; its tooltips and the panel's title are
  // checked in each language.
  struct Language {
    const char* setting;
    const char* restore;
    const char* minimise;
  };
  // Each pass ends with the window back at its old size and off the top, which the second pass
  // relies on when it waits for the default size again.
  for (const Language& language : {Language{"zh-CN", "恢复", "最小化"}, Language{"en-US", "Restore", "Minimise"}}) {
    SCOPED_TRACE(language.setting);
    ASSERT_TRUE(page().evaluate("localStorage.setItem('app_setting', JSON.stringify({data: {style: {language: " +
                                js_string(language.setting) + "}}}));"));
    ASSERT_TRUE(page().open("#/", "chat"));
    ASSERT_TRUE(page().evaluate(page_test::click("[data-action=\"open-live\"]")));
    const std::string control = "document.querySelector('[data-action=\"float-window\"]')";
    ASSERT_TRUE(page().wait_for(control + "?.dataset.floating === 'false'"));
    // A fresh home opens the window at its default size; on a busy machine the window manager
    // may not have applied it yet, and the float control keeps the size the window has when it
    // is used.
    ASSERT_TRUE(test_support::wait_until([&] {
      const auto g = x_.geometry(main);
      return g.width == context::kDefaultWidth && g.height == context::kDefaultHeight;
    })) << x_.geometry(main).width << "x" << x_.geometry(main).height;
    const auto before = x_.geometry(main);

    ASSERT_TRUE(page().evaluate(control + ".click();"));
    // The title names what the next click does, so it reads "Restore" while the window floats and
    // "Minimise" once it is back.
    EXPECT_TRUE(page().wait_for(control + ".dataset.floating === 'true' && " + control + ".title === " +
                                js_string(language.restore)));
    // Size and on-top state must hold in the same poll; reaching 380x380 alone is not enough.
    EXPECT_TRUE(test_support::wait_until([&] {
      const auto g = x_.geometry(main);
      return g.width == 380 && g.height == 380 && above(main);
    }));
    // While floating, the panel fills the small window, its title on one line.
    EXPECT_TRUE(page().wait_for("document.querySelector('[data-testid=\"live-panel\"]').classList.contains('is-floating')"));
    // The X window can have its new size before the page is laid out again, so the title is
    // measured only once the page itself reports the small width.
    EXPECT_TRUE(page().wait_for("innerWidth === 380"));
    // A line height of "normal" parses to NaN, and 1.2 times the font size stands in: a 15 px font
    // gives 18 px, so a 36 px high title counts as 2 lines. The extra pixel in the cut test
    // absorbs rounding of the two widths.
    const json::value title = evaluate_json(R"JS(
      const title = document.querySelector('.qvx-live__title');
      const style = getComputedStyle(title);
      const line = Number.parseFloat(style.lineHeight) || Number.parseFloat(style.fontSize) * 1.2;
      return { lines: Math.round(title.getBoundingClientRect().height / line),
               cut: title.scrollWidth > title.clientWidth + 1, text: title.textContent };
    )JS");
    EXPECT_EQ(title.at("lines").to_number<int>(), 1) << json::serialize(title);
    EXPECT_FALSE(title.at("cut").as_bool()) << json::serialize(title);

    ASSERT_TRUE(page().evaluate(control + ".click();"));
    EXPECT_TRUE(page().wait_for(control + ".dataset.floating === 'false' && " + control + ".title === " +
                                js_string(language.minimise)));
    EXPECT_TRUE(test_support::wait_until([&] {
      const auto g = x_.geometry(main);
      return g.width == before.width && g.height == before.height && !above(main);
    })) << "before " << before.width << "x" << before.height << ", now " << x_.geometry(main).width
        << "x" << x_.geometry(main).height << (above(main) ? ", on top" : "");
  }
  ASSERT_TRUE(page().evaluate("localStorage.removeItem('app_setting');"));
}

TEST_F(DesktopPage, ARightClickOnSelectedTextOpensTheHostsMenu) {
  const ::Window main = main_window();
  ASSERT_NE(main, 0u);
  ASSERT_TRUE(page().open("#/settings", "settings"));
  ASSERT_TRUE(test_support::activate(main));
  // The heading's centre in window coordinates: the web view lies below the menu bar.
  const json::value where = evaluate_json(R"JS(
    const heading = document.querySelector('[data-view="settings"] h1');
    const range = document.createRange();
    range.selectNodeContents(heading);
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    const box = heading.getBoundingClientRect();
    return { x: Math.round(box.left + 8), y: Math.round(box.top + box.height / 2), inner: innerHeight, text: getSelection().toString() };
  )JS");
  ASSERT_TRUE(where.is_object());
  EXPECT_FALSE(where.at("text").as_string().empty());
  const auto g = x_.geometry(main);
  // What the window has beyond the page's inner height is taken as the menu bar above it: a 768 px
  // window with 740 px inside gives 28, which is added to every page y.
  const auto top = static_cast<std::int64_t>(g.height) - where.at("inner").to_number<std::int64_t>();
  const auto x = where.at("x").to_number<std::int64_t>();
  const auto y = top + where.at("y").to_number<std::int64_t>();
  // Without this check a menu already open would satisfy the wait after the click.
  ASSERT_FALSE(x_.popup_menu().has_value());
  // Button 3 is the right button, and the coordinates are relative to the given window. The point
  // lies 8 px inside the heading's left edge at half its height, so it falls on the selected text.
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove", "--window", std::to_string(main), std::to_string(x),
                                       std::to_string(y), "click", "3"}),
            0);
  EXPECT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
  // The menu has to be gone before the test ends, or it would still be open for the next one.
  ASSERT_TRUE(test_support::press("Escape"));
  EXPECT_TRUE(test_support::wait_until([&] { return !x_.popup_menu().has_value(); }));
  ASSERT_TRUE(page().evaluate("getSelection().removeAllRanges();"));
}

TEST_F(DesktopPage, AScreenStreamFromCaptureFramePlaysFramesUntilItsTrackIsStopped) {
  ASSERT_TRUE(page().open("#/skills", "skills"));
  // A video frame callback fires once per registration, so count registers itself again until the
  // fifth frame. If frames stop coming, the promise rejects after 20 s with the number reached,
  // well inside the 40 s allowed for the whole script. The track's state is read after stop, so it
  // shows the end of the stream.
  const json::value result = evaluate_json(R"JS(
    const host = await import('./assets/host.js');
    const api = host.useNativeApi();
    const sources = await api.getDisplaySources();
    const stream = await api.getDisplayMediaStream({ width: 640, audio: false });
    const track = stream.getVideoTracks()[0];
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    document.body.append(video);
    await video.play();
    let frames = 0;
    let size = {};
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('frames: ' + frames)), 20000);
      const count = (now, metadata) => {
        frames += 1;
        size = { width: metadata.width, height: metadata.height };
        if (frames >= 5) {
          clearTimeout(timer);
          resolve();
        } else {
          video.requestVideoFrameCallback(count);
        }
      };
      video.requestVideoFrameCallback(count);
    });
    const settings = track.getSettings();
    track.stop();
    video.remove();
    return { sources, ...size, settings, frames, state: track.readyState };
  )JS", 40s);
  ASSERT_TRUE(result.is_object()) << json::serialize(result);
  const auto& sources = result.at("sources").as_array();
  ASSERT_FALSE(sources.empty());
  EXPECT_TRUE(sources[0].at("id").as_string().starts_with("screen:"));
  EXPECT_EQ(sources[0].at("kind").as_string(), "screen");
  // The 1280x1024 screen scaled to the requested width.
  EXPECT_EQ(result.at("width").to_number<int>(), 640);
  // 640 is half of 1280, so the height is half of 1024: the aspect ratio is kept although only a
  // width was requested.
  EXPECT_EQ(result.at("height").to_number<int>(), 512);
  EXPECT_GE(result.at("frames").to_number<int>(), 5);
  EXPECT_EQ(result.at("state").as_string(), "ended");
}

}  // namespace
