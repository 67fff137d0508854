/*
 * Sends each kind of page script dialog through run_script_dialog with fake boxes, then checks
 * both the box shown and the answer returned. A value in the returned optional is the answer for
 * the page; nullopt means that no box was shown and the web view's own behaviour applies.
 */
#include "desktop/script_dialogs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the boxes asked for and answers confirm with a scripted button.
class FakeDialogs : public desktop::Dialogs {
 public:
  enum class Press { ok, cancel, escape };
  Press press = Press::ok;
  std::vector<std::string> shown;  // "<kind>|<title>|<message>"

  void alert(std::string_view title, std::string_view message) override {
    shown.push_back("alert|" + std::string(title) + "|" + std::string(message));
  }
  bool confirm(std::string_view title, std::string_view message) override {
    shown.push_back("confirm|" + std::string(title) + "|" + std::string(message));
    // Cancel and escape both give false, as only the OK button confirms.
    return press == Press::ok;
  }
};

TEST(ScriptDialogs, AlertShowsTheHintBoxWithThePageMessage) {
  FakeDialogs dialogs;
  // An alert offers no choice, so its answer is true once shown. The line break in the message
  // must survive.
  EXPECT_EQ(desktop::run_script_dialog(desktop::ScriptDialogKind::alert, "保存成功\n第二行", dialogs),
            std::optional<bool>(true));
  EXPECT_EQ(dialogs.shown, std::vector<std::string>{"alert|提示|保存成功\n第二行"});
}

TEST(ScriptDialogs, ConfirmAnswersWithTheButtonThatEndedTheBox) {
  struct Case {
    FakeDialogs::Press press;
    bool answer;
  };
  for (const auto& c : {Case{FakeDialogs::Press::ok, true}, Case{FakeDialogs::Press::cancel, false},
                        Case{FakeDialogs::Press::escape, false}}) {
    // New for each row, so that shown holds exactly one box.
    FakeDialogs dialogs;
    dialogs.press = c.press;
    EXPECT_EQ(desktop::run_script_dialog(desktop::ScriptDialogKind::confirm, "删除这个会话？", dialogs),
              std::optional<bool>(c.answer));
    EXPECT_EQ(dialogs.shown, std::vector<std::string>{"confirm|操作确认|删除这个会话？"});
  }
}

TEST(ScriptDialogs, PromptAndBeforeUnloadKeepTheWebViewDefault) {
  FakeDialogs dialogs;
  EXPECT_EQ(desktop::run_script_dialog(desktop::ScriptDialogKind::prompt, "名称", dialogs), std::nullopt);
  EXPECT_EQ(desktop::run_script_dialog(desktop::ScriptDialogKind::before_unload, "", dialogs), std::nullopt);
  // Neither kind may reach the fake, not even as an alert.
  EXPECT_TRUE(dialogs.shown.empty());
}

TEST(ScriptDialogs, ButtonTexts) {
  EXPECT_EQ(desktop::kOkButton, "确定");
  EXPECT_EQ(desktop::kCancelButton, "取消");
}

}  // namespace
