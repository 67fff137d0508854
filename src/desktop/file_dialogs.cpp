/*
 * Turns the callback-based FileChooser into coroutines. choose_path() does the hop to the main
 * thread and the wait; show_file_dialog() adds the conversion to text, and the three named dialogs
 * only fill in a FileDialog and go through it.
 */
#include "desktop/file_dialogs.hpp"

#include <utility>

#include "desktop/main_hop.hpp"
#include "common/utf8.hpp"

namespace desktop {

boost::asio::awaitable<FileChoice> choose_path(FileChooser& chooser, FileDialog dialog) {
  auto* shown = &chooser;
  auto start = [shown, dialog = std::move(dialog)](MainReply<FileChoice> reply) {
    // show() returns before the user answers, so the callback keeps its own copy of reply; calling
    // it delivers the answer to the coroutine waiting below.
    shown->show(dialog, [reply](FileChoice choice) { reply(std::move(choice)); });
  };
  auto answered = co_await await_on_main<FileChoice>(std::move(start));
  // There are two layers of failure: this one is the hop itself, such as an ended main loop, while
  // the chooser's own error travels inside FileChoice.
  if (!answered) co_return common::fail(std::move(answered.error()));
  FileChoice choice = std::move(*answered);
  co_return choice;
}

boost::asio::awaitable<ChosenPath> show_file_dialog(FileChooser& chooser, FileDialog dialog) {
  FileChoice choice = co_await choose_path(chooser, std::move(dialog));
  if (!choice) co_return common::fail(std::move(choice.error()));
  // Cancelling is a success without a value, distinct from the error above.
  if (!*choice) co_return std::optional<std::string>();
  co_return std::optional<std::string>(common::utf8::lossy(**choice));
}

boost::asio::awaitable<ChosenPath> save_file(FileChooser& chooser, std::string title,
                                             std::string suggested_name) {
  FileDialog dialog;
  dialog.kind = FileDialogKind::save_file;
  dialog.title = std::move(title);
  dialog.suggested_name = std::move(suggested_name);
  co_return co_await show_file_dialog(chooser, std::move(dialog));
}

boost::asio::awaitable<ChosenPath> pick_folder(FileChooser& chooser, std::string title) {
  FileDialog dialog;
  dialog.kind = FileDialogKind::pick_folder;
  dialog.title = std::move(title);
  co_return co_await show_file_dialog(chooser, std::move(dialog));
}

boost::asio::awaitable<ChosenPath> open_file(FileChooser& chooser, std::string title) {
  FileDialog dialog;
  dialog.kind = FileDialogKind::open_file;
  dialog.title = std::move(title);
  co_return co_await show_file_dialog(chooser, std::move(dialog));
}

}  // namespace desktop
