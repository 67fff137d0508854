// The shell's window wiring without a display: the menu handler, the application menu from
// the context, the media decision, and the seams of float mode and size memory at start-up,
// on resize and at exit.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "../support/fake_window.hpp"
#include "../support/main_thread.hpp"
#include "app/app.hpp"
#include "app/desktop_state.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "temp_home.hpp"

namespace {

using test_support::FakeWindow;

// Gives back the raw bytes of a file. One that cannot be opened reads as an empty string, so a
// missing size file shows up as a failed comparison, not as an exception.
std::string content(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Member order matters here: home_ comes before app_, so the environment already points into the
// temporary folder when the App is built, and that folder is removed only after the App is gone.
class WindowWiring : public testing::Test {
 protected:
  WindowWiring() {
    app::register_states(app_);
    app_.find_window = [this](std::string_view label) -> desktop::Window* {
      // Only the label "main" resolves, and only while has_window_ is set; clearing that flag
      // makes the App see no window although window_ still exists and can be inspected.
      return label == "main" && has_window_ ? &window_ : nullptr;
    };
    // With these two stubs an exit request runs through to end_loop, which records the code in
    // exits_ in place of ending a loop.
    app_.seams.storage_request_exit = [](app::App&) { return false; };
    app_.seams.shutdown_sessions = [](app::App&) {};
    app_.end_loop = [this](int code) { exits_.push_back(code); };
    app_.make_funnel();
  }

  std::filesystem::path size_file() { return app::window_size_file().value(); }

  shell_test::TempHome home_;
  test_support::InlineMainThread main_thread_;
  app::App app_;
  FakeWindow window_;
  bool has_window_ = true;
  std::vector<int> exits_;
};

TEST_F(WindowWiring, MenuItems) {
  window_.show();
  app_.menu_item("app-hide");
  EXPECT_FALSE(window_.visible());
  EXPECT_TRUE(exits_.empty());

  // Three toggles go open, closed, open. The counter ends at 2 because it rises on an opening and
  // not on the closing between them.
  app_.menu_item("toggle-devtools");
  EXPECT_TRUE(window_.view.inspector_open());
  app_.menu_item("toggle-devtools");
  EXPECT_FALSE(window_.view.inspector_open());
  app_.menu_item("toggle-devtools");
  EXPECT_TRUE(window_.view.inspector_open());
  EXPECT_EQ(window_.view.inspectors, 2);

  // An id the handler does not know must be ignored: exits_ afterwards holds the single 0 that
  // app-quit put there.
  app_.menu_item("unknown");
  app_.menu_item("app-quit");
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(WindowWiring, WithoutAMainWindowOnlyQuitActs) {
  // The window is shown but cannot be found, so its unchanged state proves that neither item
  // reached it by another way.
  has_window_ = false;
  window_.show();
  app_.menu_item("app-hide");
  app_.menu_item("toggle-devtools");
  EXPECT_TRUE(window_.visible());
  EXPECT_FALSE(window_.view.inspector_open());
  app_.menu_item("app-quit");
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(WindowWiring, ApplicationMenuFromTheContextAndTheArguments) {
  app_.context = std::make_unique<context::Context>(
      context::build_on_large_stack([](std::string_view) { return context::AssetResponse{}; }));
  app_.argv = {"quorvaneai"};
  auto menu = app_.application_menu();
  EXPECT_EQ(menu.product_name, "Tessaly AI");
  EXPECT_EQ(menu.version, app_.context->package.version.to_string());
  EXPECT_EQ(menu.submenus.size(), 2u);
  EXPECT_FALSE(app_.devtools());

  // The flag counts behind another argument too, here a link, and adds a third submenu to the two
  // that are there without it.
  app_.argv = {"quorvaneai", "quorvane://bridge/open", "--devtools"};
  menu = app_.application_menu();
  ASSERT_EQ(menu.submenus.size(), 3u);
  EXPECT_EQ(menu.submenus[2].title, "开发");
  EXPECT_TRUE(app_.devtools());
}

TEST_F(WindowWiring, MediaIsGrantedFromTheRequestedFlags) {
  // Of the three flags only the second is set, the one the stored camera permission answers.
  const desktop::MediaRequest camera{"qvxapp://localhost/index.html", false, true, false};
  EXPECT_FALSE(app_.grant_media(camera));
  app_.states.get<app::MediaPermissions>().camera = true;
  EXPECT_TRUE(app_.grant_media(camera));
  // Every requested flag has to be permitted. With just the camera allowed, a request that also
  // sets the first flag is refused as a whole.
  EXPECT_FALSE(app_.grant_media({"qvxapp://localhost/index.html", true, true, false}));
}

TEST_F(WindowWiring, TheSizeIsRestoredAtStartAndSavedAtExit) {
  std::filesystem::create_directories(size_file().parent_path());
  std::ofstream(size_file()) << "[1000.0,700.0]";
  // At scale 1.0 a 1920x1080 monitor has room for the stored 1000x700, so the size is applied
  // unchanged and the window is then centred; the log fixes that order.
  window_.primary = desktop::Monitor{{0, 0}, {1920, 1080}, 1.0};
  ASSERT_TRUE(app_.seams.restore_window(app_));
  EXPECT_EQ(window_.log, (std::vector<std::string>{"set_size 1000x700", "center"}));

  // The settle time of one hour keeps the timer from firing during the test, so a changed file can
  // only come from the exit.
  app_.window_sizes = std::make_shared<desktop::window_state::SizeMemory>(
      &app::window_size_file, [this] { return app_.main_window(); },
      desktop::window_state::SizeMemory::Options{
          .timers = common::runtime::global().executor(),
          .writer = common::runtime::global().blocking_pool().get_executor(),
          .settle = std::chrono::hours(1)});
  app_.window_resized(1100, 750);
  // A resize while floating is not remembered.
  (**app_.states.get<app::DesktopState>().float_state.lock()) = app::FloatState{};
  // Were this size remembered, the exit would write 380x380 over 1100x750. The lock taken on the
  // line above is released at the end of that statement, so it is not held during this call.
  app_.window_resized(380, 380);
  (**app_.states.get<app::DesktopState>().float_state.lock()).reset();
  EXPECT_EQ(content(size_file()), "[1000.0,700.0]");

  // The exit must write the pending size at once, without waiting for the settle time.
  app_.request_exit(0);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(content(size_file()), "[1100.0,750.0]");
}

TEST_F(WindowWiring, TheExitLeavesFloatMode) {
  // Set before floating starts, since this is the size that leaving float mode has to bring back.
  window_.size = {1200, 800};
  auto& desktop = app_.states.get<app::DesktopState>();
  ASSERT_TRUE(desktop::set_float(window_, desktop.float_state, desktop.current_opacity, true));
  ASSERT_TRUE(window_.above);
  app_.request_exit(0);
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_FALSE(window_.above);
  EXPECT_EQ(window_.size, (desktop::PhysicalSize{1200, 800}));
  // An emptied float state shows that the mode was really left, beyond the window merely looking
  // normal again.
  EXPECT_FALSE((*desktop.float_state.lock())->has_value());
}

}  // namespace
