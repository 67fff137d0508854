// The GTK window under a real window manager (openbox on Xvfb, keys through xdotool): what the
// window manager sees of keep-above, maximize, float mode and opacity, the menu bar with its
// accelerators and About dialog, the context menu, and getUserMedia behind the permission
// flags with WebKit's generated capture devices.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <utility>

#include "common/guarded.hpp"
#include "context/context.hpp"
#include "context/icons.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/float_mode.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/menus.hpp"
#include "desktop/platform.hpp"
#include "desktop/shell.hpp"
#include "../support/web_view.hpp"
// Last: Xlib's macros (Status, None, Bool) clash with the names above.
#include "../support/window_manager.hpp"

namespace {

using test_support::view_in;
using test_support::XClient;

// The page the cases script against. window.downs counts the mousedown events that reached the
// page. media() turns both outcomes of getUserMedia into text: "granted " and the track kinds, or
// the error's name. Sorting the kinds makes the answer independent of track order, so a request
// for both reads "granted audio,video". The tracks are stopped before it answers, so no capture is
// left running for the next request.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body>
<p id="text">selected words</p>
<textarea id="field"></textarea>
<script>
window.downs = 0;
addEventListener("mousedown", () => window.downs++);
window.media = async (constraints) => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia(constraints);
    const tracks = stream.getTracks().map((t) => t.kind).sort().join(",");
    stream.getTracks().forEach((t) => t.stop());
    return "granted " + tracks;
  } catch (e) {
    return e.name;
  }
};
</script></body></html>)HTML";

// A version with a pre-release part and build metadata, so that the About case notices if anything
// after "3.8.3" is dropped on the way to the dialog.
constexpr std::string_view kVersion = "3.8.3-rc.1+build.7";

// Two threads share this fixture. run() keeps the test's own thread in the shell's loop, while the
// case's body runs on a driver thread. The body may use the X client and xdotool directly, but it
// reaches GTK, window_ and items_ through on_main() or page(), which post to the loop and wait.
class WindowGui : public testing::Test {
 protected:
  void SetUp() override {
    // The web context keeps the URI schemes of the first shell of the process (they are
    // registered as secure then), so a second shell cannot serve its page.
    WebKitSecurityManager* security =
        webkit_web_context_get_security_manager(webkit_web_context_get_default());
    // The scheme being marked secure already is the sign that an earlier shell ran in this
    // process. Skipping in SetUp also keeps the case's body from running.
    if (webkit_security_manager_uri_scheme_is_secure(security, "qvxapp")) {
      GTEST_SKIP() << "each case needs a process of its own (CTest runs them so)";
    }
    if (!test_support::WindowManager::installed()) GTEST_SKIP() << "openbox and xdotool are needed (scripts/install-deps.sh)";
    ASSERT_TRUE(wm_.ready()) << "openbox did not start";
    ASSERT_NE(x_.get(), nullptr);
  }

  // Runs the shell with the window "main" and the application menu; `drive` runs on a thread
  // of its own once the window is up, then the loop ends.
  void run(const std::function<void()>& drive) {
    // Answers /index.html with kPage and hands every other path to the placeholder, so the scripts
    // above are what the window runs.
    auto ctx = context::build([](std::string_view path) {
      if (path == "/index.html") {
        return context::AssetResponse{200, "text/html; charset=utf-8", {}, std::string(kPage)};
      }
      return desktop::placeholder_asset(path);
    });
    // Set by the first finished load and awaited by the driver thread, so that no case talks to a
    // page that isn't there yet.
    std::promise<void> ready;
    bool loaded = false;
    // The process id in the application id keeps cases that run side by side in separate processes
    // from sharing one id.
    desktop::Shell shell(
        "ai.quorvane.test.window" + std::to_string(getpid()),
        {.setup =
             [&] {
               desktop::WindowSpec spec;
               spec.label = "main";
               spec.title = "window test";
               spec.url = std::string(desktop::kAppPage);
               spec.width = 900;
               spec.height = 640;
               spec.min_width = 380;
               spec.min_height = 580;
               // With generated devices getUserMedia can succeed on a machine that has no camera
               // or microphone, so a refusal in the media case comes from the permission hook.
               spec.mock_capture_devices = true;
               desktop::WebViewHooks hooks;
               // A load can finish more than once, and a second set_value on the promise would
               // throw. The exchange answers false the first time and true from then on, so the
               // promise is set once.
               hooks.load_finished = [&] {
                 if (!std::exchange(loaded, true)) ready.set_value();
               };
               // The flags are read anew at each request, so a case can change them from the
               // driver thread and see the effect on its next getUserMedia, with no reload.
               hooks.media_permission = [this](const desktop::MediaRequest& request) {
                 return desktop::grant_user_media(request, {camera_.load(), microphone_.load()});
               };
               // This goes through shell_, which run() sets after the constructor has returned, so
               // setup must not run before that.
               window_ = &shell_->create_window(spec, std::move(hooks));
               shell_->set_dialog_icon(context::icons::dialog_png());
               shell_->install_menu(desktop::menus::application_menu("Tessaly AI", kVersion, true),
                                    [this](const std::string& id) {
                                      // Every chosen id is recorded, but just the hide item is
                                      // acted on. Choosing quit therefore leaves the loop running,
                                      // and the case can still look at the list afterwards.
                                      items_.push_back(id);
                                      if (id == desktop::menus::kHide) window_->hide();
                                    });
               window_->show();
             },
         .later_launch = nullptr,
         .exit_requested = [&](int) { shell_->quit(1); },
         .exiting = nullptr});
    // Must come before build() and run(): the setup and exit callbacks above use the pointer, not
    // the local object.
    shell_ = &shell;
    shell.serve(ctx.assets, nullptr);
    // Checked before the driver thread exists. Returning from here later, with a thread not yet
    // joined, would end the process in std::thread's destructor.
    ASSERT_TRUE(shell.build());
    // The loop needs the thread that called run(), so the case's body has to have another one: it
    // blocks on results that the loop produces.
    std::thread driver([&] {
      // The wait is bounded so that a page that fails to load gives a failed case and not a
      // hanging one. Both branches go on to the quit below.
      if (ready.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready) {
        drive();
      } else {
        ADD_FAILURE() << "the page did not load";
      }
      // A failed ASSERT inside `drive` returns from that lambda alone, so control still gets here
      // and the loop ends. Without this post shell.run() would have no one to stop it after the
      // case.
      desktop::on_main([&] { shell.quit(0); });
    });
    shell.run({"test_desktop_gui"});
    // The driver holds references to `ready`, `shell` and `drive`, so it has to be finished before
    // this function's locals go away.
    driver.join();
  }

  // Runs f on the main thread and waits for its value.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    // The promise and f live on the waiting caller's stack and the posted lambda refers to both.
    // That holds because get() below doesn't return before the value is set. It also means the
    // loop must be running: the caller blocks until it gets to the lambda.
    std::promise<R> done;
    desktop::on_main([&] {
      // promise<void>::set_value takes no argument, so a call that returns nothing needs a branch
      // of its own to compile.
      if constexpr (std::is_void_v<R>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return done.get_future().get();
  }

  // The X window of "main", once the window manager shows it.
  ::Window main_window() {
    const std::optional<::Window> shown = x_.wait_for_shown("main");
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value. On
    // failure the answer is 0, which the cases test for before they use the window.
    EXPECT_TRUE(shown.has_value());
    return shown.value_or(0);
  }

  // Finds the window by its GTK role, which is the spec's label here, and answers null when no
  // toplevel has it. g_strcmp0 accepts the null role of toplevels that have none, such as those
  // that hold menus. Call it on the main thread.
  WebKitWebView* web_view() {
    for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
      if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(l->data)), "main") == 0) {
        return view_in(GTK_WIDGET(l->data));
      }
    }
    return nullptr;
  }

  // Calls the async function body `body` in the page and answers its value as text.
  std::string page(const std::string& body) {
    // Lives on this stack and travels to the callback as its user data. The get() at the end keeps
    // it alive until the callback has set it.
    std::promise<std::string> answer;
    // `body` is the inside of an async function, so it may use await and must use return to give a
    // value. The call merely starts the script here; the result arrives in the callback on a later
    // turn of the loop.
    desktop::on_main([&] {
      webkit_web_view_call_async_javascript_function(
          web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          +[](GObject* view, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            // Gives null and fills `error` when the script throws or its promise is rejected.
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            auto* out = static_cast<std::promise<std::string>*>(data);
            // The promise is set on this path too, otherwise the driver would wait for ever. The
            // "error: " text then shows up in the failed comparison of the case.
            if (value == nullptr) {
              out->set_value(std::string("error: ") + (error != nullptr ? error->message : ""));
              g_clear_error(&error);
              return;
            }
            // Both the text and the value belong to the caller, hence the g_free and the unref
            // below. The text is JavaScript's own string form: a boolean reads "true", a count of
            // one reads "1", and the cases compare with those.
            char* text = jsc_value_to_string(value);
            out->set_value(text != nullptr ? text : "");
            g_free(text);
            g_object_unref(value);
          },
          &answer);
    });
    return answer.get_future().get();
  }

  // The titles of the items of the GTK menu that is shown, when one is.
  std::vector<std::string> shown_menu_items() {
    std::vector<std::string> titles;
    // GTK puts each popup menu in a toplevel window of its own, as that window's child, so open
    // menus are found by walking the toplevels.
    for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      // A menu that was built but isn't open can have a toplevel as well; the mapped test leaves
      // it out.
      if (child == nullptr || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(child)) continue;
      GList* items = gtk_container_get_children(GTK_CONTAINER(child));
      for (GList* i = items; i != nullptr; i = i->next) {
        // Separators carry no title, so the lists that the cases compare hold the real items
        // alone.
        if (GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
        titles.emplace_back(label != nullptr ? label : "");
      }
      // The list is a fresh copy that the caller frees; the items in it stay the menu's.
      g_list_free(items);
    }
    return titles;
  }

  // Declared before x_, so the window manager is constructed first and destroyed after the X
  // client.
  test_support::WindowManager wm_;
  XClient x_;
  // Points to a local of run(), as window_ points to a window of that shell, so both are for use
  // inside `drive` and the shell's callbacks, not after run() has returned.
  desktop::Shell* shell_ = nullptr;
  desktop::Window* window_ = nullptr;
  // Written by the driver and read by the permission hook on the main thread, hence atomic. Both
  // start as false, so capture is refused until a case allows it.
  std::atomic<bool> camera_{false}, microphone_{false};
  std::vector<std::string> items_;  // menu ids chosen, main thread
};

TEST_F(WindowGui, KeepAboveMaximizeFloatModeAndOpacityReachTheWindowManager) {
  run([&] {
    const ::Window main = main_window();
    ASSERT_NE(main, 0u);

    on_main([&] { (void)window_->set_keep_above(true); });
    // The window manager acts on such requests in its own time, so the state is polled. Each
    // change is looked at from two sides: the X property, then the answer of desktop::Window,
    // which follows when GTK has taken in the event.
    EXPECT_TRUE(
        test_support::wait_until([&] { return x_.has_state(main, "_NET_WM_STATE_ABOVE"); }));
    EXPECT_TRUE(
        test_support::wait_until([&] { return on_main([&] { return *window_->keep_above(); }); }));
    on_main([&] { (void)window_->set_keep_above(false); });
    EXPECT_TRUE(
        test_support::wait_until([&] { return !x_.has_state(main, "_NET_WM_STATE_ABOVE"); }));
    EXPECT_FALSE(on_main([&] { return *window_->keep_above(); }));

    on_main([&] { (void)window_->maximize(); });
    // The window manager protocol keeps the two directions as separate states, so a window counts
    // as maximised with both set.
    EXPECT_TRUE(test_support::wait_until([&] {
      return x_.has_state(main, "_NET_WM_STATE_MAXIMIZED_VERT") &&
             x_.has_state(main, "_NET_WM_STATE_MAXIMIZED_HORZ");
    }));
    EXPECT_TRUE(
        test_support::wait_until([&] { return on_main([&] { return *window_->maximized(); }); }));
    on_main([&] { (void)window_->unmaximize(); });
    EXPECT_TRUE(test_support::wait_until(
        [&] { return !x_.has_state(main, "_NET_WM_STATE_MAXIMIZED_VERT"); }));
    EXPECT_TRUE(
        test_support::wait_until([&] { return !on_main([&] { return *window_->maximized(); }); }));

    // Float mode: a fixed 380×380 square above the others, then the old geometry back.
    on_main([&] { (void)window_->set_position({120, 90}); });
    // Filled by the polling itself, so it ends as the reading that passed, or as the last one
    // tried, which the failure message prints.
    test_support::XClient::Geometry before;
    ASSERT_TRUE(test_support::wait_until([&] {
      before = x_.geometry(main);
      // The width of 900 shows that unmaximizing is complete. The position gets 20 pixels of room
      // around the 120 asked for, because a window manager's frame may shift it; the exact reading
      // is what float mode must come back to.
      return before.width == 900 && before.x > 100 && before.x < 140;
    })) << before.x
        << "," << before.y << " " << before.width << "x" << before.height;
    // The same slot and opacity go to both calls of set_float, entering and leaving, so they must
    // outlive the pair.
    desktop::FloatSlot slot;
    common::Guarded<double> opacity{1.0};
    ASSERT_TRUE(on_main([&] { return desktop::set_float(*window_, slot, opacity, true); }));
    // 380 is below the window's own minimum height of 580, so reaching the square requires the old
    // limit to be lifted first.
    EXPECT_TRUE(test_support::wait_until([&] {
      const auto g = x_.geometry(main);
      return g.width == 380 && g.height == 380 && x_.has_state(main, "_NET_WM_STATE_ABOVE");
    })) << x_.geometry(main).width
        << "x" << x_.geometry(main).height;
    const auto limits = x_.size_limits(main);
    // Minimum and maximum are equal, which is what fixes the size against resizing by the user.
    EXPECT_EQ(limits.first, (std::pair{380, 380}));
    EXPECT_EQ(limits.second, (std::pair{380, 380}));

    ASSERT_TRUE(on_main([&] { return desktop::set_float(*window_, slot, opacity, false); }));
    EXPECT_TRUE(test_support::wait_until([&] { return x_.geometry(main) == before; }))
        << x_.geometry(main).x << "," << x_.geometry(main).y << " " << x_.geometry(main).width
        << "x" << x_.geometry(main).height << " instead of " << before.x << "," << before.y;
    EXPECT_FALSE(x_.has_state(main, "_NET_WM_STATE_ABOVE"));
    // The limits of the spec are back: 380×580 as the minimum and no maximum at all.
    EXPECT_EQ(x_.size_limits(main).first, (std::pair{380, 580}));
    EXPECT_EQ(x_.size_limits(main).second, std::nullopt);

    // Opacity: the window's _NET_WM_WINDOW_OPACITY (GTK keeps the alpha in 1/255 steps), set
    // from a thread that is not the main one.
    desktop::Window* window = window_;
    // Called straight from the driver thread, without on_main(). The local copy of the pointer
    // lets the lambda capture it by value.
    ASSERT_TRUE(desktop::platform::opacity([window] { return window; }, 0.5));
    EXPECT_TRUE(test_support::wait_until([&] {
      const auto alpha = x_.cardinal(main, "_NET_WM_WINDOW_OPACITY");
      // The property is a 32-bit fraction in which 0xffffffff is opaque. One half is 127.5 steps
      // of 255, so the nearest values are 127/255 = 0.498 and 128/255 = 0.502; both lie within the
      // one step allowed. A property that isn't set yet counts as not reached.
      return alpha && std::abs(static_cast<double>(*alpha) / 0xffffffffUL - 0.5) < 1.0 / 255;
    })) << x_.cardinal(main, "_NET_WM_WINDOW_OPACITY").value_or(0);
  });
}

// Float mode entered from a maximised window: a 380×380 square that is not maximised, then the
// window maximised again, where it was.
TEST_F(WindowGui, LeavingFloatModePutsAMaximisedWindowBackMaximised) {
  run([&] {
    const ::Window main = main_window();
    ASSERT_NE(main, 0u);
    const auto maximised = [&] {
      return x_.has_state(main, "_NET_WM_STATE_MAXIMIZED_VERT") &&
             x_.has_state(main, "_NET_WM_STATE_MAXIMIZED_HORZ");
    };
    on_main([&] { (void)window_->maximize(); });
    // The window manager sets the state before it has moved the window to the screen's edge.
    test_support::XClient::Geometry full;
    ASSERT_TRUE(test_support::wait_until([&] {
      full = x_.geometry(main);
      return maximised() && full.x == 0;
    })) << full.x << "," << full.y;

    desktop::FloatSlot slot;
    common::Guarded<double> opacity{1.0};
    ASSERT_TRUE(on_main([&] { return desktop::set_float(*window_, slot, opacity, true); }));
    // The size alone wouldn't do: the maximised state has to be gone as well, as a floating window
    // that still carries it would not be a normal one to the window manager.
    EXPECT_TRUE(test_support::wait_until([&] {
      const auto g = x_.geometry(main);
      return g.width == 380 && g.height == 380 && !maximised();
    })) << x_.geometry(main).width << "x" << x_.geometry(main).height;

    ASSERT_TRUE(on_main([&] { return desktop::set_float(*window_, slot, opacity, false); }));
    // State and geometry are tested in the same poll, because they can change at different
    // moments.
    EXPECT_TRUE(test_support::wait_until([&] { return maximised() && x_.geometry(main) == full; }))
        << x_.geometry(main).x << "," << x_.geometry(main).y << " " << x_.geometry(main).width << "x"
        << x_.geometry(main).height << " instead of " << full.x << "," << full.y << " " << full.width << "x"
        << full.height << (maximised() ? ", maximised" : ", not maximised");
    EXPECT_TRUE(
        test_support::wait_until([&] { return on_main([&] { return *window_->maximized(); }); }));
  });
}

TEST_F(WindowGui, MenuBarAboutAndAccelerators) {
  run([&] {
    const ::Window main = main_window();
    ASSERT_NE(main, 0u);
    // xdotool's keys go to the window with the focus, so the main window is activated before each
    // group of keys.
    ASSERT_TRUE(test_support::activate(main));

    // F10 opens the first menu; its first item is About.
    ASSERT_TRUE(test_support::press("F10"));
    // Keys sent before the menu is on screen could go to the page, so the case waits for the popup
    // first.
    ASSERT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
    EXPECT_EQ(on_main([&] { return shown_menu_items(); }).front(), "关于 Tessaly AI");
    ASSERT_TRUE(test_support::press("Down"));
    ASSERT_TRUE(test_support::press("Return"));
    std::optional<::Window> about;
    // The dialog is recognised by its title. Finding the property isn't enough, since a window can
    // carry its title before it is mapped.
    ASSERT_TRUE(test_support::wait_until([&] {
      about = x_.find_property("_NET_WM_NAME", "关于 Tessaly AI");
      return about && x_.viewable(*about);
    }));
    // Plain copies of what the dialog shows, so that the checks can run on the driver thread after
    // the dialog has been destroyed.
    struct AboutShown {
      std::string name, version;
      // The logo's size; 0 when the dialog shows an icon name (GTK's "image-missing").
      int logo_width = 0, logo_height = 0;
    };
    const auto shown = on_main([&] {
      AboutShown out;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l != nullptr; l = l->next) {
        if (!GTK_IS_ABOUT_DIALOG(l->data)) continue;
        auto* about_dialog = GTK_ABOUT_DIALOG(l->data);
        out.name = gtk_about_dialog_get_program_name(about_dialog);
        out.version = gtk_about_dialog_get_version(about_dialog);
        if (GdkPixbuf* logo = gtk_about_dialog_get_logo(about_dialog)) {
          out.logo_width = gdk_pixbuf_get_width(logo);
          out.logo_height = gdk_pixbuf_get_height(logo);
        }
        // Closes the dialog once its strings have been copied, so the main window can take the
        // keys that follow.
        gtk_widget_destroy(GTK_WIDGET(l->data));
        break;
      }
      g_list_free(toplevels);
      return out;
    });
    EXPECT_EQ(shown.name, "Tessaly AI");
    EXPECT_EQ(shown.version, kVersion);
    // The application's icon, not GTK's missing-image icon.
    EXPECT_EQ(shown.logo_width, 128);
    EXPECT_EQ(shown.logo_height, 128);

    // Ctrl+P opens and closes the developer tools (the menu has "开发").
    ASSERT_TRUE(test_support::activate(main));
    ASSERT_TRUE(test_support::press("ctrl+p"));
    // Exactly one id, although About was chosen earlier: that item is handled without reaching the
    // callback.
    EXPECT_TRUE(
        test_support::wait_until([&] { return on_main([&] { return items_.size() == 1; }); }));

    // Ctrl+W reaches the hide item; Ctrl+Q the quit item.
    ASSERT_TRUE(test_support::activate(main));
    ASSERT_TRUE(test_support::press("ctrl+w"));
    EXPECT_TRUE(test_support::wait_until([&] { return !x_.viewable(main); }));
    // A hidden window gets no keys, so it has to be shown, viewable and active again before
    // Ctrl+Q.
    on_main([&] { window_->show(); });
    ASSERT_TRUE(test_support::wait_until([&] { return x_.viewable(main); }));
    ASSERT_TRUE(test_support::activate(main));
    ASSERT_TRUE(test_support::press("ctrl+q"));
    EXPECT_TRUE(
        test_support::wait_until([&] { return on_main([&] { return items_.size() == 3; }); }));
    EXPECT_EQ(on_main([&] { return items_; }),
              (std::vector<std::string>{"toggle-devtools", "app-hide", "app-quit"}));
  });
}

TEST_F(WindowGui, ContextMenuShowsItsItemsAndCopiesFromThePage) {
  run([&] {
    const ::Window main = main_window();
    ASSERT_NE(main, 0u);
    ASSERT_TRUE(test_support::activate(main));
    ASSERT_EQ(test_support::run_program(
                  {"xdotool", "mousemove", "--window", std::to_string(main), "200", "200"}),
              0);

    // The two flags offer copy and paste in that order: true, false gives "复制" alone, and true,
    // true gives both.
    ASSERT_TRUE(on_main([&] { return desktop::menus::popup(*window_, true, false); }));
    ASSERT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
    EXPECT_EQ(on_main([&] { return shown_menu_items(); }), std::vector<std::string>{"复制"});
    ASSERT_TRUE(test_support::press("Escape"));
    // The old menu must be gone before the next popup, or the next wait could find it and read the
    // wrong items.
    ASSERT_TRUE(test_support::wait_until([&] { return !x_.popup_menu().has_value(); }));

    ASSERT_TRUE(on_main([&] { return desktop::menus::popup(*window_, true, true); }));
    ASSERT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
    EXPECT_EQ(on_main([&] { return shown_menu_items(); }),
              (std::vector<std::string>{"复制", "粘贴"}));
    ASSERT_TRUE(test_support::press("Escape"));
    ASSERT_TRUE(test_support::wait_until([&] { return !x_.popup_menu().has_value(); }));

    // "复制" copies the page's selection; "粘贴" pastes it into the focused field.
    EXPECT_EQ(page("const r = document.createRange();"
                   "r.selectNodeContents(document.getElementById('text'));"
                   "getSelection().removeAllRanges(); getSelection().addRange(r);"
                   "return getSelection().toString();"),
              "selected words");
    // With one item in the menu, Down followed by Return can land on nothing but "复制". The paste
    // menu further down is reduced to one item for the same reason.
    ASSERT_TRUE(on_main([&] { return desktop::menus::popup(*window_, true, false); }));
    ASSERT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
    ASSERT_TRUE(test_support::press("Down"));
    ASSERT_TRUE(test_support::press("Return"));
    ASSERT_TRUE(test_support::wait_until([&] { return !x_.popup_menu().has_value(); }));
    // Pasting goes to the element that has the focus, so the field is focused before the menu
    // opens.
    EXPECT_EQ(page("document.getElementById('field').focus(); return document.activeElement.id;"),
              "field");
    ASSERT_TRUE(on_main([&] { return desktop::menus::popup(*window_, false, true); }));
    ASSERT_TRUE(test_support::wait_until([&] { return x_.popup_menu().has_value(); }));
    ASSERT_TRUE(test_support::press("Down"));
    ASSERT_TRUE(test_support::press("Return"));
    // The paste reaches the page some time after the menu closes, so the field's value is polled.
    EXPECT_TRUE(test_support::wait_until([&] {
      return page("return document.getElementById('field').value;") == "selected words";
    }));
  });
}

TEST_F(WindowGui, DraggingMovesTheWindowOnlyWhileThePrimaryButtonIsDown) {
  run([&] {
    const ::Window main = main_window();
    ASSERT_NE(main, 0u);
    // Takes the arguments by value because it puts the program's name in front of them. True means
    // that xdotool ended with status 0.
    const auto mouse = [](std::vector<std::string> args) {
      args.insert(args.begin(), "xdotool");
      return test_support::run_program(args) == 0;
    };
    ASSERT_TRUE(test_support::activate(main));
    ASSERT_TRUE(mouse({"mousemove", "--window", std::to_string(main), "300", "300"}));
    // No button is down yet, so the call succeeds but answers that no drag was started.
    EXPECT_FALSE(on_main([&] { return *window_->start_move_drag(); }));

    const auto before = x_.geometry(main);
    // As in the page: the call follows the page's mousedown.
    ASSERT_TRUE(mouse({"mousedown", "1"}));
    // Waiting for the page's own count makes sure that the press has gone through the web view
    // before the drag is asked for.
    ASSERT_TRUE(test_support::wait_until([&] { return page("return window.downs;") == "1"; }));
    EXPECT_TRUE(test_support::wait_until(
        [&] { return on_main([&] { return *window_->start_move_drag(); }); }));
    // The window manager takes the pointer when it gets the request; move in steps until the
    // window follows.
    const auto moved = [&] {
      const auto now = x_.geometry(main);
      return now.x >= before.x + 40 && now.y >= before.y + 40;
    };
    // Ten steps of 4 pixels cover the 40 that moved() wants if the window follows at once. The
    // limit of 100 steps, 400 pixels, leaves room for those made before the window manager has
    // taken the pointer.
    for (int step = 0; step < 100 && !moved(); ++step) {
      ASSERT_TRUE(mouse({"mousemove_relative", "--", "4", "4"}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(mouse({"mouseup", "1"}));
    EXPECT_TRUE(moved()) << before.x << "," << before.y << " -> " << x_.geometry(main).x << ","
                         << x_.geometry(main).y;
  });
}

TEST_F(WindowGui, ThemeReachesThePageAndSystemPutsBackTheDesktopsChoice) {
  run([&] {
    const std::string dark = "return matchMedia('(prefers-color-scheme: dark)').matches;";
    // Read before any theme is set, because the last check has to come back to this value,
    // whichever it is on the machine.
    const bool desktop_dark = page(dark) == "true";
    ASSERT_TRUE(on_main([&] { return window_->set_theme(desktop::Theme::dark); }));
    EXPECT_TRUE(test_support::wait_until([&] { return page(dark) == "true"; }));
    ASSERT_TRUE(on_main([&] { return window_->set_theme(desktop::Theme::light); }));
    EXPECT_TRUE(test_support::wait_until([&] { return page(dark) == "false"; }));
    ASSERT_TRUE(on_main([&] { return window_->set_theme(desktop::Theme::system); }));
    EXPECT_TRUE(
        test_support::wait_until([&] { return page(dark) == (desktop_dark ? "true" : "false"); }));
  });
}

TEST_F(WindowGui, UserMediaOnlyAfterTheMatchingRequest) {
  run([&] {
    EXPECT_EQ(page("return await media({video: true});"), "NotAllowedError");
    EXPECT_EQ(page("return await media({audio: true});"), "NotAllowedError");
    camera_ = true;
    EXPECT_EQ(page("return await media({video: true});"), "granted video");
    // Camera allowed, microphone not: a request for both is refused as a whole and isn't cut down
    // to the video part.
    EXPECT_EQ(page("return await media({audio: true, video: true});"), "NotAllowedError");
    microphone_ = true;
    EXPECT_EQ(page("return await media({audio: true});"), "granted audio");
    EXPECT_EQ(page("return await media({audio: true, video: true});"), "granted audio,video");
    // Screen capture never goes through the web view.
    EXPECT_NE(page("return await navigator.mediaDevices.getDisplayMedia({video: true}).then(() => "
                   "'granted', (e) => e.name);"),
              "granted");
  });
}

}  // namespace
