// The application handle: managed states, the context, the main window and the exit funnel,
// shared by reference with every command body and event handler.
//
// Functions reaching the GUI (find_window, end_loop, dialogs) are installed by the start-up
// and replaced by fakes in tests. The seams are the calls into subsystems that are not linked
// into the shell yet; each defaults to the least its subsystem must do and is replaced when the
// subsystem lands.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "context/context.hpp"
#include "desktop/exit_funnel.hpp"
#include "desktop/gui.hpp"
#include "desktop/launch_args.hpp"
#include "desktop/states.hpp"

namespace app {

inline constexpr std::string_view kMainWindow = "main";

struct Seams {
  // host_environment::warm: starts the login-shell PATH probe on a detached thread.
  std::function<void()> warm_path = [] {};
  // storage::StorageState::start and its registration as managed state.
  std::function<void(struct App&)> start_storage;
  // storage::request_exit: true holds the exit. Default: the exit always proceeds.
  std::function<bool(struct App&)> storage_request_exit = [](App&) { return false; };
  // node_runtime::sessions::shutdown; safe to call twice.
  std::function<void(App&)> shutdown_sessions = [](App&) {};
  // Leaves float mode on the main window; errors ignored.
  std::function<void(App&)> leave_float = [](App&) {};
  // window_state::restore: sizes and centres the main window.
  std::function<void(App&)> restore_window = [](App&) {};
  // window_state::save: records the main window's inner size (physical pixels); errors ignored.
  std::function<void(App&, int width, int height)> save_window_size = [](App&, int, int) {};
  // platform::opacity on the main window; errors ignored.
  std::function<void(App&, double opacity)> apply_opacity = [](App&, double) {};
};

struct App {
  desktop::States states;
  std::unique_ptr<context::Context> context;
  std::vector<std::string> argv;
  Seams seams;

  std::function<desktop::Window*(std::string_view label)> find_window = [](std::string_view) {
    return static_cast<desktop::Window*>(nullptr);
  };
  std::function<void(int code)> end_loop = [](int) {};
  std::function<common::Status(const std::string& url)> open_uri;

  std::unique_ptr<desktop::ExitFunnel> funnel;

  // Builds the exit funnel from the seams and end_loop. Call once the hooks are in place.
  void make_funnel();

  desktop::Window* main_window() { return find_window(kMainWindow); }
  // `show` for the main window, if it exists. Main thread.
  void show_main();
  // Requests the application's exit with `code` through the funnel. Any thread: it is
  // carried to the main thread.
  void request_exit(int code);
  // A later launch's (or this launch's) arguments: routes the deep links; shows the window
  // for a later launch.
  void handle_launch(const std::vector<std::string>& argv, bool later);
  // Window events of the main window. Main thread.
  void window_resized(int width, int height);
  void window_focus_changed(bool focused);

  // Opens an http(s) URL in the system browser (`external`).
  common::Status external(std::string_view url);
};

// The seven managed states of start-up, in their fixed order.
void register_states(App& app);

}  // namespace app
