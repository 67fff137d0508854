// The desktop shell over GTK 3 and WebKitGTK: application, single instance, main window and
// web view, the app and IPC schemes, tray, application menu, native message boxes and file
// dialogs.
//
// This header holds no GTK type; the implementation lives in gtk/*.cpp. One Shell exists per
// process. Every call except the constructor, run() and open_uri() is made on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "context/context.hpp"
#include "desktop/file_dialogs.hpp"
#include "desktop/gui.hpp"
#include "desktop/ipc_types.hpp"
#include "desktop/menus.hpp"
#include "desktop/page_recovery.hpp"
#include "desktop/permissions.hpp"
#include "desktop/script_dialogs.hpp"

namespace desktop {

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;  // the first page, "qvxapp://localhost/index.html"
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool drag_drop = true;
  bool devtools = false;
  // getUserMedia is available to the page (each request still goes to media_permission).
  bool media_stream = true;
  // WebKit's generated camera and microphone instead of the machine's devices (tests).
  bool mock_capture_devices = false;
  // Injected at document start: `main_frame_script` into the main frame only,
  // `all_frames_script` into every frame (it must guard itself by origin).
  std::string main_frame_script;
  std::string all_frames_script;
  std::optional<context::Image> icon;
};

struct WebViewHooks {
  // The page asked for a new window (a link with a new-window target, window.open). The
  // request is always refused; the hook sees the URL.
  std::function<void(const std::string& url)> new_window;
  // An alert/confirm/prompt/beforeunload; nothing returned keeps WebKit's default.
  std::function<std::optional<bool>(ScriptDialogKind, std::string_view message)> script_dialog;
  // A page started to load (the previous page is gone).
  std::function<void()> load_committed;
  std::function<void()> load_finished;
  // The web view's web process has ended: the page is gone (the view shows nothing and runs
  // no script) until the next load, which starts a new process.
  std::function<void(WebProcessEnd why)> web_process_ended;
  // Window events: the inner size changed (physical pixels), the focus came or went.
  std::function<void(int width, int height)> resized;
  std::function<void(bool focused)> focus_changed;
  // The page asks for the camera and/or microphone: true grants. Every other permission
  // request of the web view is denied; without this hook user media is denied too.
  std::function<bool(const MediaRequest&)> media_permission;
  // A download this web view started asks where to write: the hook answers the file, which
  // the web view then writes, or nothing to cancel the download. `id` is unique in the
  // process; `proposed` is the file name the web view suggests (from the server, possibly
  // empty). Without this hook WebKit saves downloads into the user's download folder itself.
  std::function<std::optional<std::filesystem::path>(std::uint64_t id, std::string_view proposed)>
      download_requested;
  // The download `id`, which download_requested gave a file, has ended: written completely,
  // or failed or cancelled.
  std::function<void(std::uint64_t id, bool succeeded)> download_finished;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::string_view icon_png;
  std::vector<std::pair<std::string, std::string>> items;  // (id, text), top to bottom
};

// Handles one IPC call, on the main thread; answers through the resolver.
using IpcHandler =
    std::function<void(ipc::Request, std::shared_ptr<ipc::ScriptSink>, ipc::Resolver)>;

class Shell {
 public:
  struct Hooks {
    // Once, on the main thread, when the loop of the first instance is ready.
    std::function<void()> setup;
    // A later launch of the application (its full argv) reached this instance.
    std::function<void(std::vector<std::string> argv)> later_launch;
    // SIGTERM, SIGINT, SIGHUP or the end of the desktop session.
    std::function<void(int code)> exit_requested;
    // The loop is ending.
    std::function<void()> exiting;
  };

  Shell(std::string application_id, Hooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Serves the app scheme from `assets` and the IPC scheme through `ipc`. Call before run().
  void serve(context::AssetProvider assets, IpcHandler ipc);

  // Connects to the display. Fails with the reason when there is none.
  common::Status build();

  // Runs the application until quit(); returns the exit status. A second instance hands its
  // argv to the first and returns 0 without calling setup.
  int run(const std::vector<std::string>& argv);

  // Ends the loop; run() returns `code`.
  void quit(int code);

  // Creates a window with its web view and starts loading spec.url. The shell keeps it.
  Window& create_window(const WindowSpec& spec, WebViewHooks hooks);
  Window* find_window(std::string_view label);

  void install_tray(const TraySpec& spec, std::function<void(const std::string& id)> on_item);

  // Installs the application menu as the menu bar of the application's windows, with its
  // accelerators. The About item and the edit commands are carried out here (the edit
  // commands on the web view of the active window); the host's own items call `on_item` with
  // their id. Call once.
  void install_menu(const menus::ApplicationMenu& menu,
                    std::function<void(const std::string& id)> on_item);

  // Modal message boxes over the first window.
  Dialogs& dialogs();
  // The icon of the message boxes (PNG data). Main thread.
  void set_dialog_icon(std::string_view png);
  // The native file dialogs (GtkFileChooserNative), transient for the window "main" when it
  // exists. Lives as long as the shell.
  FileChooser& file_chooser();

  // Hands a URL to the desktop's default handler (GIO). Any thread.
  static common::Status open_uri(const std::string& url);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop
