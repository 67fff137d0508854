#include "desktop/gtk/file_chooser.hpp"

#include <memory>
#include <string>
#include <utility>

#include "desktop/gtk/layout_threads.hpp"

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

// The local path of `file`, which it takes over, or the not-a-local-path error.
FileChoice path_answer(GFile* file) {
  char* path = g_file_get_path(file);
  g_object_unref(file);
  if (path == nullptr) return common::fail(std::string(NativeFileChooser::kNotLocalPath));
  std::string bytes(path);
  g_free(path);
  return std::optional<std::string>(std::move(bytes));
}

FileChoice answer_of(GtkFileChooser* chooser, gint response) {
  if (response != GTK_RESPONSE_ACCEPT) return std::optional<std::string>();
  GFile* file = gtk_file_chooser_get_file(chooser);
  if (file == nullptr) return common::fail(std::string(NativeFileChooser::kNotLocalPath));
  return path_answer(file);
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  using Done = std::function<void(FileChoice)>;
  std::unique_ptr<Done> done(static_cast<Done*>(data));
  FileChoice choice = answer_of(GTK_FILE_CHOOSER(native), response);
  g_object_unref(native);
  (*done)(std::move(choice));
}

// The folder dialog. GTK's folder mode takes Enter in the location field (Ctrl+L) as "go into
// this folder": the dialog neither answers nor lets its accept button answer with the typed
// folder. So the folder chooser is a GtkFileChooserDialog of our own, which answers a typed
// path that names a folder at Enter and at the accept button ("打开").

// A plain entry of the chooser (the location field), not its search field.
bool is_location(GtkWidget* dialog, GtkWidget* widget) {
  return widget != nullptr && GTK_IS_ENTRY(widget) && !GTK_IS_SEARCH_ENTRY(widget) &&
         gtk_widget_is_ancestor(widget, dialog);
}

// The location field when it has the focus.
GtkEntry* focused_location(GtkWidget* dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  if (!is_location(dialog, focus) || !gtk_widget_is_visible(focus)) return nullptr;
  return GTK_ENTRY(focus);
}

// The folder the text of `entry` names ("~" is the home folder, a relative path is taken from
// the dialog's current folder), or null when it names no existing folder.
GFile* typed_folder(GtkFileChooser* chooser, GtkEntry* entry) {
  const std::string text = gtk_entry_get_text(entry);
  if (text.empty()) return nullptr;
  GFile* file = nullptr;
  if (text == "~" || text.starts_with("~/")) {
    file = g_file_new_for_path((std::string(g_get_home_dir()) + text.substr(1)).c_str());
  } else if (text.starts_with("/")) {
    file = g_file_new_for_path(text.c_str());
  } else {
    GFile* base = gtk_file_chooser_get_current_folder_file(chooser);
    if (base == nullptr) return nullptr;
    file = g_file_resolve_relative_path(base, text.c_str());
    g_object_unref(base);
  }
  if (g_file_query_file_type(file, G_FILE_QUERY_INFO_NONE, nullptr) != G_FILE_TYPE_DIRECTORY) {
    g_object_unref(file);
    return nullptr;
  }
  return file;
}

struct FolderDialog {
  std::function<void(FileChoice)> done;
  bool answered = false;
  // The location field once it had the focus (a weak pointer): a click on "打开" takes the
  // focus from it, and its text still counts while it is shown.
  GtkWidget* location = nullptr;
};

void on_folder_focus(GtkWindow* dialog, GtkWidget* widget, gpointer data) {
  auto* state = static_cast<FolderDialog*>(data);
  if (!is_location(GTK_WIDGET(dialog), widget) || widget == state->location) return;
  if (state->location != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(state->location), reinterpret_cast<gpointer*>(&state->location));
  }
  state->location = widget;
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&state->location));
}

// The location field the user typed into, while it is shown.
GtkEntry* shown_location(GtkWidget* dialog, FolderDialog* state) {
  if (GtkEntry* focused = focused_location(dialog)) return focused;
  if (state->location == nullptr || !gtk_widget_is_visible(state->location)) return nullptr;
  return GTK_ENTRY(state->location);
}

void finish_folder(GtkWidget* dialog, FolderDialog* state, FileChoice choice) {
  if (state->answered) return;
  state->answered = true;
  auto done = std::move(state->done);
  gtk_widget_destroy(dialog);
  done(std::move(choice));
}

void on_folder_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* state = static_cast<FolderDialog*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    // A folder typed into the location field wins over the one the list shows.
    if (GtkEntry* entry = shown_location(GTK_WIDGET(dialog), state)) {
      if (GFile* folder = typed_folder(GTK_FILE_CHOOSER(dialog), entry)) {
        finish_folder(GTK_WIDGET(dialog), state, path_answer(folder));
        return;
      }
    }
  }
  finish_folder(GTK_WIDGET(dialog), state, answer_of(GTK_FILE_CHOOSER(dialog), response));
}

gboolean on_folder_key(GtkWidget* dialog, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Return && event->keyval != GDK_KEY_KP_Enter &&
      event->keyval != GDK_KEY_ISO_Enter) {
    return FALSE;
  }
  GtkEntry* entry = focused_location(dialog);
  if (entry == nullptr) return FALSE;
  GFile* folder = typed_folder(GTK_FILE_CHOOSER(dialog), entry);
  if (folder == nullptr) return FALSE;  // GTK completes or reports the path itself
  finish_folder(dialog, static_cast<FolderDialog*>(data), path_answer(folder));
  return TRUE;
}

void show_folder_dialog(const FileDialog& dialog, GtkWindow* parent,
                        std::function<void(FileChoice)> done) {
  // GTK's own, translated button labels, as the native dialog shows them.
  GtkWidget* widget = gtk_file_chooser_dialog_new(
      dialog.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
      g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL, g_dgettext("gtk30", "_Open"),
      GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(widget), TRUE);
  gtk_window_set_modal(GTK_WINDOW(widget), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(widget), TRUE);
  auto* state = new FolderDialog{std::move(done)};
  // Start in the home folder, not in "Recent", whose empty selection leaves "打开" greyed.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(widget), g_get_home_dir());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_folder_key), state);
  g_signal_connect(widget, "set-focus", G_CALLBACK(on_folder_focus), state);
  g_signal_connect(widget, "response", G_CALLBACK(on_folder_response), state);
  // Destroyed with its parent before answering: the caller still gets an answer (none).
  g_signal_connect(widget, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     std::unique_ptr<FolderDialog> owned(static_cast<FolderDialog*>(data));
                     if (owned->location != nullptr) {
                       g_object_remove_weak_pointer(G_OBJECT(owned->location),
                                                    reinterpret_cast<gpointer*>(&owned->location));
                     }
                     if (!owned->answered && owned->done) {
                       owned->answered = true;
                       owned->done(std::optional<std::string>());
                     }
                   }),
                   state);
  gtk_widget_show(widget);
}

}  // namespace

void NativeFileChooser::show(const FileDialog& dialog, std::function<void(FileChoice)> done) {
  // A dialog the process cannot lay out is not shown (gtk/layout_threads.hpp).
  if (auto threads = gtk::layout_threads(); !threads) {
    done(common::fail(threads.error()));
    return;
  }
  GtkWindow* parent = parent_ ? parent_() : nullptr;
  if (dialog.kind == FileDialogKind::pick_folder) {
    show_folder_dialog(dialog, parent, std::move(done));
    return;
  }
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
