// The GtkApplication of the GTK backend: one instance per session (a later launch hands its
// argv over D-Bus), the main-thread dispatcher, SIGTERM/SIGINT/SIGHUP and the session's end as
// exit requests, the setup hook once the loop runs, the loop itself, and the menu bar.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "desktop/gtk/menus.hpp"
#include "desktop/gtk/shell.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

Shell::Shell(std::string application_id, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(application_id);
  impl_->hooks = std::move(hooks);
}

// The windows go first, while the tray, icon and application objects are still referenced; the
// application is released last.
Shell::~Shell() {
  impl_->windows.clear();
  if (impl_->tray_menu != nullptr) g_object_unref(impl_->tray_menu);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->dialog_icon != nullptr) g_object_unref(impl_->dialog_icon);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

void Shell::serve(context::AssetProvider assets, IpcHandler ipc) {
  impl_->assets = std::make_shared<const context::AssetProvider>(std::move(assets));
  impl_->ipc = std::move(ipc);
}

namespace {

// GLib calls this from the main loop, not in signal context, so the hook may do ordinary work. It
// only asks for an exit with code 0 and ends nothing itself.
gboolean on_unix_signal(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->hooks.exit_requested) impl->hooks.exit_requested(0);
  // Keeps the source installed, so another signal after a held exit asks again.
  return G_SOURCE_CONTINUE;
}

// The main-thread dispatcher: every hop to this thread (on_main, on_main_or_else and the hops
// of main_hop.hpp) queues its work here, in call order.
void queue_on_loop(std::function<void()> f) {
  // The C callback carries a single pointer, so the function is boxed on the heap; the destroy
  // notifier frees it, also when the source is dropped without running.
  auto* boxed = new std::function<void()>(std::move(f));
  // When the calling thread already owns the default context, GLib runs the function directly,
  // before this call returns; otherwise it becomes a source on the loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Startup is emitted before the command line is handled, so the dispatcher, signal sources and
// schemes are in place when the setup hook runs. A launch handed to a running instance does not
// get here.
void on_startup(GApplication* app, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  install_main_dispatcher(&queue_on_loop);
  // Without a hold or a window the use count is zero, and the loop would end before the setup idle
  // runs.
  g_application_hold(app);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_unix_signal, impl);
  g_signal_connect(app, "query-end",
                   G_CALLBACK(+[](GtkApplication*, gpointer d) { on_unix_signal(d); }), impl);
  impl->register_schemes();
}

int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A later launch arrives here, in the first instance, as a remote command line; its arguments go
  // to the hook and setup is not run again.
  if (g_application_command_line_get_is_remote(cmdline)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (impl->hooks.later_launch) impl->hooks.later_launch(std::move(args));
    return 0;
  }
  if (!impl->setup_scheduled) {
    impl->setup_scheduled = true;
    // Already on the main thread: the idle only lets the loop start before the setup runs.
    g_idle_add(
        +[](gpointer d) {
          auto* i = static_cast<Shell::Impl*>(d);
          if (i->hooks.setup) i->hooks.setup();
          return G_SOURCE_REMOVE;
        },
        impl);
  }
  return 0;
}

}  // namespace

// gtk_init_check() reports a missing display instead of ending the process as gtk_init() would.
// DISPLAY may be unset, and a std::string must not be built from null.
common::Status Shell::build() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return common::fail(std::string("cannot open display ") + (display != nullptr ? display : ""));
  }
  return {};
}

int Shell::run(const std::vector<std::string>& argv) {
  impl_->app = gtk_application_new(impl_->id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  // Connected before registration, because g_application_register() itself emits startup in the
  // primary instance.
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    std::fprintf(stderr, "single instance unavailable: %s\n",
                 error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_object_unref(impl_->app);
    // A failed registration does not end the program: a new, non-unique application replaces the
    // old object, so the handlers have to be connected again.
    impl_->app = gtk_application_new(
        impl_->id.c_str(),
        GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE));
    g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
    g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int status =
      g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), args.data());
  // A launch handed to a running instance never schedules setup here, so it skips the hook.
  if (impl_->hooks.exiting && impl_->setup_scheduled) impl_->hooks.exiting();
  remove_main_dispatcher();
  // A non-zero status of the run wins; with status 0, an earlier quit(3) makes this return 3.
  return status != 0 ? status : impl_->exit_code;
}

void Shell::quit(int code) {
  impl_->exit_code = code;
  if (impl_->app != nullptr) g_application_quit(G_APPLICATION(impl_->app));
}

// run() creates impl->app, so this belongs in the setup hook or later. The targets are lambdas, so
// web view, window and icon are looked up when they are called, not now.
void Shell::install_menu(const menus::ApplicationMenu& menu,
                         std::function<void(const std::string& id)> on_item) {
  auto* impl = impl_.get();
  gtk::install_application_menu(
      impl->app, menu, std::move(on_item),
      gtk::MenuTargets{.web_view = [impl] { return impl->active_web_view(); },
                       .window =
                           [impl] {
                             GtkWindow* active = gtk_application_get_active_window(impl->app);
                             return active != nullptr ? active : impl->first_window();
                           },
                       .logo = [impl] { return impl->dialog_icon; }});
}

}  // namespace desktop
