/*
 * Decides whether an ended web process leads to a reload or a question, and picks the language and
 * texts for it. After ended() returns Step::ask, further ends are ignored until answered() is
 * called.
 */
#include "desktop/page_recovery.hpp"

#include <clocale>
#include <string>

#include "common/language.hpp"

namespace desktop {

PageLanguage page_language(std::optional<std::string_view> reported,
                           std::string_view system_language) {
  // An empty optional equals neither string, and the match is exact, so "zh-cn" also falls through
  // to the system language.
  if (reported == "zh-CN") return PageLanguage::chinese;
  if (reported == "en-US") return PageLanguage::english;
  return common::chinese_language(system_language) ? PageLanguage::chinese : PageLanguage::english;
}

std::string system_language() {
  // A null locale argument only queries the current setting and changes nothing.
  const char* name = std::setlocale(LC_CTYPE, nullptr);
  return name != nullptr ? name : "";
}

const PageRecoveryTexts& page_recovery_texts(PageLanguage language) {
  return language == PageLanguage::chinese ? kChineseRecoveryTexts : kEnglishRecoveryTexts;
}

Question page_failing_question(PageLanguage language) {
  const PageRecoveryTexts& texts = page_recovery_texts(language);
  return Question{.title = std::string(texts.failing_title),
                  .message = std::string(texts.failing_message),
                  .confirm = std::string(texts.reload_button),
                  .cancel = std::string(texts.quit_button),
                  .warning = true};
}

PageRecovery::Step PageRecovery::ended(WebProcessEnd end, Clock::time_point now) {
  if (end == WebProcessEnd::requested || asking_) return Step::ignore;
  while (!ends_.empty() && now - ends_.front() >= kWithin) ends_.pop_front();
  // Ends at 0, 30 and 59 seconds make three and ask; with the last at 60, the first has expired
  // and the page reloads.
  ends_.push_back(now);
  if (ends_.size() < kLimit) return Step::reload;
  asking_ = true;
  return Step::ask;
}

void PageRecovery::answered(bool reload) {
  asking_ = false;
  if (reload) ends_.clear();
}

}  // namespace desktop
