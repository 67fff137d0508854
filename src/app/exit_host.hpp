// The shell's side of the storage exit handshake: the window "main", its page, the native
// question, the agent session shutdown and the application's exit, reached from any thread.
#pragma once

#include <functional>
#include <string>

#include "storage/exit.hpp"

namespace app {

struct App;

class ShellExitHost final : public storage::ExitHost {
 public:
  explicit ShellExitHost(App& app) : app_(app) {}

  bool has_main_window() override;
  bool main_page_loaded() override;
  common::Status evaluate_in_main(const std::string& script) override;
  void present_main() override;
  void ask(const storage::ExitQuestion& question, std::function<void(bool)> answer) override;
  void shutdown_sessions() override;
  void exit_application(int code) override;

 private:
  App& app_;
};

}  // namespace app
