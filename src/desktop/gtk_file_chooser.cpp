/*
 * Shows GTK's native file dialog without blocking and reports the outcome through a callback. The
 * callback is moved to the heap and travels as signal data; the response handler takes it back,
 * reads the choice, releases the dialog and then calls it. Cancelling is a successful result
 * without a path, while a choice that has no local path is an error.
 */
#include "desktop/gtk_file_chooser.hpp"

#include <memory>
#include <string>
#include <utility>

namespace desktop {

namespace {

GtkFileChooserAction action_of(FileDialogKind kind) {
  switch (kind) {
    case FileDialogKind::save_file: return GTK_FILE_CHOOSER_ACTION_SAVE;
    case FileDialogKind::pick_folder: return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileDialogKind::open_file: break;
  }
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

FileChoice answer_of(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::string>();
  // Both the GFile and the path are owned by this function and released here; the path is copied
  // first, byte for byte, as file names need not be UTF-8.
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return common::fail(std::string(NativeFileChooser::kNotLocalPath));
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return common::fail(std::string(NativeFileChooser::kNotLocalPath));
  std::string bytes(path);
  g_free(path);
  return std::optional<std::string>(std::move(bytes));
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  using Done = std::function<void(FileChoice)>;
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  // The choice is read while the dialog still exists. The dialog is released before the callback
  // runs, so the callback may open another one.
  FileChoice choice = answer_of(GTK_FILE_CHOOSER(native), response);
  g_object_unref(native);
  (*done)(std::move(choice));
}

}  // namespace

void NativeFileChooser::show(const FileDialog& dialog, std::function<void(FileChoice)> done) {
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  // Accept and cancel buttons keep GTK's own labels (nullptr).
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      dialog.title.c_str(), parent, action_of(dialog.kind), nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (dialog.kind == FileDialogKind::save_file) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!dialog.suggested_name.empty()) {
      gtk_file_chooser_set_current_name(chooser, dialog.suggested_name.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  auto* pending = new std::function<void(FileChoice)>(std::move(done));
  g_signal_connect(native, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace desktop
