// One run of the application on the desktop shell: the wiring that main() performs.
//
//   app::App app;                                   // argv set
//   std::unique_ptr<app::Startup> startup;          // outlives the shell
//   desktop::Shell shell(id, app::shell_hooks(app, startup));
//   startup = std::make_unique<app::Startup>(app, shell);
//   shell.build(); int status = shell.run(app.argv);
//   startup->finish(); common::runtime::global().stop();
//
// The in-process page tests build the application the same way, with their own application
// id and file chooser.
#pragma once

#include <memory>

#include "app/app.hpp"
#include "desktop/shell.hpp"

namespace app {

class Startup {
 public:
  // Registers the managed states, connects `app` to `shell` (windows, loop, message boxes,
  // file dialogs, exit funnel, the Node.js download question), builds the application context
  // and serves the page and the IPC scheme. Call before shell.build(); `app` and `shell`
  // outlive this object's use by the shell.
  Startup(App& app, desktop::Shell& shell);
  ~Startup();
  Startup(const Startup&) = delete;
  Startup& operator=(const Startup&) = delete;

  // The setup hook: PATH warm-up, bridge, launch deep links, storage, the main window with its
  // page, tray, menus, and the window shown. Main thread, once. False when start-up cannot
  // go on (the saved window size could not be restored); the caller then quits.
  bool setup();
  // Ends the loop with `status`.
  void quit(int status);
  // After shell.run() returned: ends the installer's children, answers the queued storage
  // jobs and closes the database, drops the Node.js question and the page's fetch bodies.
  // The caller stops the runtime afterwards.
  void finish();

  struct Plugins;

 private:
  void create_main_window();
  void trace_first_load();

  App& app_;
  desktop::Shell& shell_;
  std::unique_ptr<Plugins> plugins_;
  bool first_load_seen_ = false;
};

// The shell's hooks for `app`: setup through `startup` (created after the shell), later
// launches, the system's exit requests and the end of the loop.
desktop::Shell::Hooks shell_hooks(App& app, const std::unique_ptr<Startup>& startup);

}  // namespace app
