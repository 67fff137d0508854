/*
 * Drives the application object without a real window system: start-up state, launches, exits,
 * float mode, dialogs, page recovery and file modes. The tests replace the callables on app::App
 * (find_window, dialogs, end_loop and the seams) with recorders, call the event methods directly
 * and then check what was recorded. A main thread from the test support is put in place where work
 * has to run there; letting it go out of scope before a call plays the case where the loop has
 * already ended. Tests that run coroutines start them on the shared runtime and block on a future.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/object.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/fake_window.hpp"
#include "../support/main_thread.hpp"
#include "../support/private_modes.hpp"
#include "temp_home.hpp"
#include "app/commands.hpp"
#include "app/exit_host.hpp"
#include "app/leftovers.hpp"
#include "common/runtime.hpp"
#include "desktop/main_thread.hpp"

#include "app/app.hpp"
#include "app/desktop_state.hpp"
#include "bridge/state.hpp"
#include "local_environment/settings.hpp"
#include "paths/directory_access.hpp"
#include "paths/files.hpp"
#include "storage/database.hpp"
#include "storage/state.hpp"

namespace {

using test_support::FakeMainThread;

using test_support::FakeWebView;
using test_support::FakeWindow;

TEST(App, StatesAreRegisteredOnceInTheirFixedOrder) {
  app::App app;
  app::register_states(app);
  EXPECT_EQ(app.states.order(),
            (std::vector<std::string>{"paths::directory_access::DirectoryAccessState",
                                      "node_runtime::sessions::RuntimeState",
                                      "local_environment::EnvironmentState", "bridge::BridgeState",
                                      "browser::BrowserState", "app::MediaPermissions",
                                      "app::DesktopState"}));
  ASSERT_TRUE(app.runtime);
  // The runtime must refer to the registered access state itself; a second instance would keep its
  // own separate grants.
  EXPECT_EQ(&app.runtime->access, &app.states.get<paths::directory_access::DirectoryAccessState>());
  EXPECT_EQ(*app.states.get<app::DesktopState>().current_opacity.lock().value(), 1.0);
  // Managing a second state of one type, or asking for one that was not registered, ends the
  // process. Each death statement runs in a child process, so this app is unaffected.
  EXPECT_DEATH(app.states.manage(std::make_shared<app::DesktopState>()), "already managed");
  EXPECT_DEATH(app.states.get<storage::StorageState>(), "is not managed");
}

TEST(App, BridgeDeepLinksShowTheWindowAndALaterLaunchAlwaysDoes) {
  app::App app;
  app::register_states(app);
  FakeWindow window;
  app.find_window = [&](std::string_view label) -> desktop::Window* {
    return label == "main" ? &window : nullptr;
  };
  auto& bridge_state = app.states.get<bridge::BridgeState>();
  ASSERT_TRUE(bridge::start(bridge_state, 0));  // deep links retry on the port of this start
  // The second argument marks a launch that came after the first. The count of shown is
  // cumulative: an option alone leaves 0, the bridge link makes it 1, another link leaves 1, and a
  // later launch without a link makes it 2.
  app.handle_launch({"quorvaneai", "--open-devtools"}, false);
  EXPECT_EQ(window.shown, 0);
  app.handle_launch({"quorvaneai", "quorvane://bridge/open"}, false);
  EXPECT_EQ(window.shown, 1);
  app.handle_launch({"quorvaneai", "quorvane://other/path"}, false);
  EXPECT_EQ(window.shown, 1);
  app.handle_launch({"quorvaneai"}, true);
  EXPECT_EQ(window.shown, 2);
}

TEST(App, ExitRequestsGoThroughStorageAndShutDownOnce) {
  app::App app;
  app::register_states(app);
  FakeWindow window;
  app.find_window = [&](std::string_view) -> desktop::Window* { return &window; };
  // True means storage still holds the exit back. The seam reads the variable at each call, so the
  // test can release the exit later.
  bool hold = true;
  int shutdowns = 0, floats = 0;
  std::vector<int> ended;
  app.seams.storage_request_exit = [&](app::App&) { return hold; };
  app.seams.shutdown_sessions = [&](app::App&) { ++shutdowns; };
  app.seams.leave_float = [&](app::App&) { ++floats; };
  app.end_loop = [&](int code) { ended.push_back(code); };
  app.make_funnel();

  // The checks below follow request_exit without waiting, so its work has to be finished when the
  // call returns.
  test_support::InlineMainThread main_thread;
  app.request_exit(0);
  app.request_exit(0);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_TRUE(ended.empty());
  hold = false;
  // Held requests leave nothing behind that blocks a later one: storage is asked again, and the
  // sessions are shut down once although this is the third request.
  app.request_exit(0);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(floats, 1);
  EXPECT_EQ(ended, std::vector<int>{0});
}

TEST(App, ResizeIsSavedOutsideFloatModeAndFocusDimsOnlyInIt) {
  app::App app;
  app::register_states(app);
  FakeWindow window;
  app.find_window = [&](std::string_view) -> desktop::Window* { return &window; };
  std::vector<std::pair<int, int>> saved;
  std::vector<double> applied;
  app.seams.save_window_size = [&](app::App&, int w, int h) { saved.emplace_back(w, h); };
  app.seams.apply_opacity = [&](app::App&, double o) { applied.push_back(o); };
  auto& desktop = app.states.get<app::DesktopState>();

  // float_state is still empty here, so the size is saved and losing focus leaves the opacity
  // alone. Giving it a value below is what switches to float mode.
  app.window_resized(1000, 700);
  app.window_focus_changed(false);
  EXPECT_EQ(saved, (std::vector<std::pair<int, int>>{{1000, 700}}));
  EXPECT_TRUE(applied.empty());

  **desktop.float_state.lock() = app::FloatState{};
  app.window_resized(380, 380);
  app.window_focus_changed(false);
  // In float mode losing focus dims to 0.3 and regaining it restores 1.0. Each change is both
  // applied to the window and stored in current_opacity.
  EXPECT_EQ(*desktop.current_opacity.lock().value(), 0.3);
  app.window_focus_changed(true);
  // Still the one entry from 1000 by 700: the 380 by 380 float size must not replace the normal
  // window size.
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(applied, (std::vector<double>{0.3, 1.0}));
  EXPECT_EQ(*desktop.current_opacity.lock().value(), 1.0);
}

TEST(App, ExternalRefusesOtherSchemes) {
  app::App app;
  std::vector<std::string> opened;
  app.open_uri = [&](const std::string& url) -> common::Status {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(app.external("https://example.com"));
  // The refusal comes before open_uri is called, so the mail address is missing from opened.
  EXPECT_EQ(app.external("mailto:x@example.com").error(), "仅支持 HTTP/HTTPS 链接");
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com"});
}

// Records each question and gives a preset answer. Set answer before asking, since it is read at
// the moment of the question.
class FakeDialogs : public desktop::Dialogs {
 public:
  void alert(std::string_view, std::string_view) override {}
  bool confirm(std::string_view, std::string_view) override { return false; }
  bool ask(const desktop::Question& question) override {
    // Overwritten by each question, so it tells the thread of the latest one only.
    on_main = desktop::is_main_thread();
    asked.push_back(question);
    return answer;
  }
  bool answer = true;
  bool on_main = false;
  std::vector<desktop::Question> asked;
};

// Asks on the runtime and waits for the answer.
bool ask(app::App& app, desktop::Question question) {
  // The calling thread blocks in get() until the question is answered, so the main thread that
  // answers must be a different one.
  return boost::asio::co_spawn(common::runtime::global().executor(), app.ask(std::move(question)),
                               boost::asio::use_future)
      .get();
}

TEST(App, QuestionsFromTheRuntimeAreAskedOnTheMainThread) {
  app::App app;
  FakeDialogs dialogs;
  app.dialogs = [&] { return &dialogs; };
  FakeMainThread main_thread;

  // The Node.js consent question: a warning with OK and Cancel, awaited by a coroutine.
  EXPECT_TRUE(ask(app, {.title = "本地代码运行环境", .message = "m", .warning = true}));
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_TRUE(dialogs.on_main);
  // The question set no button labels, so these are the defaults.
  EXPECT_EQ(dialogs.asked[0].confirm, "确定");
  EXPECT_EQ(dialogs.asked[0].cancel, "取消");
  EXPECT_TRUE(dialogs.asked[0].warning);

  // The storage exit question: its own buttons, answered asynchronously.
  dialogs.answer = false;
  std::promise<bool> answered;
  app::ShellExitHost host(app);
  // The answer comes through the callback, possibly after ask has returned; the future below waits
  // for it.
  host.ask({"退出前保存未完成", "text", "仍然退出", "返回并保留记录"}, [&](bool yes) { answered.set_value(yes); });
  EXPECT_FALSE(answered.get_future().get());
  ASSERT_EQ(dialogs.asked.size(), 2u);
  EXPECT_EQ(dialogs.asked[1].confirm, "仍然退出");
  EXPECT_EQ(dialogs.asked[1].cancel, "返回并保留记录");
  EXPECT_FALSE(dialogs.asked[1].warning);

}

common::Result<boost::json::value> open_environment_screen(app::App& app) {
  return boost::asio::co_spawn(common::runtime::global().executor(),
                               app::environment_command(app, {.action = "open"}),
                               boost::asio::use_future)
      .get();
}

// "open" of local_environment answers true only when the page ran the script.
TEST(App, OpeningTheEnvironmentScreenReportsFailures) {
  app::App app;
  app::register_states(app);
  FakeWindow window;
  app.find_window = [&](std::string_view label) -> desktop::Window* {
    return label == "main" ? &window : nullptr;
  };
  const std::string script = "window.dispatchEvent(new CustomEvent('app:local-environment'))";
  app.main_window_created = true;
  {
    FakeMainThread main_thread;
    // The call answers only after the page has run the script, so the view's record can be checked
    // at once.
    EXPECT_EQ(open_environment_screen(app), common::Result<boost::json::value>(true));
    EXPECT_EQ(window.shown, 1);
    EXPECT_EQ(window.view.checked, std::vector<std::string>{script});

    window.view.outcome = common::fail("ReferenceError: Can't find variable: dispatchEvent");
    // The page's own error text is passed on unchanged.
    EXPECT_EQ(open_environment_screen(app).error(), "ReferenceError: Can't find variable: dispatchEvent");

    // The loop ends while the page still runs the script.
    window.view.hold = true;
    // The call blocks while the view holds the script, so it runs on another thread and leaves
    // this one free to end the loop.
    auto pending = std::async(std::launch::async, [&] { return open_environment_screen(app); });
    // Waits until the script has started. Ending the loop earlier could refuse the call before it
    // reached the page, which is a different case.
    window.view.evaluating.get_future().wait();
    main_thread.end();
    // The waiting call is released with an error instead of waiting for a page that can no longer
    // answer.
    EXPECT_EQ(pending.get().error(), app::kLoopEnded);
  }
  // The loop has ended: nothing is shown or run.
  EXPECT_EQ(open_environment_screen(app).error(), app::kLoopEnded);
  // Success, failure and the interrupted call each showed the window and ran the script, which
  // makes three; the call after the end added nothing.
  EXPECT_EQ(window.shown, 3);
  EXPECT_EQ(window.view.checked.size(), 3u);
}

// The page's web process ends: twice the page loads again with the note; the third time the
// user is asked instead, without waiting on the main thread, and "退出" quits through the
// funnel. An end the host asked for changes nothing. The note and the question are in the
// language the page reported last, which the system's (the test's C locale) does not override.
TEST(App, AnEndedPageLoadsAgainUntilItKeepsEndingThenTheUserChooses) {
  // Declared first, so the environment points here before the states are registered, and the
  // folder is removed after the app is gone.
  shell_test::TempHome home;
  app::App app;
  app::register_states(app);
  auto& environment = app.states.get<local_environment::EnvironmentState>();
  ASSERT_TRUE(local_environment::store_locale(environment, "zh-CN"));
  FakeWindow window;
  app.find_window = [&](std::string_view) -> desktop::Window* { return &window; };
  std::vector<int> ended;
  app.seams.storage_request_exit = [](app::App&) { return false; };
  app.seams.shutdown_sessions = [](app::App&) {};
  app.seams.leave_float = [](app::App&) {};
  app.end_loop = [&](int code) { ended.push_back(code); };
  app.make_funnel();
  // Keeps the answer callback instead of calling it, so the test can check that nothing has
  // happened while the user is still deciding.
  struct LaterDialogs : FakeDialogs {
    void ask_without_waiting(const desktop::Question& question,
                             std::function<void(bool)> answer) override {
      asked.push_back(question);
      pending = std::move(answer);
    }
    std::function<void(bool)> pending;
  } dialogs;
  app.dialogs = [&] { return &dialogs; };
  test_support::InlineMainThread main_thread;
  app.main_page_finished();
  ASSERT_TRUE(app.main_page_loaded.load());

  // An end that was requested neither reloads the page nor marks it as gone.
  app.main_page_process_ended(desktop::WebProcessEnd::requested);
  EXPECT_EQ(window.view.reloads, 0);
  EXPECT_TRUE(app.main_page_loaded.load());

  app.main_page_process_ended(desktop::WebProcessEnd::crashed);
  EXPECT_FALSE(app.main_page_loaded.load());
  // A load that finishes for the dead page does not count as a page.
  app.main_page_finished();
  EXPECT_FALSE(app.main_page_loaded.load());
  // A commit shows that a new page has taken the dead one's place; only then does a finished load
  // count again.
  app.main_page_committed();
  app.main_page_finished();
  EXPECT_TRUE(app.main_page_loaded.load());
  // Running out of memory counts like a crash, so this is the second end and the last one answered
  // by a reload.
  app.main_page_process_ended(desktop::WebProcessEnd::memory_limit);
  EXPECT_EQ(window.view.reloads, 2);
  EXPECT_EQ(window.notices,
            std::vector<std::string>(2, std::string(desktop::kChineseRecoveryTexts.reloaded_notice)));
  EXPECT_TRUE(dialogs.asked.empty());

  ASSERT_TRUE(local_environment::store_locale(environment, "en-US"));
  // The third end asks instead of reloading, so reloads stays at 2. The question is in English
  // because the locale is read when it is needed, not kept from the start.
  app.main_page_process_ended(desktop::WebProcessEnd::crashed);
  EXPECT_EQ(window.view.reloads, 2);
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].title, desktop::kEnglishRecoveryTexts.failing_title);
  EXPECT_EQ(dialogs.asked[0].confirm, desktop::kEnglishRecoveryTexts.reload_button);
  EXPECT_EQ(dialogs.asked[0].cancel, desktop::kEnglishRecoveryTexts.quit_button);
  ASSERT_TRUE(dialogs.pending);
  EXPECT_TRUE(ended.empty());
  // pending is emptied before the callback runs, so the callback does not replace itself if it
  // asks again. false stands for the cancel button, which is labelled as quitting here.
  std::exchange(dialogs.pending, nullptr)(false);
  EXPECT_EQ(ended, std::vector<int>{0});
}

TEST(App, QuestionsAfterTheLoopEndedAnswerNo) {
  app::App app;
  FakeDialogs dialogs;
  app.dialogs = [&] { return &dialogs; };
  { FakeMainThread main_thread; }  // the loop ran and ended
  // The fake would answer true, so this false comes from the application and not from the dialog.
  EXPECT_FALSE(ask(app, {.title = "t", .message = "m"}));
  EXPECT_TRUE(dialogs.asked.empty());
}

// A "quit" that arrives after the loop has ended (from the tray, the page or a signal racing
// the end) must not run the exit funnel on the thread that asked.
TEST(App, ExitRequestsAfterTheLoopEndedDoNothing) {
  app::App app;
  app::register_states(app);
  int asked_storage = 0, shutdowns = 0;
  std::vector<int> ended;
  // Returning false would let an exit through, so the zero counts below are due to the ended loop
  // and not to storage holding it.
  app.seams.storage_request_exit = [&](app::App&) {
    ++asked_storage;
    return false;
  };
  app.seams.shutdown_sessions = [&](app::App&) { ++shutdowns; };
  app.end_loop = [&](int code) { ended.push_back(code); };
  app.make_funnel();
  { FakeMainThread main_thread; }  // the loop ran and ended
  app.request_exit(0);
  app.request_system_exit(0);
  // The exit host is a separate way in and has to respect the ended loop as well.
  app::ShellExitHost(app).exit_application(3);
  EXPECT_EQ(asked_storage, 0);
  EXPECT_EQ(shutdowns, 0);
  EXPECT_TRUE(ended.empty());
}

// What the start makes is the user's alone: under HOME and XDG folders of 0755 with the umask
// 022, the application's folders (the data, configuration and cache folders and those it makes
// in the data folder), the chat database and the settings written then are 0700 for a folder and
// 0600 for a file, and another account reads none of them. Wider ones are narrowed at the start.
TEST(App, StartMakesItsFoldersAndFilesTheUsersAlone) {
  shell_test::TempHome home;
  // The umask belongs to the whole process, so the old value is kept to be put back at the end.
  const mode_t mask = ::umask(022);
  // The empty name stands for the root itself. With these folders open to all, only the
  // application's own modes can keep another account out.
  for (const char* base : {"", "home", "data", "config", "cache"}) {
    std::filesystem::permissions(home.root() / base, std::filesystem::perms(0755));
  }
  const auto settings = home.root() / "data/ai.quorvane.desktop/runtime/environment.json";
  const auto location = home.root() / "config/ai.quorvane.desktop/storage.json";
  // The first pass starts with no application files; the second finds those of the first, widened
  // at the end of the loop body.
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "left wider by an older version" : "fresh");
    // Runs before anything is written, as at a real start; in the second pass it has to narrow
    // what is already there.
    app::make_own_files_private();
    local_environment::EnvironmentState environment;
    ASSERT_TRUE(local_environment::store_locale(environment, "en-US"));
    ASSERT_TRUE(paths::files::write_json(location, boost::json::object{{"default", true}}));
    ASSERT_TRUE(storage::Database::open());
    std::map<std::string, std::string> seen;
    for (const char* base : {"data", "config", "cache"}) {
      for (const auto& [name, mode] : test_support::modes_under(home.root() / base)) {
        seen[std::string(base) + "/" + name] = mode;
        EXPECT_EQ(mode, mode.starts_with("d ") ? "d 0700" : "0600") << base << "/" << name;
      }
    }
    // Without these two checks an empty listing would pass the mode checks above.
    EXPECT_TRUE(seen.contains("data/ai.quorvane.desktop/data/quorvane.sqlite3"));
    EXPECT_TRUE(seen.contains("cache/ai.quorvane.desktop"));
    const auto foreign = test_support::read_as_nobody(
        {settings, location, home.database(), home.root() / "data/ai.quorvane.desktop"});
    // If reading as another account was not tried, the empty list would prove nothing, so it is
    // not checked.
    if (foreign.tried) {
      EXPECT_EQ(foreign.readable, std::vector<std::string>());
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home.root())) {
      // Setting permissions follows a symbolic link and would change its target instead.
      if (entry.is_symlink()) continue;
      std::filesystem::permissions(entry.path(),
                                   std::filesystem::perms(entry.is_directory() ? 0755 : 0644));
    }
  }
  ::umask(mask);
}

}  // namespace
