// The awaited file dialogs against a fake chooser on a fake main thread: the dialog is shown on
// the main thread and answered later from there, as GtkFileChooserNative's "response" does.
#include "desktop/file_dialogs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/fake_file_chooser.hpp"
#include "../support/main_thread.hpp"
#include "common/runtime.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/main_thread.hpp"

namespace {

namespace asio = boost::asio;
using desktop::FileDialogKind;
using Answer = common::Result<std::optional<std::string>>;

using FakeChooser = test_support::FakeFileChooser;

// Runs each dialog as a coroutine on the runtime while the test's thread plays the user through
// `chooser_`. The fake main thread is not part of the fixture: each test makes its own, so that it
// can end the loop before or during a dialog.
class FileDialogs : public testing::Test {
 protected:
  // Returns at once with a future. While the loop runs, the future stays unready until the test
  // answers the dialog, so get() has to come after the answer.
  std::future<Answer> open(FileDialogKind kind, std::string title, std::string name = "") {
    auto* chooser = &chooser_;
    // The lambda captures nothing and takes its values as parameters, which live in the coroutine
    // frame. Captures would die with the closure when open() returns, with the coroutine still to
    // run.
    auto task = [](desktop::FileChooser* c, FileDialogKind k, std::string t,
                   std::string n) -> asio::awaitable<Answer> {
      switch (k) {
        case FileDialogKind::save_file:
          co_return co_await desktop::save_file(*c, std::move(t), std::move(n));
        case FileDialogKind::pick_folder: co_return co_await desktop::pick_folder(*c, std::move(t));
        case FileDialogKind::open_file: break;
      }
      co_return co_await desktop::open_file(*c, std::move(t));
    };
    return asio::co_spawn(rt_.executor(), task(chooser, kind, std::move(title), std::move(name)),
                          asio::use_future);
  }

  common::runtime::Runtime rt_{2, 1};
  FakeChooser chooser_;
};

TEST_F(FileDialogs, AnswersTheChosenPathNullOnCancelAndReplacesInvalidUtf8) {
  test_support::FakeMainThread main_thread;
  struct Case {
    std::string name;
    FileDialogKind kind;
    std::string title;
    std::string suggested;
    desktop::FileChoice choice;
    Answer expected;
  };
  // The expected text differs from the choice only for invalid UTF-8: \xff and \xfe each become
  // U+FFFD (\xef\xbf\xbd), while the cut-off \xe4\xb8 becomes a single one, being the start of one
  // three-byte character. The literals are split before "b" because a hex escape would otherwise
  // swallow it as another digit. A cancel is a success without a path, not an error.
  const std::vector<Case> cases = {
      {"save with a suggested name", FileDialogKind::save_file, "导出对话", "对话 1.md",
       std::optional<std::string>("/home/u/文档/对话 1.md"), std::optional<std::string>("/home/u/文档/对话 1.md")},
      {"pick a folder", FileDialogKind::pick_folder, "选择项目文件夹", "",
       std::optional<std::string>("/home/u/项目"), std::optional<std::string>("/home/u/项目")},
      {"open a file", FileDialogKind::open_file, "选择 Node.js", "",
       std::optional<std::string>("/usr/bin/node"), std::optional<std::string>("/usr/bin/node")},
      {"cancel", FileDialogKind::open_file, "选择文件", "", std::optional<std::string>(),
       std::optional<std::string>()},
      {"cancelled save", FileDialogKind::save_file, "保存", "a.txt", std::optional<std::string>(),
       std::optional<std::string>()},
      {"invalid UTF-8", FileDialogKind::open_file, "选择文件", "",
       std::optional<std::string>("/tmp/a\xff\xfe" "b/\xe4\xb8.txt"),
       std::optional<std::string>("/tmp/a\xef\xbf\xbd\xef\xbf\xbd" "b/\xef\xbf\xbd.txt")},
      {"not a local path", FileDialogKind::pick_folder, "选择", "", common::fail("所选位置不是本地路径"),
       common::fail("所选位置不是本地路径")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = open(c.kind, c.title, c.suggested);
    const auto shown = chooser_.answer(c.choice);
    EXPECT_EQ(answer.get(), c.expected);
    EXPECT_TRUE(shown.on_main);
    EXPECT_EQ(shown.dialog.kind, c.kind);
    EXPECT_EQ(shown.dialog.title, c.title);
    EXPECT_EQ(shown.dialog.suggested_name, c.suggested);
  }
}

// choose_path does not replace invalid UTF-8 as the text dialogs do: \xff\xfe has to come back
// unchanged, since replaced bytes would name a different file.
TEST_F(FileDialogs, ChoosePathKeepsTheFileSystemBytes) {
  test_support::FakeMainThread main_thread;
  auto* chooser = &chooser_;
  auto task = [](desktop::FileChooser* c) -> asio::awaitable<desktop::FileChoice> {
    desktop::FileDialog dialog;
    dialog.kind = FileDialogKind::pick_folder;
    dialog.title = "选择";
    desktop::FileChoice chosen = co_await desktop::choose_path(*c, std::move(dialog));
    co_return chosen;
  };
  for (const desktop::FileChoice& choice :
       {desktop::FileChoice(std::optional<std::string>("/tmp/a\xff\xfe" "b")),
        desktop::FileChoice(std::optional<std::string>()),
        desktop::FileChoice(common::fail("不是本地路径"))}) {
    auto answer = asio::co_spawn(rt_.executor(), task(chooser), asio::use_future);
    const auto shown = chooser_.answer(choice);
    EXPECT_EQ(answer.get(), choice);
    EXPECT_EQ(shown.dialog.kind, FileDialogKind::pick_folder);
  }
}

TEST_F(FileDialogs, ADialogOpenWhenTheLoopEndsFailsWithTheText) {
  test_support::FakeMainThread main_thread;
  auto answer = open(FileDialogKind::save_file, "保存", "a.txt");
  // Without this wait the loop could end before the dialog is up, which is a different case from
  // an open dialog losing its loop.
  chooser_.wait_shown();
  main_thread.end();
  EXPECT_EQ(answer.get(), std::unexpected(std::string(desktop::kMainLoopEnded)));
}

// The inner scope starts and ends the main thread before the dialog is asked for. Nobody answers
// here, so the call has to fail by itself or get() would never return.
TEST_F(FileDialogs, NoDialogOnceTheLoopHasEnded) {
  { test_support::FakeMainThread main_thread; }
  EXPECT_EQ(open(FileDialogKind::open_file, "选择文件").get(),
            std::unexpected(std::string(desktop::kMainLoopEnded)));
}

}  // namespace
