// The GTK backend's window: a GtkApplicationWindow holding one WebKit web view, as the
// shell's Window and WebView. Included by the GTK backend only; main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gtk/downloads.hpp"
#include "desktop/gtk/menus.hpp"
#include "desktop/gtk/window.hpp"
#include "desktop/shell.hpp"

namespace desktop::gtk {

class ScriptSink;

// The widget name of a window's note above its page.
inline constexpr const char* kNoticeName = "qvx-page-notice";

class WebWindow final : public Window, public WebView {
 public:
  // Creates the window of `shell`'s application with its web view and starts loading spec.url.
  WebWindow(Shell::Impl* shell, const WindowSpec& spec, WebViewHooks hooks);
  ~WebWindow() override;
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  // The window whose web view is `view`; null for a web view of no WebWindow.
  static WebWindow* of(WebKitWebView* view);
  // The label of the window of `view` (set for every WebWindow's view); null for another.
  static const char* label_of(WebKitWebView* view);

  std::string label() const override { return label_; }
  std::string window_label() const override { return label_; }

  void show() override;
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  WebView& webview() override { return *this; }
  void show_notice(std::string_view text) override;
  void page_shown() override;

  void evaluate(std::string_view script) override;
  void evaluate_checked(std::string_view script, std::function<void(common::Status)> done) override;
  void reload() override;
  void open_inspector() override;
  void close_inspector() override;
  bool inspector_open() const override;

  common::Result<PhysicalSize> inner_size() const override { return gtk::inner_size(window_); }
  common::Result<PhysicalPosition> outer_position() const override {
    return gtk::outer_position(window_);
  }
  common::Result<double> scale_factor() const override {
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }
  common::Result<std::optional<Monitor>> current_monitor() const override {
    return gtk::current_monitor(window_);
  }
  common::Result<std::optional<Monitor>> primary_monitor() const override {
    return gtk::primary_monitor(window_);
  }
  common::Result<bool> minimized() const override { return states_.minimized(); }
  common::Result<bool> maximized() const override { return states_.maximized(); }
  common::Result<bool> fullscreen() const override { return states_.fullscreen(); }
  common::Result<bool> keep_above() const override { return states_.keep_above(); }
  common::Result<bool> resizable() const override { return limits_.resizable(); }

  common::Status set_keep_above(bool above) override {
    states_.set_keep_above(window_, above);
    return {};
  }
  common::Status set_resizable(bool resizable) override {
    limits_.set_resizable(window_, resizable);
    return {};
  }
  common::Status set_min_size(LogicalSize size) override {
    limits_.set_min_size(window_, size);
    return {};
  }
  common::Status set_size(LogicalSize size) override {
    limits_.set_size(window_, size);
    return {};
  }
  common::Status set_physical_size(PhysicalSize size) override {
    limits_.set_physical_size(window_, size);
    return {};
  }
  common::Status set_position(PhysicalPosition position) override {
    gtk::set_position(window_, position);
    return {};
  }
  common::Status center() override {
    gtk::center(window_);
    return {};
  }
  common::Status maximize() override {
    limits_.maximize(window_);
    return {};
  }
  common::Status unmaximize() override {
    gtk_window_unmaximize(window_);
    return {};
  }
  common::Status set_theme(Theme theme) override {
    gtk::set_theme(theme);
    return {};
  }
  void set_opacity(double alpha) override { gtk_widget_set_opacity(GTK_WIDGET(window_), alpha); }
  common::Result<bool> start_move_drag() override { return gtk::start_move_drag(window_); }
  common::Status popup_menu(const std::vector<ContextMenuEntry>& entries) override {
    return gtk::popup_context_menu(view_, entries);
  }

  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }
  // Runs scripts in this web view's main frame from any thread; does nothing once the web
  // view is gone.
  std::shared_ptr<ipc::ScriptSink> sink() const;

 private:
  static void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data);
  void build_notice(GtkOverlay* overlay);
  void hide_notice();

  std::string label_;
  std::string first_url_;
  WebViewHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::shared_ptr<ScriptSink> sink_;
  std::unique_ptr<gtk::DownloadWatch> downloads_;
  gtk::WindowStates states_;
  gtk::SizeLimits limits_;
  // The note above the page (a GtkInfoBar named kNoticeName) and its label; the timer that
  // hides it, started when the page next reports its view on screen (page_shown).
  GtkWidget* notice_ = nullptr;
  GtkWidget* notice_label_ = nullptr;
  bool notice_waits_for_page_ = false;
  guint notice_timer_ = 0;
  // The last end of the web process, reported from an idle once WebKit's handling is over.
  WebProcessEnd process_end_ = WebProcessEnd::crashed;
  guint process_end_idle_ = 0;
  bool inspector_hooked_ = false;
  bool inspector_detached_ = false;
  int last_width_ = 0;
  int last_height_ = 0;
};

}  // namespace desktop::gtk
