// Native file dialogs: save a file under a suggested name, pick a folder, open a file.
//
// A FileChooser shows one dialog on the main thread and reports the answer later, from the
// dialog's own callback: no nested main loop runs while it is open. The GTK backend uses
// GtkFileChooserNative, transient for the window labelled kFileDialogParent when it exists;
// tests use a fake.
//
// Coroutines of the runtime await a dialog through save_file(), pick_folder() and
// open_file(): they hop to the main thread, show the dialog and resume with the answer, so
// no thread of the runtime or of the blocking pool waits for the user. The answer is the
// chosen path as text (bytes that are not valid UTF-8 replaced by U+FFFD), or nullopt when
// the user cancelled. Errors: kMainLoopEnded once the main loop has ended (also while a
// dialog is open), and the chooser's own texts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace desktop {

// The label of the window the dialogs are transient for.
inline constexpr std::string_view kFileDialogParent = "main";

enum class FileDialogKind { save_file, pick_folder, open_file };

struct FileDialog {
  FileDialogKind kind = FileDialogKind::open_file;
  // Shown in the dialog's title bar.
  std::string title;
  // The file name the save dialog proposes; unused by the others.
  std::string suggested_name;
};

// The raw answer of a chooser: the chosen path in the file system's bytes, nullopt on cancel,
// or an error text (a location that is not a local path).
using FileChoice = common::Result<std::optional<std::string>>;

class FileChooser {
 public:
  virtual ~FileChooser() = default;
  // Shows `dialog` and returns at once; `done` is called exactly once, on the main thread,
  // when the user has answered. Main thread only.
  virtual void show(const FileDialog& dialog, std::function<void(FileChoice)> done) = 0;
};

// The chosen path as text, or nullopt when the user cancelled.
using ChosenPath = common::Result<std::optional<std::string>>;

// The awaited dialogs. `chooser` must outlive the wait. Any coroutine of the runtime.
boost::asio::awaitable<ChosenPath> save_file(FileChooser& chooser, std::string title,
                                             std::string suggested_name);
boost::asio::awaitable<ChosenPath> pick_folder(FileChooser& chooser, std::string title);
boost::asio::awaitable<ChosenPath> open_file(FileChooser& chooser, std::string title);

// Shows `dialog` through `chooser` and awaits its answer, with the path turned into text.
boost::asio::awaitable<ChosenPath> show_file_dialog(FileChooser& chooser, FileDialog dialog);

// show_file_dialog() with the path left in the file system's bytes, for callers that use the
// path itself rather than show it.
boost::asio::awaitable<FileChoice> choose_path(FileChooser& chooser, FileDialog dialog);

}  // namespace desktop
