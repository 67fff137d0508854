// What the files of the GTK backend of desktop::Shell share: the shell's state
// (Shell::Impl) and the message boxes. Included by the GTK backend only; main thread.
//
//   gtk/application.cpp  the GtkApplication: start-up, command line, signals, run and quit
//   gtk/web_window.cpp   the window and its web view
//   gtk/schemes.cpp      the app and IPC schemes
//   gtk/tray.cpp         the tray
//   gtk/dialogs.cpp      the message boxes and the file chooser
//   gtk/open_uri.cpp     handing a URL to the desktop
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gtk/file_chooser.hpp"
#include "desktop/gtk/web_window.hpp"
#include "desktop/shell.hpp"

namespace desktop {

namespace gtk {

template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Modal GtkMessageDialogs over the shell's first window.
class MessageBoxes final : public Dialogs {
 public:
  explicit MessageBoxes(Shell::Impl* shell) : shell_(shell) {}
  void alert(std::string_view title, std::string_view message) override {
    run(title, message, false);
  }
  bool confirm(std::string_view title, std::string_view message) override {
    return run(title, message, true);
  }
  bool ask(const Question& question) override {
    return run(question.title, question.message, true, question.confirm, question.cancel,
               question.warning);
  }
  void ask_without_waiting(const Question& question, std::function<void(bool)> answer) override;

 private:
  // The message box, not shown yet; null when the process cannot lay it out.
  GtkWidget* build(std::string_view title, std::string_view message, bool with_cancel,
                   std::string_view ok, std::string_view cancel, bool warning);
  bool run(std::string_view title, std::string_view message, bool with_cancel,
           std::string_view ok = kOkButton, std::string_view cancel = kCancelButton,
           bool warning = false);
  Shell::Impl* shell_;
};

}  // namespace gtk

struct Shell::Impl {
  std::string id;
  Hooks hooks;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  bool setup_scheduled = false;
  std::shared_ptr<const context::AssetProvider> assets;
  IpcHandler ipc;
  bool schemes_registered = false;
  std::vector<std::unique_ptr<gtk::WebWindow>> windows;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  std::function<void(const std::string&)> on_tray_item;
  gtk::MessageBoxes dialogs{this};
  GdkPixbuf* dialog_icon = nullptr;
  NativeFileChooser file_chooser{[this] { return window_labelled(kFileDialogParent); }};

  // Registers the app and IPC schemes on WebKit's default context; once (gtk/schemes.cpp).
  void register_schemes();
  GtkWindow* first_window() const;
  // The web view of the active window, else of the first window; null without windows.
  WebKitWebView* active_web_view() const;
  GtkWindow* window_labelled(std::string_view label) const;
};

}  // namespace desktop
