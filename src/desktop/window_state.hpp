// Window size memory: the main window's size is kept between runs in "window-size.json" in
// the application configuration directory, as a JSON array of the logical width and height
// ("[960.0,680.0]").
//
// The file is written through a temporary name and a rename (paths::files::write_json), once the
// window has stopped changing size for a moment and at exit, never on every step of a drag,
// so that neither a crash nor a drag leaves a cut-off file. A missing, unreadable or
// malformed file is never an error: the default size is used.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "desktop/gui.hpp"
#include "desktop/platform.hpp"

namespace desktop::window_state {

inline constexpr std::string_view kFileName = "window-size.json";
// The smallest logical size that is saved or accepted from the file.
inline constexpr LogicalSize kSmallestSize{380, 580};
inline constexpr LogicalSize kDefaultSize{960, 680};
// A restored size stays strictly below this share of the monitor's work area, per axis.
inline constexpr double kMonitorShare = 0.9;
// The bound when no monitor is known (not multiplied by the share).
inline constexpr LogicalSize kBoundWithoutMonitor{1280, 900};

// The logical size to remember after `window` was resized to `size` (its new inner size):
// nothing while the window is minimised, maximised or full screen (asked in that order), or
// when the size is below 380×580 logical. A failing query answers its text. Main thread.
common::Result<std::optional<LogicalSize>> size_to_save(const Window& window, PhysicalSize size);

// Writes `size` to `file` atomically (the parent directory is created).
common::Status write(const std::filesystem::path& file, LogicalSize size);

// The stored size, when `file` holds a JSON array of exactly two numbers (white space around
// it allowed, nothing else). It is not an error if the file is missing or malformed.
std::optional<LogicalSize> read(const std::filesystem::path& file);

// The bound a restored size must stay below: 0.9 of the monitor's work area in logical
// points, or 1280×900 without a monitor.
LogicalSize bound(const std::optional<Monitor>& monitor);

// The size to restore: `stored` when both sides are finite, at least 380×580 and strictly
// below `limit`; else the default min(960, limit) × min(680, limit), raised to 380×580.
LogicalSize choose(std::optional<LogicalSize> stored, LogicalSize limit);

// Sizes `window` from `file` on its monitor (the current one, else the primary one; both are
// asked and either's error is answered) and centres it. A `file` that could not be resolved
// counts as a missing file. Main thread.
common::Status restore(Window& window, const common::Result<std::filesystem::path>& file);

// Remembers the window's size as the window reports resizes, saving it once no further
// resize came for `settle` and, through flush(), at exit. The checks of size_to_save are made
// when the size is saved, on the window as it is then. The file is written on `writer`
// (the blocking pool); writes never overlap and a later size is never overwritten by an
// earlier one.
class SizeMemory : public std::enable_shared_from_this<SizeMemory> {
 public:
  struct Options {
    boost::asio::any_io_executor timers;  // runs the settle timers
    boost::asio::any_io_executor writer;  // runs the file writes
    std::chrono::milliseconds settle{400};
  };

  // `file` resolves the file's path when a size is saved; `window` finds the window on the
  // main thread.
  SizeMemory(std::function<common::Result<std::filesystem::path>()> file,
             platform::WindowLookup window, Options options);

  // The window's inner size changed to `size` (physical pixels). Main thread.
  void resized(PhysicalSize size);
  // Saves a size that is still waiting, before returning; it is not an error if none is.
  // Main thread.
  common::Status flush();

 private:
  void settled(std::uint64_t generation);
  // The logical size to write for what is waiting now, taking it; nothing to write otherwise.
  std::optional<LogicalSize> take();
  common::Status write_in_order(std::uint64_t sequence, LogicalSize size);

  std::function<common::Result<std::filesystem::path>()> file_;
  platform::WindowLookup window_;
  Options options_;
  // Main thread only.
  std::optional<PhysicalSize> pending_;
  std::uint64_t generation_ = 0;
  std::uint64_t sequence_ = 0;
  // Held while a size is written.
  std::mutex write_mutex_;
  std::uint64_t written_ = 0;
};

}  // namespace desktop::window_state
