// What the shell does when the web process of the main window's page ends without being asked
// to (a crash, an out-of-memory kill, a graphics driver fault): the page is loaded again with a
// short note, unless its process keeps ending, in which case the user chooses between loading
// it again and quitting. Everything the page shows lives in the host (the chat database, the
// files), so a new load loses at most a draft being typed. The note and the question are in the
// page's language.
//
// The policy holds no GUI; the app wires it to the window. Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gui.hpp"

namespace desktop {

// Why a web view's web process ended.
enum class WebProcessEnd {
  crashed,
  memory_limit,  // ended for using more memory than allowed
  requested,     // ended through the web view's own API (never by this host)
};

// The language of the page's interface. The host's texts about the page (the note and the
// question below) are shown in it, since the page is gone when they show; the native menus keep
// their own language.
enum class PageLanguage { chinese, english };

// The language the page shows: `reported` when it is one the page reports ("zh-CN", "en-US"),
// else the one the page picks by itself: Chinese when `system_language` begins with "zh" in any
// case, English otherwise.
PageLanguage page_language(std::optional<std::string_view> reported,
                           std::string_view system_language);

// The system language the web view gives the page: the name of the LC_CTYPE locale
// ("zh_CN.UTF-8", "C.UTF-8"). Main thread (it reads the process's locale).
std::string system_language();

// The host's texts when the page's web process ends, in one language.
struct PageRecoveryTexts {
  // The note shown in the window while the page loads again.
  std::string_view reloaded_notice;
  // The question once the page's process has ended PageRecovery::kLimit times within
  // PageRecovery::kWithin, and its two buttons.
  std::string_view failing_title;
  std::string_view failing_message;
  std::string_view reload_button;
  std::string_view quit_button;
};

inline constexpr PageRecoveryTexts kChineseRecoveryTexts{
    .reloaded_notice = "页面意外停止运行，已重新加载。已保存的聊天记录不受影响。",
    .failing_title = "页面无法正常运行",
    .failing_message =
        "显示页面的进程在短时间内多次意外结束。已保存的聊天记录不受影响。\n"
        "可以重新加载页面，或退出应用。",
    .reload_button = "重新加载",
    .quit_button = "退出"};

inline constexpr PageRecoveryTexts kEnglishRecoveryTexts{
    .reloaded_notice =
        "The page stopped unexpectedly and was reloaded. Your saved chats are not affected.",
    .failing_title = "The page keeps stopping",
    .failing_message =
        "The process that shows the page ended unexpectedly several times in a short time. "
        "Your saved chats are not affected.\n"
        "You can reload the page or quit the app.",
    .reload_button = "Reload",
    .quit_button = "Quit"};

const PageRecoveryTexts& page_recovery_texts(PageLanguage language);

// The question in `language`: its reload button confirms; its quit button, Escape and closing
// the box quit.
Question page_failing_question(PageLanguage language);

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 3;
  static constexpr Clock::duration kWithin = std::chrono::seconds(60);

  enum class Step {
    ignore,  // an end the host asked for, or one while the question is open
    reload,  // load the page again and show the reloaded notice
    ask,     // show page_failing_question(); the page stays gone until it is answered
  };

  // The page's web process ended at `now`. An unasked end counts; the answer is `ask` when
  // this end makes kLimit counted ends within kWithin up to `now`, else `reload`.
  Step ended(WebProcessEnd end, Clock::time_point now);

  // The question was answered: `reload` forgets the ends counted so far (the user asked for
  // the new start). Either way the question is no longer open.
  void answered(bool reload);

  bool asking() const { return asking_; }

 private:
  std::deque<Clock::time_point> ends_;
  bool asking_ = false;
};

}  // namespace desktop
