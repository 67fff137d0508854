// Helping the user turn on the browser's remote debugging by hand: the debugging page's address
// goes to the clipboard and the browser is started.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/records.hpp"
#include "common/result.hpp"

namespace browser {

inline constexpr std::string_view kDebuggingPage = "chrome://inspect/#remote-debugging";
// Looked for in this order along the command search path.
inline constexpr std::array<std::string_view, 3> kBrowserPrograms = {
    "google-chrome", "google-chrome-stable", "chromium"};

struct DebuggingHooks {
  // Puts `text` on the clipboard (through the GUI on its main thread); true when that worked.
  // Empty: nothing is copied.
  std::function<bool(std::string_view text)> copy_text;
  // The folders to look for the browser in (host_environment::command_path in production).
  std::function<std::vector<std::string>()> command_path;
};

// Copies the debugging page's address, then starts the first browser program found, detached
// (in a session of its own, its standard streams on the null device, reaped by this call so
// that it leaves no zombie). Answers whether the copy worked; fails with the system's text when no
// browser can be started ("No such file or directory (os error 2)" when none is found).
// Blocking: call it where a thread may wait for the clipboard and a fork.
common::Result<DebuggingAnswer> open_debugging(const DebuggingHooks& hooks);

// Starts `program` with `args`, detached as above. Fails with the system's text of the start
// (the program's own exec failure included).
common::Status start_detached(const std::filesystem::path& program,
                              const std::vector<std::string>& args);

}  // namespace browser
