// The application handle: managed states, the context, the main window and the exit funnel,
// shared by reference with every command body, bridge route and event handler.
//
// Functions reaching the GUI (find_window, end_loop, dialogs) are installed by the start-up
// and replaced by fakes in tests. The seams are the calls into other modules that start-up
// and exit make; each defaults to the real module (or, for a feature this version does not
// offer, to the least it must do), and tests replace them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "context/context.hpp"
#include "desktop/exit_funnel.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/gui.hpp"
#include "desktop/launch_args.hpp"
#include "desktop/menus.hpp"
#include "desktop/page_recovery.hpp"
#include "desktop/permissions.hpp"
#include "desktop/states.hpp"
#include "desktop/window_state.hpp"
#include "node_runtime/dependencies.hpp"
#include "updates/updates.hpp"

namespace storage {
class ExitHost;
}

namespace app {

inline constexpr std::string_view kMainWindow = "main";
// Work for the main window asked for after the event loop has ended.
inline constexpr std::string_view kLoopEnded = "应用正在退出，主窗口已不可用";

struct App;

struct Seams {
  // host_environment::warm: starts the login-shell PATH probe on a detached thread.
  std::function<void()> warm_path;
  // storage::StorageState::start and its registration as managed state.
  std::function<void(App&)> start_storage;
  // storage::request_exit: true holds the exit. Lets the exit proceed while storage is not
  // started.
  std::function<bool(App&)> storage_request_exit;
  // node_runtime::sessions::shutdown on the blocking pool, waiting for it at most 5 s; safe
  // to call again.
  std::function<void(App&)> shutdown_sessions;
  // Leaves float mode on the main window (desktop::set_float); errors ignored. Main thread.
  std::function<void(App&)> leave_float;
  // window_state::restore: sizes the main window from "window-size.json" and centres it.
  // Main thread.
  std::function<common::Status(App&)> restore_window;
  // Records the main window's new inner size (physical pixels) in App::window_sizes, which
  // saves it once resizing settles; errors ignored. Main thread.
  std::function<void(App&, int width, int height)> save_window_size;
  // platform::opacity on the main window; errors ignored.
  std::function<void(App&, double opacity)> apply_opacity;
};

// The seams wired to the modules of this build.
Seams module_seams();

// "window-size.json" in the application configuration directory.
common::Result<std::filesystem::path> window_size_file();

struct App {
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  desktop::States states;
  std::unique_ptr<context::Context> context;
  std::vector<std::string> argv;
  Seams seams = module_seams();
  // The agent runtime's view of the application and its managed state; set by
  // register_states().
  std::shared_ptr<const node_runtime::Dependencies> runtime;
  std::shared_ptr<node_runtime::sessions::RuntimeState> runtime_state;
  // The shell's side of the storage exit handshake.
  std::shared_ptr<storage::ExitHost> exit_host;
  // The bridge's port (tests use 0).
  std::uint16_t bridge_port = 17860;
  // The installer downloads' options (tests trust an authority of their own); the downloads
  // stop once the event loop has ended.
  updates::Options updates;
  // A PEM file of authorities the runtime installer trusts instead of the system's store
  // (tests serve their downloads over HTTPS from a test authority); empty: the system's store.
  std::filesystem::path installer_ca_file;

  std::function<desktop::Window*(std::string_view label)> find_window = [](std::string_view) {
    return static_cast<desktop::Window*>(nullptr);
  };
  std::function<void(int code)> end_loop = [](int) {};
  // The main window's size memory; set by the start-up (none in most tests). The exit
  // funnel saves a size still waiting before it ends the loop.
  std::shared_ptr<desktop::window_state::SizeMemory> window_sizes;
  std::function<common::Status(const std::string& url)> open_uri;
  // The native message boxes; null when there is no display. Main thread.
  std::function<desktop::Dialogs*()> dialogs = [] { return static_cast<desktop::Dialogs*>(nullptr); };
  // The native file dialogs (awaited with desktop::save_file, pick_folder, open_file); null
  // when there is no display. The chooser lives as long as the application. Any thread.
  std::function<desktop::FileChooser*()> file_chooser = [] {
    return static_cast<desktop::FileChooser*>(nullptr);
  };
  // Puts text on the system clipboard; true when it is there. False when there is no display.
  // Not from the main thread (it waits for it).
  std::function<bool(std::string_view text)> copy_text = [](std::string_view) { return false; };

  // Set once the window "main" exists (it is never destroyed, only hidden) and once the event
  // loop has ended. Any thread.
  std::atomic<bool> main_window_created{false};
  // Set on the main thread when a page of the main window has finished loading; clear while
  // none has, and from an end of its web process until a page has loaded again (the exit
  // then does not wait for the page, which could not answer).
  std::atomic<bool> main_page_loaded{false};
  std::atomic<bool> loop_ended{false};

  std::unique_ptr<desktop::ExitFunnel> funnel;
  // Main thread: the ends of the main page's web process, and whether it is gone now.
  desktop::PageRecovery page_recovery;
  bool main_page_gone = false;

  // Builds the exit funnel from the seams and end_loop. Call once the hooks are in place.
  void make_funnel();

  desktop::Window* main_window() { return find_window(kMainWindow); }
  // `show` for the main window, if it exists. Main thread.
  void show_main();
  // Requests the application's exit with `code` through the funnel. Any thread: it is
  // carried to the main thread, and does nothing once the loop has ended.
  void request_exit(int code);
  // An exit the system asks for (SIGTERM, SIGINT, SIGHUP, the end of the desktop session):
  // request_exit(), but storage holds it at most `system_exit_grace` for the page's flush;
  // then the exit finishes without it and without asking. Any thread.
  void request_system_exit(int code);
  std::chrono::milliseconds system_exit_grace{3000};
  // A later launch's (or this launch's) arguments: routes the deep links; shows the window
  // for a later launch.
  void handle_launch(const std::vector<std::string>& argv, bool later);
  // Window events of the main window. Main thread.
  void window_resized(int width, int height);
  void window_focus_changed(bool focused);
  // The main window's page: a load committed (a new page, on a live web process) or
  // finished; its web process ended (desktop::PageRecovery decides whether the page loads
  // again with a note or the user is asked; an exit waiting for the page finishes without
  // it). Main thread.
  void main_page_committed();
  void main_page_finished();
  void main_page_process_ended(desktop::WebProcessEnd why);
  // Shows the note that the page was reloaded in the main window and loads its page again;
  // nothing without a main window. Main thread.
  void reload_main_page();
  // The language of the main window's page, which is gone when the note and the question
  // show: the locale the page reported last (kept in the local environment's settings, see
  // web/src/host/language.ts), else the one the page picks from the system language.
  // Main thread.
  desktop::PageLanguage page_language() const;

  // "--devtools" is one of the arguments (the program's path included): the "开发" menu,
  // Ctrl+P and the web view's developer extras.
  bool devtools() const;
  // The application menu: the product name and the package version of the context.
  desktop::menus::ApplicationMenu application_menu() const;
  // The menu-event handler, for the host's own items: "app-quit" requests the exit;
  // "app-hide" hides the main window and "toggle-devtools" opens or closes its developer
  // tools (both nothing without a main window). Main thread.
  void menu_item(std::string_view id);
  // Whether the page may have the camera or microphone it asks for (the flags of
  // requestPermission). Main thread.
  bool grant_media(const desktop::MediaRequest& request);

  // Opens an http(s) URL in the system browser (`external`).
  common::Status external(std::string_view url);

  // Asks `question` on the main thread and resumes with the answer; no thread waits for the
  // user meanwhile. False when there is no display, or once the loop has ended. Any coroutine
  // of the runtime.
  boost::asio::awaitable<bool> ask(desktop::Question question);
  // Shows the main window and runs `script` in it, waiting until the script has run
  // (desktop::wait_on_main). Succeeds without doing anything when there is no main window;
  // fails with the web view's error text when the script failed, and with kLoopEnded when the
  // event loop has ended before the script's answer. Not from the main thread.
  common::Status show_main_and_evaluate(std::string script);
};

// The seven managed states of start-up, in their fixed order, the agent runtime's
// application value and the bridge's routes.
void register_states(App& app);

}  // namespace app
