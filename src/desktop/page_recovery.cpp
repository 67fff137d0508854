#include "desktop/page_recovery.hpp"

#include <string>

namespace desktop {

Question page_failing_question() {
  return Question{.title = std::string(kPageFailingTitle),
                  .message = std::string(kPageFailingMessage),
                  .confirm = std::string(kReloadButton),
                  .cancel = std::string(kQuitButton),
                  .warning = true};
}

PageRecovery::Step PageRecovery::ended(WebProcessEnd end, Clock::time_point now) {
  if (end == WebProcessEnd::requested || asking_) return Step::ignore;
  while (!ends_.empty() && now - ends_.front() >= kWithin) ends_.pop_front();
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
