// The GUI seen from the core: small interfaces with a GTK implementation (gtk/*.cpp) and
// fakes in the tests. Every call is made on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace desktop {

// What a window backend answers for an operation it does not offer.
inline constexpr std::string_view kUnsupported = "窗口不支持该操作";

// How long a window's note stays once the page has shown its view again (Window::show_notice).
inline constexpr int kNoticeSeconds = 12;

// Sizes and positions in physical (device) pixels, and sizes in logical points (physical
// pixels divided by the scale factor).
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// A monitor: its work area (the screen without the desktop's panels) in physical pixels and
// its scale factor.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize work_area;
  double scale_factor = 1.0;
};

// "dark" and "light" fix the window's theme; `system` follows the desktop's setting again.
enum class Theme { dark, light, system };

// The standard items of the copy-and-paste context menu; they act on the focused web content.
enum class ContextItem { copy, paste };
struct ContextMenuEntry {
  ContextItem item;
  std::string title;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // The label of the window that holds this web view.
  virtual std::string window_label() const = 0;
  // Runs `script` in the main frame; its result and errors are dropped.
  virtual void evaluate(std::string_view script) = 0;
  // Runs `script` in the main frame and calls `done` on the main thread once it has run:
  // success, or the web view's error text (a script that throws, a page that cannot run
  // scripts). `done` is called at most once; it is dropped uncalled when the loop ends first.
  virtual void evaluate_checked(std::string_view script,
                                std::function<void(common::Status)> done) = 0;
  virtual void open_inspector() = 0;
  // Loads the page shown last again; after its web process has ended, this starts a new one.
  virtual void reload() {}
  // Closes the developer tools; it is not an error if they are closed.
  virtual void close_inspector() {}
  virtual bool inspector_open() const { return false; }
};

// A top-level window. The queries and changes below answer the backend's error text when
// they fail; a backend without the facility answers kUnsupported. Minimised, maximised,
// full-screen and keep-above are the states the window system last reported.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Shows the window, leaves the minimised state and gives it the focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual WebView& webview() = 0;
  // Shows `text` as a one-line note over the top edge of the window's page, with a button that
  // closes it; the page keeps its size and place while the note shows and when it goes. A note
  // already shown is replaced. The note goes by itself kNoticeSeconds after the
  // page next reports that its view is on screen (page_shown), and stays until then. A
  // backend without notes shows nothing.
  virtual void show_notice(std::string_view) {}
  // The page has shown its view: a note waiting for it starts its kNoticeSeconds. Nothing
  // when no note waits.
  virtual void page_shown() {}

  // Size of the content area, without the window manager's frame.
  virtual common::Result<PhysicalSize> inner_size() const { return unsupported(); }
  // Position of the frame's top-left corner on the screen.
  virtual common::Result<PhysicalPosition> outer_position() const { return unsupported(); }
  virtual common::Result<double> scale_factor() const { return unsupported(); }
  // The monitor that shows most of the window; nothing while the window is not on a screen.
  virtual common::Result<std::optional<Monitor>> current_monitor() const { return unsupported(); }
  // The desktop's primary monitor; nothing when there is none.
  virtual common::Result<std::optional<Monitor>> primary_monitor() const { return unsupported(); }
  virtual common::Result<bool> minimized() const { return unsupported(); }
  virtual common::Result<bool> maximized() const { return unsupported(); }
  virtual common::Result<bool> fullscreen() const { return unsupported(); }
  // Always on top.
  virtual common::Result<bool> keep_above() const { return unsupported(); }
  virtual common::Result<bool> resizable() const { return unsupported(); }

  virtual common::Status set_keep_above(bool) { return unsupported(); }
  virtual common::Status set_resizable(bool) { return unsupported(); }
  virtual common::Status set_min_size(LogicalSize) { return unsupported(); }
  virtual common::Status set_size(LogicalSize) { return unsupported(); }
  virtual common::Status set_physical_size(PhysicalSize) { return unsupported(); }
  virtual common::Status set_position(PhysicalPosition) { return unsupported(); }
  // Moves the window to the middle of its monitor's work area (the primary monitor while it
  // is not on a screen yet).
  virtual common::Status center() { return unsupported(); }
  virtual common::Status maximize() { return unsupported(); }
  virtual common::Status unmaximize() { return unsupported(); }
  virtual common::Status set_theme(Theme) { return unsupported(); }
  // The window's alpha, 0 to 1 (checked by the caller). Nothing is reported.
  virtual void set_opacity(double) {}
  // Lets the window manager move the window with the mouse, only while the primary button is
  // still held (a drag that started without it would stick to the pointer). Answers whether
  // the move began.
  virtual common::Result<bool> start_move_drag() { return unsupported(); }
  // Shows `entries` as a context menu at the pointer; the menu lives until it is dismissed.
  virtual common::Status popup_menu(const std::vector<ContextMenuEntry>&) { return unsupported(); }

 private:
  static std::unexpected<std::string> unsupported() {
    return common::fail(std::string(kUnsupported));
  }
};

// A question with two buttons of the caller's choosing.
struct Question {
  std::string title;
  std::string message;
  std::string confirm = "确定";
  std::string cancel = "取消";
  // Shown as a warning rather than as plain information.
  bool warning = false;
};

// Modal message boxes of the native JavaScript dialogs and of the host's own questions.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // One button "确定".
  virtual void alert(std::string_view title, std::string_view message) = 0;
  // "确定" and "取消" (Escape = 取消). True for "确定".
  virtual bool confirm(std::string_view title, std::string_view message) = 0;
  // The buttons of `question` (Escape or closing = cancel). True for the confirming button.
  // Default: confirm() with the title and message.
  virtual bool ask(const Question& question) { return confirm(question.title, question.message); }
  // The same question, returning at once: `answer` is called later on the main thread with
  // what ask() would return, or dropped uncalled when the loop ends first. The main loop runs
  // on meanwhile (no nested loop that an exit would have to wait for). Default: ask() and
  // answer before returning.
  virtual void ask_without_waiting(const Question& question, std::function<void(bool)> answer) {
    answer(ask(question));
  }
};

}  // namespace desktop
