/*
 * Runs the application, its window and the test suite in one process, and gives the tests a way to
 * drive the page. main() keeps the GTK loop on the main thread and runs the tests on a driver
 * thread. Each helper there sends its work to the main thread and blocks until an answer comes
 * back, mostly through Host::evaluate, on which wait_for, open and the picker steps are built. The
 * tests reach the single Host through g_host, which main() sets before the driver starts. GTK and
 * WebKit calls belong in the functions handed to the main thread, not in the test's own.
 */
#include "page_fixture.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "../shell/temp_home.hpp"
#include "../support/time_scale.hpp"
#include "app/startup.hpp"
#include "common/runtime.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shader_cache.hpp"
#include "desktop/shell.hpp"
#include "paths/app_paths.hpp"

namespace page_test {

namespace {

// Searches depth first and answers the first web view, or null when the widget is neither one nor
// a container holding one.
WebKitWebView* find_view(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  struct Search {
    WebKitWebView* found = nullptr;
  } search;
  // The walk cannot be stopped early, so the callback does nothing once a view is found. It has to
  // be a plain C function, hence the result travels through the data pointer.
  gtk_container_forall(
      GTK_CONTAINER(widget),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (s->found == nullptr) s->found = find_view(child);
      },
      &search);
  return search.found;
}

// The web view of the application's window. Main thread.
WebKitWebView* main_view() {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* item = windows; item != nullptr && found == nullptr; item = item->next) {
    found = find_view(GTK_WIDGET(item->data));
  }
  // Frees the list only; the windows in it still belong to GTK.
  g_list_free(windows);
  return found;
}

using Outcome = std::promise<common::Result<std::string>>;

class Host final : public PageHost {
 public:
  Host(shell_test::TempHome& home, app::App& app, test_support::FakeFileChooser& dialogs)
      : home_(home), app_(app), dialogs_(dialogs) {}

  const std::filesystem::path& home() const override { return home_.root(); }
  int web_process_ends() const override { return web_process_ends_.load(); }

  // Main thread, once the window exists: counts the web process's unasked ends.
  void watch_web_process() {
    WebKitWebView* view = main_view();
    if (view == nullptr) return;
    // The handler keeps a bare pointer to this Host and is not disconnected. main() declares the
    // host before the shell, so the host is destroyed after it.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
          if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
          std::cerr << "the web process ended: "
                    << (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "over its memory limit")
                    << '\n';
          ++static_cast<Host*>(data)->web_process_ends_;
        }),
        this);
  }
  std::filesystem::path config_directory() const override {
    return *paths::app_paths::config_directory();
  }
  app::App& app() override { return app_; }
  test_support::FakeFileChooser& file_dialogs() override { return dialogs_; }

  common::Result<std::string> evaluate(std::string_view body, std::chrono::milliseconds limit) override {
    // Shared, because the callback may still arrive after this call has timed out and returned. It
    // then fills a promise that nobody reads, where a local one would be gone.
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->get_future();
    // The inner function lets the body use return and await. "return 1 + 1;" answers "2", and a
    // body that returns nothing answers "null", since stringify makes no text of undefined. The
    // line break after the body keeps a closing line comment in it from swallowing the bracket.
    std::string script = "const qvxResult = await (async () => {\n" + std::string(body) +
                         "\n})();\nreturn JSON.stringify(qvxResult === undefined ? null : qvxResult);";
    // Exactly one of the two functions is expected to answer. The second spares the caller the
    // full wait when the main loop is no longer there to run the script.
    desktop::on_main_or_else(
        [outcome, script = std::move(script)] {
          WebKitWebView* view = main_view();
          if (view == nullptr) {
            outcome->set_value(common::fail(std::string("the application has no web view")));
            return;
          }
          webkit_web_view_call_async_javascript_function(
              view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
              +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the shared pointer allocated for the call below, so it is freed on
                // both ways out of the callback.
                std::unique_ptr<std::shared_ptr<Outcome>> held(static_cast<std::shared_ptr<Outcome>*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                  (*held)->set_value(common::fail(std::string(error != nullptr ? error->message : "unknown error")));
                  if (error != nullptr) g_error_free(error);
                  return;
                }
                char* text = jsc_value_to_string(value);
                (*held)->set_value(std::string(text != nullptr ? text : ""));
                g_free(text);
                g_object_unref(value);
              },
              new std::shared_ptr<Outcome>(outcome));
        },
        [outcome] { outcome->set_value(common::fail(std::string("the main loop has ended"))); });
    // The scaled limit is the one waited for and also the one named in the error. A timeout does
    // not stop the script in the page.
    limit = test_support::scaled(limit);
    if (future.wait_for(limit) != std::future_status::ready) {
      return common::fail("no answer within " + std::to_string(limit.count()) + " ms" +
                          ended_note());
    }
    auto answer = future.get();
    if (!answer) return common::fail(answer.error() + ended_note());
    return answer;
  }

  bool wait_for(std::string_view condition, std::chrono::milliseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + test_support::scaled(limit);
    const std::string body = "return Boolean(" + std::string(condition) + ");";
    for (;;) {
      // An error counts as "not yet", which lets the polling go on while a load replaces the page.
      // One evaluation may take up to 10 seconds before scaling, so the call can run past its
      // limit.
      auto answer = evaluate(body, 10s);
      if (answer && *answer == "true") return true;
      // Checked after the evaluation, so the condition is tried at least once however short the
      // limit.
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(100ms);
    }
  }

  // The load is only asked for here, and the old page may still answer the first polls. The
  // counter tells them apart: a first call with "#/mcp/editor" waits for an address ending in
  // "?load=1#/mcp/editor", which no earlier page has. Without a web view nothing loads and the
  // wait runs out.
  bool open(std::string_view route, std::string_view view) override {
    // A query of its own makes every call a new load, not a move within the page.
    const std::string target =
        "qvxapp://localhost/index.html?load=" + std::to_string(++loads_) + std::string(route);
    desktop::on_main([target] {
      if (WebKitWebView* web_view = main_view()) webkit_web_view_load_uri(web_view, target.c_str());
    });
    // The route may add a query of its own (the chat names its open conversation).
    return wait_for("(location.href === " + js_string(target) + " || location.href.startsWith(" +
                        js_string(target + "?") + ")) && document.querySelector('[data-view=' + " +
                        js_string(view) + " + ']') !== null",
                    30s);
  }

 private:
  // An error's note on a web process that has ended: WebKit then answers scripts with errors
  // that do not say so ("Unsupported result type").
  std::string ended_note() const {
    const int ends = web_process_ends_.load();
    return ends == 0 ? ""
                     : " (the web process has ended " + std::to_string(ends) +
                           " time(s): see its output)";
  }

  shell_test::TempHome& home_;
  app::App& app_;
  test_support::FakeFileChooser& dialogs_;
  int loads_ = 0;
  std::atomic<int> web_process_ends_{0};
};

// Set once in main() before the driver thread starts. page() dereferences it unchecked, so it must
// not be called earlier, for example from a static initializer.
Host* g_host = nullptr;

}  // namespace

PageHost& page() { return *g_host; }

// A JSON string is also a JavaScript literal, with quotes and backslashes escaped. That lets
// selectors such as [data-mode="agent"] be put into a script as they are.
std::string js_string(std::string_view text) { return boost::json::serialize(boost::json::value(text)); }

// A null answer alone does not tell a failure from a page that returned null; only the recorded
// test failure does.
boost::json::value evaluate_json(std::string_view body, std::chrono::milliseconds limit) {
  auto answer = page().evaluate(body, limit);
  if (!answer) {
    ADD_FAILURE() << "the page failed: " << answer.error();
    return nullptr;
  }
  return boost::json::parse(*answer);
}

// With no match the script throws, so evaluate() answers an error and the caller's assertion
// fails.
std::string click(std::string_view selector) { return "document.querySelector(" + js_string(selector) + ").click();"; }

std::string fill(std::string_view selector, std::string_view value) {
  // The braces give "field" a scope of its own, so several fills can be joined in one script.
  // Setting a value from script fires no event, so the input event is sent by hand.
  return "{ const field = document.querySelector(" + js_string(selector) + "); field.value = " + js_string(value) +
         "; field.dispatchEvent(new Event('input', { bubbles: true })); }";
}

std::string text_of(std::string_view selector) {
  return "document.querySelector(" + js_string(selector) + ")?.textContent";
}

void open_agent_folder_picker() {
  ASSERT_TRUE(page().evaluate(click("[data-mode=\"agent\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-environment=\"local\"]') !== null"));
  ASSERT_TRUE(page().evaluate(click("[data-environment=\"local\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"agent-workspace-bar\"] .qvx-dot.is-on') !== null"))
      << "the page did not connect to the bridge";
  ASSERT_TRUE(page().evaluate(click("[data-action=\"choose-directory\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"picker-path\"]') !== null"));
}

void choose_agent_folder(const std::filesystem::path& folder) {
  // The picker takes a path once its first listing has arrived (it opens on one folder and
  // lists it first; a path opened meanwhile is not taken).
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"listing\"]') === null && " +
                              text_of("[data-testid=\"picker-current\"]") + " !== ''"));
  const std::string path_field = "document.querySelector('[data-testid=\"picker-path\"]')";
  // Value, event and click go in one script, so no other page task runs between them.
  ASSERT_TRUE(page().evaluate(path_field + ".value = " + js_string(folder.string()) + ";" + path_field +
                              ".dispatchEvent(new Event('input'));" + click("[data-action=\"open-path\"]")));
  // The texts must be equal, so the folder has to be spelled as the picker shows it. It should
  // have no trailing slash either: the last step looks for filename(), which is empty for
  // "/tmp/a/".
  ASSERT_TRUE(page().wait_for(text_of("[data-testid=\"picker-current\"]") + " === " + js_string(folder.string())));
  ASSERT_TRUE(page().evaluate(click(".qvx-modal [data-action=\"choose\"]")));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"agent-directory-picker\"]') === null"));
  ASSERT_TRUE(page().wait_for(text_of("[data-action=\"choose-directory\"]") + "?.includes(" +
                              js_string(folder.filename().string()) + ")"));
}

// True says that a web view was there to receive the setting, not that the property exists. The
// promise may be captured by reference because get() has no time limit and returns only after one
// of the functions has set it.
bool set_web_setting(const std::string& name, bool on) {
  std::promise<bool> done;
  auto answer = done.get_future();
  desktop::on_main_or_else(
      [&done, &name, on] {
        WebKitWebView* view = main_view();
        if (view != nullptr) g_object_set(webkit_web_view_get_settings(view), name.c_str(), on ? TRUE : FALSE, nullptr);
        done.set_value(view != nullptr);
      },
      [&done] { done.set_value(false); });
  return answer.get();
}

bool resize_window(int width, int height) {
  auto resize = [width, height] {
    WebKitWebView* view = main_view();
    if (view == nullptr) return false;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    // The height the window needs beyond the view. With a window of 830 and a view of 800 it is
    // 30, so asking for 1280 by 800 resizes the window to 1280 by 830.
    const int menu = gtk_widget_get_allocated_height(top) - gtk_widget_get_allocated_height(GTK_WIDGET(view));
    gtk_window_resize(GTK_WINDOW(top), width, height + menu);
    return true;
  };
  const auto asked = desktop::call_on_main_and_wait(std::move(resize));
  if (!asked || !*asked) return false;
  // The resize is only a request that the window manager may refuse or alter, so the page's own
  // measure decides.
  if (!page().wait_for("innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height))) {
    return false;
  }
  // Two frames later the page has drawn itself at the new size.
  return page().evaluate("await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));").has_value();
}

bool keep_window_picture(const std::filesystem::path& png) {
  auto save = [png] {
    WebKitWebView* view = main_view();
    if (view == nullptr) return false;
    // The widgets drawn afresh: what the X server holds of the window may be a frame behind
    // the web view's, whose content reaches the screen through its own surface.
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(top),
                                                          gtk_widget_get_allocated_height(top));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(top, cr);
    cairo_destroy(cr);
    // Not looked at: if the folder cannot be made, writing the picture fails and the answer is
    // false.
    std::error_code error;
    std::filesystem::create_directories(png.parent_path(), error);
    const bool saved = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return saved;
  };
  const auto saved = desktop::call_on_main_and_wait(std::move(save));
  return saved && *saved;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace page_test

// Objects are declared so that those referred to outlive their users: home, app and dialogs before
// the host, and the host before the shell. The exit status is nonzero when the window cannot be
// built, the page does not mount or a test fails.
int main(int argc, char** argv) {
  // As the application's own main does, while this is the only thread.
  desktop::shader_cache::keep_off_disk();
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs neither a display nor the application, so it ends before either is set
  // up.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // A suite may ask for its HOME on a disk of its own (tests/private-mounts.sh --home-disk); the
  // temporary folder of everything else stays where it was.
  const char* home_disk = std::getenv("QVX_HOME_DISK");
  const char* inherited_tmpdir = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv gave. An unset
  // variable stays distinct from an empty one, so it can be unset again.
  const std::optional<std::string> tmpdir =
      inherited_tmpdir != nullptr ? std::optional<std::string>(inherited_tmpdir) : std::nullopt;
  if (home_disk != nullptr) ::setenv("TMPDIR", home_disk, 1);
  shell_test::TempHome home;
  if (home_disk != nullptr) {
    if (tmpdir) {
      ::setenv("TMPDIR", tmpdir->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // The page follows the system language; the suites read its English texts whatever the
  // machine's locale. A suite that checks a session of another language names it in
  // QVX_PAGE_SESSION_LANG: it becomes LANG with nothing to override it, as a desktop session
  // sets it (fontconfig, which the web process asks for fonts, reads the language from it).
  if (const char* session = std::getenv("QVX_PAGE_SESSION_LANG"); session != nullptr && *session != '\0') {
    ::setenv("LANG", session, 1);
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LC_MESSAGES", "FC_LANG"}) ::unsetenv(name);
  } else {
    ::setenv("LC_ALL", "C.UTF-8", 1);
  }
  ::unsetenv("LANGUAGE");
  app::App app;
  app.argv = {"test_page"};
  test_support::FakeFileChooser dialogs;
  page_test::Host host(home, app, dialogs);
  page_test::g_host = &host;

  // Still empty when the hooks take it by reference. It can be filled only once the shell exists,
  // and the shell needs the hooks first.
  std::unique_ptr<app::Startup> startup;
  auto hooks = app::shell_hooks(app, startup);
  // Stays 1 unless the tests run, so a page that never mounts fails the binary.
  int status = 1;
  std::thread driver;
  std::promise<void> set_up;
  // The capture copies the original hook before the assignment replaces it; the wrapper would
  // otherwise call itself. Setting the promise last releases the driver after the window is being
  // watched.
  hooks.setup = [&, setup = hooks.setup] {
    setup();
    host.watch_web_process();
    set_up.set_value();
  };
  desktop::Shell shell("ai.quorvane.test.page" + std::to_string(::getpid()), std::move(hooks));
  startup = std::make_unique<app::Startup>(app, shell);
  app.file_chooser = [&dialogs] { return static_cast<desktop::FileChooser*>(&dialogs); };
  // Returns before the driver thread is started, so there is nothing to join.
  if (auto built = shell.build(); !built) {
    std::cerr << "no display: " << built.error() << '\n';
    return 1;
  }
  driver = std::thread([&] {
    set_up.get_future().wait();
    if (!host.wait_for("document.querySelector('[data-view]') !== null", std::chrono::seconds(60))) {
      std::cerr << "the page did not mount\n";
    } else {
      status = RUN_ALL_TESTS();
    }
    // Runs while the main loop is still turning; the request to quit is queued only after it.
    app.seams.shutdown_sessions(app);
    desktop::on_main([&shell, &status] { shell.quit(status); });
  });
  const int loop_status = shell.run(app.argv);
  // The driver has finished writing the status once joined, and it no longer uses the application
  // that the next lines take down.
  driver.join();
  startup->finish();
  common::runtime::global().stop();
  // A failing loop takes precedence. With a loop status of 0 and a test status of 1 the binary
  // answers 1.
  return loop_status != 0 ? loop_status : status;
}
