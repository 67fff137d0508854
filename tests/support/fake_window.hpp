// A window without a display (header-only; include by path): it keeps the geometry and
// states it is given, records every change in `log` in call order, and fails the operation
// named in `fail_on` with "<operation> failed".
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/gui.hpp"

namespace test_support {

// Keeps what it is told for a test to read: scripts from evaluate and evaluate_checked go to
// separate lists, and the inspector is just a flag with a counter.
class FakeWebView : public desktop::WebView {
 public:
  std::string window_label() const override { return label; }
  void evaluate(std::string_view script) override { scripts.emplace_back(script); }
  // Answers with `outcome`, or keeps the callback unanswered while `hold` is set.
  void evaluate_checked(std::string_view script, std::function<void(common::Status)> done) override {
    checked.emplace_back(script);
    if (hold) {
      // The callback is stored before evaluating is fulfilled, so a test that waits on the
      // promise's future can then call held. A promise can be fulfilled once, so a view supports
      // one held evaluation.
      held = std::move(done);
      evaluating.set_value();
      return;
    }
    done(outcome);
  }
  void open_inspector() override {
    // Counts every call, even when the inspector is already open; closing does not lower it.
    ++inspectors;
    inspector = true;
  }
  void close_inspector() override { inspector = false; }
  bool inspector_open() const override { return inspector; }
  void reload() override { ++reloads; }

  std::string label = "main";
  std::vector<std::string> scripts;
  std::vector<std::string> checked;
  common::Status outcome;
  bool hold = false;
  std::function<void(common::Status)> held;
  std::promise<void> evaluating;
  int inspectors = 0;
  bool inspector = false;
  int reloads = 0;
};

// Queries go through query() and most changes through change(); these two and start_move_drag
// compare fail_on with the operation's name, which is the method name. Calls to show, hide and
// show_notice update their own members and leave no entry in the log.
class FakeWindow : public desktop::Window {
 public:
  explicit FakeWindow(std::string label = "main") : label_(std::move(label)) {
    view.label = label_;
  }

  std::string label() const override { return label_; }
  void show() override {
    ++shown;
    visible_ = true;
  }
  void hide() override { visible_ = false; }
  bool visible() const override { return visible_; }
  desktop::WebView& webview() override { return view; }
  void show_notice(std::string_view text) override { notices.emplace_back(text); }
  void page_shown() override { log.push_back("page_shown"); }

  common::Result<desktop::PhysicalSize> inner_size() const override {
    return query("inner_size", size);
  }
  common::Result<desktop::PhysicalPosition> outer_position() const override {
    return query("outer_position", position);
  }
  common::Result<double> scale_factor() const override { return query("scale_factor", scale); }
  common::Result<std::optional<desktop::Monitor>> current_monitor() const override {
    return query("current_monitor", current);
  }
  common::Result<std::optional<desktop::Monitor>> primary_monitor() const override {
    return query("primary_monitor", primary);
  }
  common::Result<bool> minimized() const override { return query("minimized", is_minimized); }
  common::Result<bool> maximized() const override { return query("maximized", is_maximized); }
  common::Result<bool> fullscreen() const override { return query("fullscreen", is_fullscreen); }
  common::Result<bool> keep_above() const override { return query("keep_above", above); }
  common::Result<bool> resizable() const override { return query("resizable", is_resizable); }

  common::Status set_keep_above(bool on) override {
    return change("set_keep_above " + text(on), [&] { above = on; });
  }
  common::Status set_resizable(bool on) override {
    return change("set_resizable " + text(on), [&] { is_resizable = on; });
  }
  common::Status set_min_size(desktop::LogicalSize s) override {
    return change("set_min_size " + text(s), [&] { min_size = s; });
  }
  common::Status set_size(desktop::LogicalSize s) override {
    return change("set_size " + text(s), [&] {
      // Converts with the current scale and drops the fraction: a width of 381 at scale 1.25 is
      // 476.25 and becomes 476. The minimum size is not applied.
      size = {static_cast<std::uint32_t>(s.width * scale),
              static_cast<std::uint32_t>(s.height * scale)};
      logical_size = s;
    });
  }
  // Leaves logical_size alone, so that member keeps the last size given to set_size.
  common::Status set_physical_size(desktop::PhysicalSize s) override {
    return change("set_physical_size " + std::to_string(s.width) + "x" + std::to_string(s.height),
                  [&] { size = s; });
  }
  common::Status set_position(desktop::PhysicalPosition p) override {
    return change("set_position " + std::to_string(p.x) + "," + std::to_string(p.y),
                  [&] { position = p; });
  }
  common::Status center() override {
    // Shows up in the log only; position keeps its old value.
    return change("center", [] {});
  }
  common::Status maximize() override {
    return change("maximize", [&] { is_maximized = true; });
  }
  common::Status unmaximize() override {
    return change("unmaximize", [&] { is_maximized = false; });
  }
  common::Status set_theme(desktop::Theme t) override {
    const char* name = t == desktop::Theme::dark    ? "dark"
                       : t == desktop::Theme::light ? "light"
                                                    : "system";
    return change(std::string("set_theme ") + name, [&] { theme = t; });
  }
  // Has no status to return, so naming it in fail_on has no effect and the entry is always logged.
  void set_opacity(double alpha) override {
    log.push_back("set_opacity " + text(alpha));
    opacity = alpha;
  }
  common::Result<bool> start_move_drag() override {
    // Checks fail_on itself because change() returns a plain status, while this result also says
    // whether a drag began. Without a pressed button the attempt is still logged and the answer is
    // false, not an error.
    if (fail_on == "start_move_drag") return common::fail("start_move_drag failed");
    log.push_back(std::string("start_move_drag ") + (button_down ? "began" : "no button"));
    return button_down;
  }
  common::Status popup_menu(const std::vector<desktop::ContextMenuEntry>& entries) override {
    std::string shown_items;
    for (const auto& entry : entries) shown_items += (shown_items.empty() ? "" : ",") + entry.title;
    // Titles are joined with commas, as in "popup_menu Copy,Paste". The operation's name ends at
    // the first space, so spaces inside titles do not disturb the fail_on check.
    return change("popup_menu " + shown_items, [&] { menus.push_back(entries); });
  }

  static std::string text(bool on) { return on ? "true" : "false"; }
  // A stream prints up to six significant digits without trailing zeros, so 960.0 becomes "960"
  // and 0.85 stays "0.85"; tests that compare log entries depend on this form.
  static std::string text(double d) {
    std::ostringstream out;
    out << d;
    return out.str();
  }
  static std::string text(desktop::LogicalSize s) { return text(s.width) + "x" + text(s.height); }

  // State, readable and settable by the tests.
  desktop::PhysicalSize size{960, 680};
  desktop::LogicalSize logical_size{960, 680};
  desktop::PhysicalPosition position{100, 50};
  desktop::LogicalSize min_size{380, 580};
  double scale = 1.0;
  // While unset, the monitor queries succeed and report no monitor, which differs from a query
  // that fails through fail_on.
  std::optional<desktop::Monitor> current;
  std::optional<desktop::Monitor> primary;
  bool is_minimized = false, is_maximized = false, is_fullscreen = false;
  bool above = false, is_resizable = true, button_down = false;
  double opacity = 1.0;
  desktop::Theme theme = desktop::Theme::system;
  std::vector<std::vector<desktop::ContextMenuEntry>> menus;
  int shown = 0;
  std::vector<std::string> notices;
  FakeWebView view;

  std::vector<std::string> log;            // changes, in order
  // Mutable because the queries that append to it are const methods.
  mutable std::vector<std::string> asked;  // queries, in order
  std::string fail_on;                     // the operation that fails, by name

 private:
  template <class T>
  common::Result<T> query(const std::string& name, const T& value) const {
    // Noted before the failure check, so a query made to fail still appears in asked; a failed
    // change, by contrast, is not logged.
    asked.push_back(name);
    if (fail_on == name) return common::fail(name + " failed");
    return value;
  }
  template <class F>
  common::Status change(const std::string& entry, F apply) {
    // "set_position 100,50" gives the name set_position. "center" has no space, so find returns
    // npos and substr keeps the whole entry.
    const std::string name = entry.substr(0, entry.find(' '));
    // Returns before the log entry and before apply, so a failed change leaves both the log and
    // the window's state as they were.
    if (fail_on == name) return common::fail(name + " failed");
    log.push_back(entry);
    apply();
    return {};
  }

  std::string label_;
  bool visible_ = false;
};

}  // namespace test_support
