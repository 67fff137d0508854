// What the shell does when the web process of the main window's page ends without being asked
// to (a crash, an out-of-memory kill, a graphics driver fault): the page is loaded again with a
// short note, unless its process keeps ending, in which case the user chooses between loading
// it again and quitting. Everything the page shows lives in the host (the chat database, the
// files), so a new load loses at most a draft being typed.
//
// The policy holds no GUI; the app wires it to the window. Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string_view>

#include "desktop/gui.hpp"

namespace desktop {

// Why a web view's web process ended.
enum class WebProcessEnd {
  crashed,
  memory_limit,  // ended for using more memory than allowed
  requested,     // ended through the web view's own API (never by this host)
};

// The note shown in the window while the page loads again.
inline constexpr std::string_view kPageReloadedNotice =
    "页面意外停止运行，已重新加载。已保存的聊天记录不受影响。";

// The question once the page's process has ended kLimit times within kWithin.
inline constexpr std::string_view kPageFailingTitle = "页面无法正常运行";
inline constexpr std::string_view kPageFailingMessage =
    "显示页面的进程在短时间内多次意外结束。已保存的聊天记录不受影响。\n"
    "可以重新加载页面，或退出应用。";
inline constexpr std::string_view kReloadButton = "重新加载";
inline constexpr std::string_view kQuitButton = "退出";

// The question's buttons: "重新加载" confirms; "退出", Escape and closing the box quit.
Question page_failing_question();

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLimit = 3;
  static constexpr Clock::duration kWithin = std::chrono::seconds(60);

  enum class Step {
    ignore,  // an end the host asked for, or one while the question is open
    reload,  // load the page again and show kPageReloadedNotice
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
