// Float mode on a fake window: what is saved, what is set, what is restored, and what stays
// after a failing step.
#include "desktop/float_mode.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "../support/fake_window.hpp"
#include "../support/main_thread.hpp"

namespace {

using test_support::FakeWindow;

// The starting values differ from the float ones (380x380, kept above, not resizable), so a step
// missed on the way back shows up. The opacity exists twice, on the window and in
// `current_opacity`, and both start at 0.8.
class FloatMode : public testing::Test {
 protected:
  FloatMode() {
    window.size = {1200, 800};
    window.position = {-40, 25};
    window.above = false;
    window.is_resizable = true;
    window.opacity = 0.8;
    **current_opacity.lock() = 0.8;
  }

  common::Status set(bool on) { return desktop::set_float(window, slot, current_opacity, on); }
  // The slot holds the saved state exactly while the window floats. The star unwraps the result of
  // lock(), which can be an error, and the arrow reaches the optional through the guard.
  bool floating() { return (*slot.lock())->has_value(); }
  double opacity() { return **current_opacity.lock(); }

  // Window work runs on the main thread; here the test's own thread is it.
  test_support::InlineMainThread main_thread;
  FakeWindow window;
  desktop::FloatSlot slot;
  common::Guarded<double> current_opacity{1.0};
};

TEST_F(FloatMode, EnteringAndLeavingPutsEverythingBack) {
  ASSERT_TRUE(set(true));
  EXPECT_EQ(window.asked,
            (std::vector<std::string>{"inner_size", "outer_position", "keep_above", "resizable", "maximized"}));
  // The minimum drops to 380x380 before the size is set, because the normal minimum height of 580
  // would stand in the way of a height of 380.
  EXPECT_EQ(window.log, (std::vector<std::string>{"set_keep_above true", "set_min_size 380x380",
                                                  "set_size 380x380", "set_resizable false"}));
  ASSERT_TRUE(floating());
  const auto saved = **slot.lock();
  EXPECT_EQ(saved->saved_size, (desktop::PhysicalSize{1200, 800}));
  EXPECT_EQ(saved->saved_position, (desktop::PhysicalPosition{-40, 25}));
  EXPECT_EQ(saved->saved_opacity, 0.8);
  EXPECT_FALSE(saved->saved_always_on_top);
  EXPECT_TRUE(saved->saved_resizable);

  // While floating, the focus handling dims the window and records it.
  window.opacity = 0.3;
  **current_opacity.lock() = 0.3;

  window.log.clear();
  ASSERT_TRUE(set(false));
  // Leaving restores the saved 0.8 and not the dimmed 0.3. The size was read in physical pixels
  // and goes back through set_physical_size, so no scale factor comes between the two.
  EXPECT_EQ(window.log,
            (std::vector<std::string>{"set_resizable true", "set_keep_above false",
                                      "set_min_size 380x580", "set_physical_size 1200x800",
                                      "set_position -40,25", "set_opacity 0.8"}));
  EXPECT_FALSE(floating());
  EXPECT_EQ(window.size, (desktop::PhysicalSize{1200, 800}));
  EXPECT_EQ(window.position, (desktop::PhysicalPosition{-40, 25}));
  EXPECT_FALSE(window.above);
  EXPECT_TRUE(window.is_resizable);
  EXPECT_EQ(window.min_size, (desktop::LogicalSize{380, 580}));
  EXPECT_EQ(window.opacity, 0.8);
  EXPECT_EQ(opacity(), 0.8);
}

// These flags are the opposite of the fixture's, so a leave that merely wrote fixed values would
// fail here.
TEST_F(FloatMode, SavedFlagsComeBackAsTheyWere) {
  window.above = true;
  window.is_resizable = false;
  ASSERT_TRUE(set(true));
  ASSERT_TRUE(set(false));
  EXPECT_TRUE(window.above);
  EXPECT_FALSE(window.is_resizable);
}

// The window is maximised again only after its normal size and position are back, so the geometry
// underneath is the 1200x800 one and not the float size.
TEST_F(FloatMode, AMaximisedWindowFloatsUnmaximisedAndComesBackMaximised) {
  window.is_maximized = true;
  ASSERT_TRUE(set(true));
  EXPECT_EQ(window.log, (std::vector<std::string>{"unmaximize", "set_keep_above true", "set_min_size 380x380",
                                                  "set_size 380x380", "set_resizable false"}));
  EXPECT_FALSE(window.is_maximized);
  window.log.clear();
  ASSERT_TRUE(set(false));
  EXPECT_EQ(window.log,
            (std::vector<std::string>{"set_resizable true", "set_keep_above false",
                                      "set_min_size 380x580", "set_physical_size 1200x800",
                                      "set_position -40,25", "maximize", "set_opacity 0.8"}));
  EXPECT_TRUE(window.is_maximized);
  EXPECT_FALSE(floating());
}

// A second enter must not read the window again: it would save the 380x380 float size as the one
// to restore. Hence no queries and no steps.
TEST_F(FloatMode, EnteringTwiceKeepsTheFirstGeometry) {
  ASSERT_TRUE(set(true));
  window.log.clear();
  window.asked.clear();
  ASSERT_TRUE(set(true));
  EXPECT_TRUE(window.log.empty());
  EXPECT_TRUE(window.asked.empty());
  ASSERT_TRUE(set(false));
  EXPECT_EQ(window.size, (desktop::PhysicalSize{1200, 800}));
  EXPECT_EQ(window.position, (desktop::PhysicalPosition{-40, 25}));
}

// An empty slot makes leaving a successful no-op, so a caller need not check the mode first.
TEST_F(FloatMode, LeavingWhileNormalChangesNothing) {
  ASSERT_TRUE(set(false));
  EXPECT_TRUE(window.log.empty());
  EXPECT_TRUE(window.asked.empty());
  EXPECT_EQ(opacity(), 0.8);
}

// Each query fails in turn with the log still empty, even the last one, "maximized". This pins
// down that all reads come before the first change and before the slot is filled.
TEST_F(FloatMode, AFailingReadChangesNothing) {
  for (const char* query : {"inner_size", "outer_position", "keep_above", "resizable", "maximized"}) {
    SCOPED_TRACE(query);
    window.fail_on = query;
    EXPECT_EQ(set(true).error(), std::string(query) + " failed");
    EXPECT_FALSE(floating());
    EXPECT_TRUE(window.log.empty());
  }
}

// Two steps have already changed the window when set_size fails, so the slot must be filled before
// the steps start. That is what lets a later leave undo the half-finished enter.
TEST_F(FloatMode, AFailingStepWhileEnteringLeavesTheWindowFloating) {
  window.fail_on = "set_size";
  EXPECT_EQ(set(true).error(), "set_size failed");
  EXPECT_TRUE(floating());
  EXPECT_EQ(window.log, (std::vector<std::string>{"set_keep_above true", "set_min_size 380x380"}));
  window.fail_on.clear();
  ASSERT_TRUE(set(false));
  EXPECT_FALSE(window.above);
  EXPECT_EQ(window.min_size, (desktop::LogicalSize{380, 580}));
}

// The slot is emptied only after a complete restoration. A failed leave keeps the saved state and
// the recorded 0.3, and the second leave runs all its steps again, including those that worked
// before.
TEST_F(FloatMode, AFailingStepWhileLeavingKeepsTheSavedStateForASecondLeave) {
  ASSERT_TRUE(set(true));
  **current_opacity.lock() = 0.3;
  window.fail_on = "set_position";
  EXPECT_EQ(set(false).error(), "set_position failed");
  EXPECT_TRUE(floating());
  EXPECT_EQ(opacity(), 0.3);

  window.fail_on.clear();
  window.log.clear();
  ASSERT_TRUE(set(false));
  EXPECT_EQ(window.log.size(), 6u);  // the whole restoration again
  EXPECT_FALSE(floating());
  EXPECT_EQ(window.position, (desktop::PhysicalPosition{-40, 25}));
  EXPECT_EQ(window.opacity, 0.8);
  EXPECT_EQ(opacity(), 0.8);
}

// An exception thrown inside with() poisons the lock. From then on entering and leaving both
// return the lock's error before they touch the window.
TEST_F(FloatMode, APoisonedLockIsReported) {
  (void)slot.with(
      [](std::optional<desktop::FloatState>&) -> int { throw std::runtime_error("inside"); });
  EXPECT_EQ(set(true).error(), common::kPoisonedLock);
  EXPECT_EQ(set(false).error(), common::kPoisonedLock);
  EXPECT_TRUE(window.log.empty());
}

}  // namespace
