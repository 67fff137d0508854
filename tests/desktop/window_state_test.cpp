// Window size memory: which sizes are saved, what the file holds, which stored sizes are
// accepted on which monitor, and when the file is written.
#include "desktop/window_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <sstream>

#include "../support/fake_window.hpp"
#include "../support/main_thread.hpp"
#include "../support/temp_dir.hpp"
#include "common/runtime.hpp"
#include "desktop/main_hop.hpp"

namespace {

namespace ws = desktop::window_state;
using test_support::FakeWindow;

// A file that is missing or can't be opened reads as an empty string, which lets wait_for_file()
// poll before the file exists.
std::string content(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The stream is a temporary, so the text is flushed and the file closed when the statement ends.
// The directory must exist already.
void put(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Width and height are physical pixels; the code under test divides by the scale. A monitor at the
// origin is enough, as no case looks at the position.
desktop::Monitor monitor(std::uint32_t width, std::uint32_t height, double scale = 1.0) {
  return desktop::Monitor{{0, 0}, {width, height}, scale};
}

// Sizes go in as physical pixels and come out as logical ones, and the limits apply after the
// division by the scale: 1921×1160 at scale 2 is 960.5×580 and is saved, while 758 wide at scale 2
// is 379 and is not.
TEST(WindowSizeSave, OnlyNormalWindowsOfAtLeast380By580AreSaved) {
  struct Case {
    const char* name;
    desktop::PhysicalSize size;
    double scale;
    const char* state;  // "minimized", "maximized", "fullscreen" or ""
    std::optional<desktop::LogicalSize> saved;
  };
  // The float square needs no state of its own to be left out: its height of 380 is under 580, so
  // float mode can't replace the remembered size.
  const Case cases[] = {
      {"narrow", {379, 800}, 1, "", std::nullopt},
      {"short", {800, 579}, 1, "", std::nullopt},
      {"smallest", {380, 580}, 1, "", desktop::LogicalSize{380, 580}},
      {"usual", {960, 680}, 1, "", desktop::LogicalSize{960, 680}},
      {"scaled", {1921, 1160}, 2, "", desktop::LogicalSize{960.5, 580}},
      {"scaled too narrow", {758, 1200}, 2, "", std::nullopt},
      {"float square", {380, 380}, 1, "", std::nullopt},
      {"minimized", {960, 680}, 1, "minimized", std::nullopt},
      {"maximized", {1280, 1000}, 1, "maximized", std::nullopt},
      {"fullscreen", {1280, 1024}, 1, "fullscreen", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window;
    window.scale = c.scale;
    window.is_minimized = std::string(c.state) == "minimized";
    window.is_maximized = std::string(c.state) == "maximized";
    window.is_fullscreen = std::string(c.state) == "fullscreen";
    const auto saved = ws::size_to_save(window, c.size);
    // Two layers: the result says whether the window could be asked, the optional inside it
    // whether there is a size to save. A size that is turned down is an empty optional, not an
    // error.
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, c.saved);
  }
  FakeWindow window;
  // The error of the failing question is passed on, and the list of questions shows that asking
  // stops there: fullscreen is not reached.
  window.fail_on = "maximized";
  EXPECT_EQ(ws::size_to_save(window, {960, 680}).error(), "maximized failed");
  EXPECT_EQ(window.asked, (std::vector<std::string>{"minimized", "maximized"}));
}

TEST(WindowSizeFile, HoldsTwoFloatsWrittenThroughATemporaryName) {
  test_support::TempDir dir;
  const auto file = dir / "config/ai.quorvane.desktop/window-size.json";
  // Neither directory under the fresh temporary one exists yet, so write() has to create them.
  ASSERT_TRUE(ws::write(file, {960, 680}));
  // Whole numbers keep their ".0", so the file holds floats whatever the size.
  EXPECT_EQ(content(file), "[960.0,680.0]");
  ASSERT_TRUE(ws::write(file, {921.6, 580}));
  EXPECT_EQ(content(file), "[921.6,580.0]");
  EXPECT_FALSE(std::filesystem::exists(dir / "config/ai.quorvane.desktop/window-size.json.tmp"));
  EXPECT_EQ(ws::read(file), (desktop::LogicalSize{921.6, 580}));

  // A directory that cannot be written keeps the old file whole.
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 0500), 0);
  // Mode bits don't hold back a privileged user such as root, so the refusal is tested just where
  // the directory really is closed to writing.
  if (::access(file.parent_path().c_str(), W_OK) != 0) {
    EXPECT_FALSE(ws::write(file, {1000, 700}));
    EXPECT_EQ(content(file), "[921.6,580.0]");
  }
  ::chmod(file.parent_path().c_str(), 0700);
}

TEST(WindowSizeFile, OnlyAnArrayOfTwoNumbersIsRead) {
  test_support::TempDir dir;
  const auto file = dir / "window-size.json";
  struct Case {
    const char* text;
    std::optional<desktop::LogicalSize> read;
  };
  // Spaces around the array and whole numbers are fine. Anything after the array, a third number
  // or a number in quotes makes the whole file count as absent, not as partly usable.
  const Case cases[] = {
      {"[960.0,680.0]", desktop::LogicalSize{960, 680}},
      {" \n\t[1000, 700]\n ", desktop::LogicalSize{1000, 700}},
      {"[380,580]", desktop::LogicalSize{380, 580}},
      {"[960.0]", std::nullopt},
      {"[960.0,680.0,1.0]", std::nullopt},
      {"\"960x680\"", std::nullopt},
      {"[960.0,680.0] x", std::nullopt},
      {"[960.0,680.0][1,2]", std::nullopt},
      {"[\"960\",680]", std::nullopt},
      {"{\"width\":960,\"height\":680}", std::nullopt},
      {"[960.0,680.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(file, c.text);
    EXPECT_EQ(ws::read(file), c.read);
  }
  EXPECT_EQ(ws::read(dir / "missing.json"), std::nullopt);
  // A directory in the file's place gives the same empty answer as a missing file.
  EXPECT_EQ(ws::read(dir.path()), std::nullopt);
}

TEST(WindowSizeRestore, BoundsAndDefaults) {
  struct Case {
    const char* name;
    std::optional<desktop::Monitor> monitor;
    std::optional<desktop::LogicalSize> stored;
    desktop::LogicalSize chosen;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The bound is 0.9 of the monitor's logical size, and a stored size must lie strictly below it:
  // of 2000 that is 1800, so 1799 passes and 1800 does not. One bad side drops the whole stored
  // size: 379×700 gives 960×680, not 380×700. The default is cut to the bound, 1024 × 0.9 = 921.6,
  // but not below the minimum: 400×500 would give 360×450, so 380×580 is taken.
  const Case cases[] = {
      {"no monitor, no file", std::nullopt, std::nullopt, {960, 680}},
      {"no monitor, stored", std::nullopt, desktop::LogicalSize{1200, 850}, {1200, 850}},
      {"no monitor, at the fixed bound", std::nullopt, desktop::LogicalSize{1280, 850}, {960, 680}},
      {"1024x768: the default is bounded", monitor(1024, 768), std::nullopt, {921.6, 680}},
      {"1024x768 at scale 2", monitor(2048, 1536, 2), std::nullopt, {921.6, 680}},
      {"width at 0.9 of the work area refused",
       monitor(2000, 1200),
       desktop::LogicalSize{1800, 700},
       {960, 680}},
      {"one point less accepted",
       monitor(2000, 1200),
       desktop::LogicalSize{1799, 700},
       {1799, 700}},
      {"height at 0.9 refused", monitor(2000, 1000), desktop::LogicalSize{1000, 900}, {960, 680}},
      {"width 379 refused", monitor(2000, 1200), desktop::LogicalSize{379, 700}, {960, 680}},
      {"width 380 accepted", monitor(2000, 1200), desktop::LogicalSize{380, 700}, {380, 700}},
      {"height 579 refused", monitor(2000, 1200), desktop::LogicalSize{700, 579}, {960, 680}},
      {"height 580 accepted", monitor(2000, 1200), desktop::LogicalSize{700, 580}, {700, 580}},
      {"infinite refused", std::nullopt, desktop::LogicalSize{inf, 700}, {960, 680}},
      {"tiny monitor: the minimum wins", monitor(400, 500), std::nullopt, {380, 580}},
      {"tiny monitor accepts nothing",
       monitor(400, 500),
       desktop::LogicalSize{380, 580},
       {380, 580}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = ws::choose(c.stored, ws::bound(c.monitor));
    // Products with 0.9 aren't exact in binary floating point, hence the small tolerance.
    EXPECT_NEAR(chosen.width, c.chosen.width, 1e-9);
    EXPECT_NEAR(chosen.height, c.chosen.height, 1e-9);
  }
  // The height of the bound needs a look of its own: the default of 680 is under 691.2, so the
  // table's result doesn't show it.
  const auto b = ws::bound(monitor(1024, 768));
  EXPECT_NEAR(b.width, 921.6, 1e-9);
  EXPECT_NEAR(b.height, 691.2, 1e-9);
}

TEST(WindowSizeRestore, SizesFromTheFileOnTheCurrentElseThePrimaryMonitorThenCentres) {
  test_support::TempDir dir;
  const auto file = dir / "window-size.json";
  put(file, "[1100.0,700.0]");
  {
    FakeWindow window;
    window.current = monitor(1024, 768);  // bound 921.6 × 691.2: the stored size is refused
    window.primary = monitor(3000, 2000);
    ASSERT_TRUE(ws::restore(window, file));
    // Both monitors are asked for even though there is a current one. The primary, with a bound of
    // 2700×1800, would have taken 1100×700, so the smaller size proves that the current one
    // decides.
    EXPECT_EQ(window.asked, (std::vector<std::string>{"current_monitor", "primary_monitor"}));
    EXPECT_EQ(window.log, (std::vector<std::string>{"set_size 921.6x680", "center"}));
  }
  {
    FakeWindow window;
    window.primary = monitor(3000, 2000);
    ASSERT_TRUE(ws::restore(window, file));
    EXPECT_EQ(window.log, (std::vector<std::string>{"set_size 1100x700", "center"}));
  }
  {
    FakeWindow window;  // no monitor at all; the path could not be resolved
    // A path that can't be resolved is treated like a missing file: restore() still succeeds, with
    // the default size.
    ASSERT_TRUE(ws::restore(window, common::fail("no home")));
    EXPECT_EQ(window.log, (std::vector<std::string>{"set_size 960x680", "center"}));
  }
  // A call that fails isn't the same as having no monitor: each of these ends restore() with that
  // call's error.
  for (const char* failing : {"current_monitor", "primary_monitor", "set_size", "center"}) {
    SCOPED_TRACE(failing);
    FakeWindow window;
    window.fail_on = failing;
    EXPECT_EQ(ws::restore(window, file).error(), std::string(failing) + " failed");
  }
}

// The size memory with a real runtime and a fake main thread.
class SizeMemory : public testing::Test {
 protected:
  // Timers run on the global runtime and writes on its blocking pool. The callbacks keep `this`,
  // so the fixture's window and file must outlive their use. The settle time picks the case's
  // path: an hour leaves the saving to flush(), a few milliseconds leave it to the timer.
  std::shared_ptr<ws::SizeMemory> memory(std::chrono::milliseconds settle) {
    return std::make_shared<ws::SizeMemory>(
        [this]() -> common::Result<std::filesystem::path> { return file; },
        [this] { return &window; },
        ws::SizeMemory::Options{.timers = common::runtime::global().executor(),
                                .writer = common::runtime::global().blocking_pool().get_executor(),
                                .settle = settle});
  }
  // Runs f on the main thread and waits for it.
  template <class F>
  void on_main(F f) {
    // A failed ASSERT inside f returns from f alone, so the promise is still set and the test
    // thread doesn't hang.
    std::promise<void> done;
    desktop::on_main([&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }
  bool wait_for_file(const std::string& expected) {
    // Gives up after about ten seconds, 1000 rounds of 10 ms; a match ends the wait at once.
    for (int i = 0; i < 1000; ++i) {
      if (content(file) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // `file` is built from `dir`, so the order of these two matters. The fake main thread comes last
  // and is therefore destroyed first, while the window it works on still exists.
  test_support::TempDir dir;
  std::filesystem::path file = dir / "config/window-size.json";
  FakeWindow window;
  test_support::FakeMainThread main_thread;
};

TEST_F(SizeMemory, ADragIsSavedOnceAtExitAsItsLastSize) {
  auto sizes = memory(std::chrono::hours(1));
  on_main([&] {
    // Twenty-one sizes, 800 to 1000 in steps of 10, with a settle time that can't run out during
    // the test. So no file may exist before the flush, and afterwards it holds the last size.
    for (std::uint32_t w = 800; w <= 1000; w += 10) sizes->resized({w, 700});
  });
  EXPECT_FALSE(std::filesystem::exists(file));
  on_main([&] { ASSERT_TRUE(sizes->flush()); });
  EXPECT_EQ(content(file), "[1000.0,700.0]");
  // Nothing is waiting any more.
  put(file, "[1.0,2.0]");
  // A second flush that wrote again would replace the marker text put there just before.
  on_main([&] { ASSERT_TRUE(sizes->flush()); });
  EXPECT_EQ(content(file), "[1.0,2.0]");
}

TEST_F(SizeMemory, ASizeIsSavedOnceResizingSettles) {
  auto sizes = memory(std::chrono::milliseconds(20));
  on_main([&] {
    sizes->resized({900, 700});
    sizes->resized({1000, 720});
  });
  // No flush here: the timer alone must bring the file about, with the later of the two sizes.
  EXPECT_TRUE(wait_for_file("[1000.0,720.0]")) << content(file);
  EXPECT_FALSE(std::filesystem::exists(dir / "config/window-size.json.tmp"));
}

TEST_F(SizeMemory, TheWindowIsJudgedWhenTheSizeIsSaved) {
  auto sizes = memory(std::chrono::hours(1));
  on_main([&] {
    sizes->resized({1000, 720});
    // The size was fine when it was reported, but the window is maximised by the time of the
    // flush, and that is what counts. Having nothing to save is still a success.
    window.is_maximized = true;
    ASSERT_TRUE(sizes->flush());
  });
  EXPECT_FALSE(std::filesystem::exists(file));
  on_main([&] {
    window.is_maximized = false;
    // The window is a normal one again, so now the width of 379, one under the minimum, is what
    // keeps the file from being written.
    sizes->resized({379, 720});
    ASSERT_TRUE(sizes->flush());
  });
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
