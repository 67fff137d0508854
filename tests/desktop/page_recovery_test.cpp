#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "desktop/page_recovery.hpp"

namespace {

using desktop::PageRecovery;
using desktop::WebProcessEnd;
using Step = PageRecovery::Step;
using namespace std::chrono_literals;

const PageRecovery::Clock::time_point kStart{};

// Ends at the given offsets from kStart, each with the step the policy answers.
struct Case {
  const char* name;
  std::vector<PageRecovery::Clock::duration> ends;
  std::vector<Step> steps;
};

TEST(PageRecovery, ReloadsUntilThirdEndWithinAMinuteThenAsks) {
  const std::vector<Case> cases = {
      {"one end", {0s}, {Step::reload}},
      {"three quick ends", {0s, 1s, 2s}, {Step::reload, Step::reload, Step::ask}},
      {"spread over more than a minute", {0s, 30s, 60s, 90s, 120s},
       {Step::reload, Step::reload, Step::reload, Step::reload, Step::reload}},
      {"the first end has left the minute", {0s, 50s, 61s, 62s},
       {Step::reload, Step::reload, Step::reload, Step::ask}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRecovery recovery;
    std::vector<Step> steps;
    for (auto at : c.ends) steps.push_back(recovery.ended(WebProcessEnd::crashed, kStart + at));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(PageRecovery, MemoryEndsCountAndRequestedEndsAreIgnored) {
  PageRecovery recovery;
  EXPECT_EQ(recovery.ended(WebProcessEnd::requested, kStart), Step::ignore);
  EXPECT_EQ(recovery.ended(WebProcessEnd::memory_limit, kStart + 1s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::requested, kStart + 2s), Step::ignore);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 3s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::memory_limit, kStart + 4s), Step::ask);
}

TEST(PageRecovery, WhileAskingNothingElseHappensAndReloadStartsTheCountAgain) {
  PageRecovery recovery;
  for (auto at : {0s, 1s}) recovery.ended(WebProcessEnd::crashed, kStart + at);
  ASSERT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 2s), Step::ask);
  EXPECT_TRUE(recovery.asking());
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 3s), Step::ignore);

  recovery.answered(true);
  EXPECT_FALSE(recovery.asking());
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 4s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 5s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 6s), Step::ask);

  // Quitting keeps the count: should the exit not go through, the next end asks again.
  recovery.answered(false);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 7s), Step::ask);
}

}  // namespace
