// The dialog commands with the real GTK file chooser under Xvfb and a window manager: each
// command shows its dialog with its own title, Escape answers null, and a folder typed into
// the location field answers that folder. The window manager
// (openbox) lets xdotool activate the dialog so that the key reaches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../shell/temp_home.hpp"
#include "common/runtime.hpp"
#include "common/workers.hpp"
#include "desktop/gtk/layout_threads.hpp"
#include "desktop/ipc.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "../support/processes.hpp"
#include "../support/thread_limit.hpp"
#include "../support/time_scale.hpp"
#include "window_manager.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

class StopRuntime : public testing::Environment {
 public:
  void TearDown() override { common::runtime::global().stop(); }
};
const auto* const kStopRuntime = testing::AddGlobalTestEnvironment(new StopRuntime);

using test_support::have_program;
using test_support::wait_until;

pid_t spawn(const std::vector<std::string>& args, int out_fd = -1) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs a program to its end and answers what it printed, or nothing when it failed.
std::optional<std::string> output_of(const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t pid = spawn(args, pipe_fds[1]);
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return std::nullopt;
  }
  return out;
}

// The visible window whose title is exactly `title`.
std::optional<std::string> window_titled(const std::string& title) {
  auto ids = output_of({"xdotool", "search", "--onlyvisible", "--name", "."});
  if (!ids) return std::nullopt;
  std::stringstream lines(*ids);
  for (std::string id; std::getline(lines, id);) {
    auto name = output_of({"xdotool", "getwindowname", id});
    if (name && *name == title + "\n") return id;
  }
  return std::nullopt;
}

struct Answer {
  int status = 0;
  std::string body;
};

std::future<Answer> dispatch_on_main(app::App& app, const std::string& command) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  desktop::on_main([&app, command, promise] {
    desktop::ipc::Request request;
    request.command = command;
    request.origin = "qvxapp://localhost";
    request.window_label = "main";
    request.content_type = "application/json";
    request.body = "{}";
    desktop::ipc::Invocation call(std::move(request), nullptr,
                                  [promise](desktop::ipc::Response response) {
                                    promise->set_value(Answer{response.status, response.body});
                                  });
    if (!app::dispatch(app, call)) promise->set_value(Answer{0, "not handled"});
  });
  return future;
}

// The application's shell under openbox with the dialog commands wired to the real chooser.
// `drive` runs on a thread of its own once the shell is set up; the loop ends after it.
void with_dialogs(const std::function<void(app::App&)>& drive) {
  const pid_t window_manager = spawn({"openbox", "--sm-disable"});
  ASSERT_GT(window_manager, 0);
  ASSERT_TRUE(wait_until(gui_test::window_manager_running)) << "openbox did not start";

  app::App app;
  app::register_states(app);
  std::promise<void> ready;
  desktop::Shell* shell_ptr = nullptr;
  desktop::Shell shell("ai.quorvane.test.dialogs" + std::to_string(::getpid()),
                       {.setup = [&] { ready.set_value(); },
                        .later_launch = nullptr,
                        .exit_requested = [&](int) { shell_ptr->quit(1); },
                        .exiting = nullptr});
  shell_ptr = &shell;
  app.file_chooser = [&shell] { return &shell.file_chooser(); };
  ASSERT_TRUE(shell.build());
  std::thread driver([&] {
    // A shell that never gets set up (no session bus answer, say) fails here instead of
    // leaving the test to its time limit.
    if (ready.get_future().wait_for(test_support::scaled(60s)) != std::future_status::ready) {
      ADD_FAILURE() << "the shell was not set up";
    } else {
      drive(app);
    }
    desktop::on_main([&] { shell.quit(0); });
  });
  EXPECT_EQ(shell.run({"test_dialogs_gui"}), 0);
  driver.join();
  ::kill(window_manager, SIGTERM);
  ::waitpid(window_manager, nullptr, 0);
}

// Waits for the dialog titled `title`, activates it and sends each of `keys` to it: a key
// name for `xdotool key`, or text to type when it starts with "type:".
bool answer_dialog(const std::string& title, const std::vector<std::string>& keys) {
  std::optional<std::string> window;
  if (!wait_until([&] { return (window = window_titled(title)).has_value(); })) return false;
  (void)output_of({"xdotool", "windowactivate", "--sync", *window});
  for (const auto& key : keys) {
    if (key.starts_with("type:")) {
      // Typed once the location field has the focus, and the next key only once the field
      // holds the whole text: keys sent earlier would go to the file list on a slow machine.
      const std::string text = key.substr(5);
      (void)wait_until([] { return gui_test::focused_location_text().has_value(); });
      (void)output_of({"xdotool", "type", "--delay", "30", "--clearmodifiers", text});
      (void)wait_until([&] {
        const auto held = gui_test::focused_location_text();
        return held && held->starts_with(text);  // completion may add a selected tail
      });
    } else {
      (void)output_of({"xdotool", "key", "--clearmodifiers", key});
    }
  }
  return true;
}

std::string wait_answer(std::future<Answer>& answer) {
  if (answer.wait_for(test_support::scaled(20s)) != std::future_status::ready) return "no answer";
  const Answer a = answer.get();
  return std::to_string(a.status) + " " + a.body;
}

TEST(DialogsUnderAWindowManager, EachCommandShowsItsTitleAndEscapeAnswersNull) {
  if (!have_program("openbox") || !have_program("xdotool"))
    GTEST_SKIP() << "openbox and xdotool are needed";
  shell_test::TempHome home;
  struct Seen {
    std::string command, title, answer;
    bool found = false;
  };
  std::vector<Seen> seen = {{"storage_backup_path", std::string(app::kBackupDialogTitle)},
                            {"storage_pick_directory", std::string(app::kStorageFolderDialogTitle)},
                            {"project_directory_change", "选择项目保存位置"}};
  with_dialogs([&](app::App& app) {
    for (auto& s : seen) {
      auto answer = dispatch_on_main(app, s.command);
      s.found = answer_dialog(s.title, {"Escape"});
      s.answer = wait_answer(answer);
      if (s.answer == "no answer") break;
    }
  });
  for (const auto& s : seen) {
    SCOPED_TRACE(s.command);
    EXPECT_TRUE(s.found) << "no window titled " << s.title;
    EXPECT_EQ(s.answer, "200 null");
  }
}

// A folder typed into the location field (Ctrl+L, the path, then Enter or the accept button
// through its mnemonic Alt+O) is the answer, with or without a trailing slash, in each folder
// dialog.
TEST(DialogsUnderAWindowManager, ATypedFolderPathAndEnterAnswerThatFolder) {
  if (!have_program("openbox") || !have_program("xdotool"))
    GTEST_SKIP() << "openbox and xdotool are needed";
  shell_test::TempHome home;
  const auto typed = home.root() / "typed root";
  const auto other = home.root() / "other";
  std::filesystem::create_directories(typed / "inside");
  std::filesystem::create_directories(other);
  struct Case {
    std::string command, title, path, confirm, expected, answer;
    bool found = false;
  };
  std::vector<Case> cases = {
      {"project_directory_change", "选择项目保存位置", typed.string(), "Return",
       "200 {\"directory\":\"" + typed.string() + "\"}"},
      {"storage_pick_directory", std::string(app::kStorageFolderDialogTitle),
       other.string() + "/", "Return", "200 \"" + other.string() + "\""},
      {"storage_pick_directory", std::string(app::kStorageFolderDialogTitle),
       (typed / "inside").string(), "alt+o", "200 \"" + (typed / "inside").string() + "\""},
  };
  with_dialogs([&](app::App& app) {
    for (auto& c : cases) {
      auto answer = dispatch_on_main(app, c.command);
      c.found = answer_dialog(c.title, {"ctrl+l", "type:" + c.path, c.confirm});
      c.answer = wait_answer(answer);
      if (c.answer == "no answer") {
        (void)answer_dialog(c.title, {"Escape"});
        c.answer += " after: " + wait_answer(answer);
      }
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.path + " " + c.confirm);
    EXPECT_TRUE(c.found) << "no window titled " << c.title;
    EXPECT_EQ(c.answer, c.expected);
  }
}

// A dialog is laid out only where the threads pango may start for its text can run: with the
// task limit reached the check refuses with the system's text (and the dialog is not shown,
// where laying it out would abort the process); with room for them it passes.
TEST(LayoutThreads, RefusedAtTheTaskLimitAndGrantedWithRoom) {
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  for (const std::size_t room : {std::size_t{0}, desktop::gtk::kLayoutThreads - 1}) {
    thread_limit::allow(room);
    const auto refused = desktop::gtk::layout_threads();
    thread_limit::allow(1000);
    ASSERT_FALSE(refused) << room;
    EXPECT_TRUE(refused.error().starts_with(common::kThreadFailed)) << refused.error();
  }
  thread_limit::allow(desktop::gtk::kLayoutThreads);
  const auto granted = desktop::gtk::layout_threads();
  thread_limit::allow(1000);
  EXPECT_TRUE(granted) << granted.error();
}

}  // namespace
