/*
 * Gives the exit handshake its hold on the application: it tells whether the window and page
 * exist, runs scripts, asks the user, ends the sessions and requests the exit. Window and dialog
 * work is posted to the main thread, while the state flags are read directly.
 */
#include "app/exit_host.hpp"

#include "app/app.hpp"
#include "desktop/main_thread.hpp"
#include "node_runtime/sessions/session.hpp"

namespace app {

bool ShellExitHost::has_main_window() { return app_.main_window_created.load(); }

bool ShellExitHost::main_page_loaded() {
  return app_.main_page_loaded.load();
}

common::Status ShellExitHost::evaluate_in_main(const std::string& script) {
  if (!has_main_window() || app_.loop_ended.load()) return common::fail("主窗口不存在");
  desktop::on_main([&app = app_, script] {
    // The window is looked up again because it may have gone since the check above. Success
    // therefore means the script was posted, not that it ran.
    if (auto* window = app.main_window()) window->webview().evaluate(script);
  });
  return {};
}

void ShellExitHost::present_main() {
  desktop::on_main([&app = app_] { app.show_main(); });
}

void ShellExitHost::ask(const storage::ExitQuestion& question, std::function<void(bool)> answer) {
  desktop::Question asked{.title = question.title,
                         .message = question.text,
                         .confirm = question.confirm,
                         .cancel = question.cancel,
                         .warning = false};
  // Dropped work (the loop has ended) drops `answer`, which the handshake reads as false.
  desktop::on_main([&app = app_, asked = std::move(asked), answer = std::move(answer)] {
    auto* dialogs = app.dialogs();
    // Without dialogs the answer is false, as if the user had declined.
    answer(dialogs != nullptr && dialogs->ask(asked));
  });
}

void ShellExitHost::shutdown_sessions() {
  if (app_.runtime_state) node_runtime::sessions::shutdown(*app_.runtime_state);
}

void ShellExitHost::exit_application(int code) { app_.request_exit(code); }

}  // namespace app
