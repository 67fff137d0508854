/*
 * Feeds PageRecovery a made-up timeline of web process ends and checks the step it answers:
 * reload, ask or ignore. The time is passed in with each end, so no test has to wait. The object
 * remembers the recent ends and whether a question is open, so the order of calls within a test
 * matters: once ended() has answered ask, further ends are ignored until answered() is called. The
 * last test is separate and checks the language of the texts the user sees.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/page_recovery.hpp"

namespace {

using desktop::PageLanguage;
using desktop::PageRecovery;
using desktop::WebProcessEnd;
using Step = PageRecovery::Step;
using namespace std::chrono_literals;

const PageRecovery::Clock::time_point kStart{};

// Ends at the given offsets from kStart, each with the step the policy answers.
struct Case {
  const char* name;
  // Runs parallel to steps: the end at index i has to get the step at index i, so both need the
  // same length.
  std::vector<PageRecovery::Clock::duration> ends;
  std::vector<Step> steps;
};

TEST(PageRecovery, ReloadsUntilThirdEndWithinAMinuteThenAsks) {
  // In the last row the end at 0s is 61 s old when the third comes, so 50s and 61s count and the
  // page reloads; 62s then makes three and asks. In the row before it, the end at 60s still
  // reloads, so one exactly 60 s old no longer counts.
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
  // Only the ends at 1, 3 and 4 s count. If the requested ones did too, the limit would be reached
  // at 2 s.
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

  // Choosing reload empties the count: the ends at 4 and 5 s reload although the earlier ones are
  // only seconds old, and 6 s is the third of the new count.
  recovery.answered(true);
  EXPECT_FALSE(recovery.asking());
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 4s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 5s), Step::reload);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 6s), Step::ask);

  // Quitting keeps the count: should the exit not go through, the next end asks again.
  recovery.answered(false);
  EXPECT_EQ(recovery.ended(WebProcessEnd::crashed, kStart + 7s), Step::ask);
}

// The page's own choice: the language it reported, else Chinese for a system language that
// begins with "zh" in any case, else English.
TEST(PageRecovery, TextsAreInTheLanguageThePageShows) {
  struct LanguageCase {
    // No value means the page reported nothing, which is not the same as reporting an empty
    // string.
    std::optional<std::string_view> reported;
    std::string_view system;
    PageLanguage language;
  };
  // The "fr-FR" row shows that a reported language which is neither English nor Chinese does not
  // settle the matter: the system language decides, here Chinese.
  const LanguageCase cases[] = {
      {"en-US", "zh_CN.UTF-8", PageLanguage::english},
      {"zh-CN", "C.UTF-8", PageLanguage::chinese},
      {std::nullopt, "zh_TW.UTF-8", PageLanguage::chinese},
      {std::nullopt, "ZH", PageLanguage::chinese},
      {std::nullopt, "en_US.UTF-8", PageLanguage::english},
      {std::nullopt, "C", PageLanguage::english},
      {std::nullopt, "", PageLanguage::english},
      {"fr-FR", "zh_CN.UTF-8", PageLanguage::chinese},
      {"", "de_DE.UTF-8", PageLanguage::english},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reported.value_or("(none)")) + " / " + std::string(c.system));
    EXPECT_EQ(desktop::page_language(c.reported, c.system), c.language);
  }

  const auto english = desktop::page_failing_question(PageLanguage::english);
  EXPECT_EQ(english.title, "The page keeps stopping");
  EXPECT_EQ(english.confirm, "Reload");
  EXPECT_EQ(english.cancel, "Quit");
  EXPECT_TRUE(english.warning);
  const auto chinese = desktop::page_failing_question(PageLanguage::chinese);
  EXPECT_EQ(chinese.title, desktop::kChineseRecoveryTexts.failing_title);
  EXPECT_EQ(chinese.confirm, "重新加载");
  EXPECT_EQ(chinese.cancel, "退出");
  EXPECT_EQ(desktop::page_recovery_texts(PageLanguage::english).reloaded_notice,
            desktop::kEnglishRecoveryTexts.reloaded_notice);
}

}  // namespace
