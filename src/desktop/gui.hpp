// The GUI seen from the core: small interfaces with a GTK implementation (gtk_*.cpp) and
// fakes in the tests. Every call is made on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace desktop {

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
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Shows the window, leaves the minimised state and gives it the focus.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  virtual WebView& webview() = 0;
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
};

}  // namespace desktop
