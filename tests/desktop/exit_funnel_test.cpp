/*
 * Drives the exit gate through recording hooks: a request first asks whether storage holds the
 * exit, and an unheld one shuts the sessions down, leaves float mode and ends the loop with the
 * given code. A held request does none of this, so the exit has to be requested again once storage
 * lets go. The later exit event runs the session shutdown a second time.
 */
#include "desktop/exit_funnel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Recorder {
  bool hold = true;
  int holds_asked = 0;
  int shutdowns = 0;
  int floats_left = 0;
  std::vector<int> ended;

  // The hooks capture `this`, so the recorder must outlive the funnel and stay where it is.
  // Changing `hold` afterwards takes effect at the next request.
  desktop::ExitFunnel funnel() {
    return desktop::ExitFunnel({.storage_holds = [this] { ++holds_asked; return hold; },
                                .shutdown_sessions = [this] { ++shutdowns; },
                                .leave_float = [this] { ++floats_left; },
                                .end_loop = [this](int code) { ended.push_back(code); }});
  }
};

TEST(ExitFunnel, HeldExitsDoNothingUntilStorageLetsTheExitProceed) {
  Recorder r;
  auto funnel = r.funnel();

  EXPECT_EQ(funnel.request(0), desktop::ExitFunnel::Outcome::held);
  EXPECT_EQ(funnel.request(0), desktop::ExitFunnel::Outcome::held);
  EXPECT_EQ(r.holds_asked, 2);
  EXPECT_EQ(r.shutdowns, 0);
  EXPECT_EQ(r.floats_left, 0);
  EXPECT_TRUE(r.ended.empty());
  EXPECT_FALSE(funnel.proceeding());

  r.hold = false;  // storage finished its flush and requests the exit again
  EXPECT_EQ(funnel.request(0), desktop::ExitFunnel::Outcome::proceeding);
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.floats_left, 1);
  EXPECT_EQ(r.ended, std::vector<int>{0});
  EXPECT_TRUE(funnel.proceeding());

  // The exit event shuts the sessions down once more; that is all it does.
  funnel.exited();
  EXPECT_EQ(r.shutdowns, 2);
  EXPECT_EQ(r.ended.size(), 1u);
}

TEST(ExitFunnel, AnUnheldExitProceedsAtOnceWithItsCode) {
  Recorder r;
  r.hold = false;
  auto funnel = r.funnel();
  EXPECT_EQ(funnel.request(3), desktop::ExitFunnel::Outcome::proceeding);
  EXPECT_EQ(r.shutdowns, 1);
  EXPECT_EQ(r.ended, std::vector<int>{3});
}

// A null storage hook counts as not holding, and the null session and float hooks are skipped, in
// exited() too.
TEST(ExitFunnel, MissingHooksLetTheExitProceed) {
  std::vector<int> ended;
  desktop::ExitFunnel funnel({.storage_holds = nullptr, .shutdown_sessions = nullptr,
                              .leave_float = nullptr, .end_loop = [&](int c) { ended.push_back(c); }});
  EXPECT_EQ(funnel.request(0), desktop::ExitFunnel::Outcome::proceeding);
  funnel.exited();
  EXPECT_EQ(ended, std::vector<int>{0});
}

}  // namespace
