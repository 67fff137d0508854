// The window and web view of the GTK backend (gtk::WebWindow).
#include "desktop/gtk/web_window.hpp"

#include <utility>

#include "desktop/gtk/shell.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

namespace gtk {

namespace {

// Object data of a WebWindow's web view: its window label (a string) and the WebWindow.
constexpr const char* kLabelKey = "qvx-window-label";
// A plain pointer with no destroy function: the web view does not own its WebWindow, it only leads
// back to it.
constexpr const char* kWindowKey = "qvx-main-window";

}  // namespace

// Runs scripts in a web view's main frame from any thread.
class ScriptSink final : public ipc::ScriptSink {
 public:
  // The weak reference does not keep the view alive, so a sink held by other code never delays the
  // end of its web view.
  explicit ScriptSink(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ~ScriptSink() override { g_weak_ref_clear(&view_); }

  // May be called on any thread. The closure holds a strong reference to the sink, so the sink
  // outlives the wait for the main thread even when its last outside owner lets go. With
  // weak_from_this_ not set, self is null and the script is dropped.
  void evaluate(std::string script) override {
    auto self = weak_from_this_.lock();
    on_main([self, script = std::move(script)] {
      if (!self) return;
      // g_weak_ref_get returns a full reference or null. Holding it in a GObjectPtr keeps the view
      // alive for the call below and gives the reference back on every way out.
      GObjectPtr<GObject> view(static_cast<GObject*>(g_weak_ref_get(&self->view_)));
      if (!view) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view.get()), script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // Set by WebWindow's constructor right after make_shared. It must stay weak: a shared_ptr to
  // itself would keep the sink alive for good.
  std::weak_ptr<ScriptSink> weak_from_this_;

 private:
  // GLib remembers the address of this field, so the sink must stay where it was built; the
  // shared_ptr sees to that.
  GWeakRef view_;
};

// The order matters: the scripts go into the content manager before the view is made from it, the
// handlers are connected next, and the load comes last, so that the first page already finds all
// of them in place.
WebWindow::WebWindow(Shell::Impl* shell, const WindowSpec& spec, WebViewHooks hooks)
    : label_(spec.label), first_url_(spec.url), hooks_(std::move(hooks)) {
  window_ = GTK_WINDOW(gtk_application_window_new(shell->app));
  // Takes a reference of our own, so that window_ stays a valid pointer until the destructor has
  // destroyed the window and gives the reference back.
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, spec.title.c_str());
  gtk_window_set_role(window_, spec.label.c_str());
  gtk_window_set_default_size(window_, spec.width, spec.height);
  limits_.init(window_, {static_cast<double>(spec.min_width), static_cast<double>(spec.min_height)},
               spec.resizable);
  // The pixels must be exactly four bytes each with no padding between rows: a 32 by 32 icon needs
  // 4096 bytes. With any other size the window goes without this icon, since the pixbuf would be
  // read with the wrong bounds.
  if (spec.icon &&
      static_cast<int>(spec.icon->rgba.size()) == spec.icon->width * spec.icon->height * 4) {
    GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
        reinterpret_cast<const guchar*>(spec.icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
        spec.icon->width, spec.icon->height, spec.icon->width * 4, nullptr, nullptr));
    gtk_window_set_icon(window_, icon.get());
  }
  // Closing the window only hides it. TRUE stops GTK's default handler, which would destroy the
  // window; the page keeps its state and show() brings it back.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window_, "size-allocate", G_CALLBACK(&WebWindow::on_size_allocate), this);
  states_.connect(window_);
  // FALSE, here and in the focus-out handler, lets GTK go on with its own focus handling, which
  // the window still needs.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* self = static_cast<WebWindow*>(data);
                     if (self->hooks_.focus_changed) self->hooks_.focus_changed(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     auto* self = static_cast<WebWindow*>(data);
                     if (self->hooks_.focus_changed) self->hooks_.focus_changed(false);
                     return FALSE;
                   }),
                   this);

  // We own this reference until the view has taken its own; it is dropped right after the view is
  // made.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start, so it runs before the page's own scripts, in subframes too. The
  // two null lists put no limit on the URLs it applies to.
  if (!spec.all_frames_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        spec.all_frames_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    // The content manager holds its own reference to the script, so ours can go at once.
    webkit_user_script_unref(script);
  }
  if (!spec.main_frame_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(spec.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  // The view gets its own copy of the label and frees it when it goes, so what label_of() returns
  // lives as long as the view, not as long as label_.
  g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label_.c_str()), g_free);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools ? TRUE : FALSE);
  // Every window.open must reach the "create" handler, which opens no window of its own
  // and hands http(s) links to the system browser. With WebKit's pop-up blocker on, a call
  // without a user gesture (a timer, after an await) would be dropped before that.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, spec.media_stream ? TRUE : FALSE);
  webkit_settings_set_enable_mock_capture_devices(settings,
                                                  spec.mock_capture_devices ? TRUE : FALSE);
  // Takes the view off GTK's list of drop targets, so that things dragged over the window are not
  // offered to the page.
  if (!spec.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

  sink_ = std::make_shared<ScriptSink>(view_);
  // Must follow make_shared: evaluate() does nothing until the sink can find its own shared owner.
  sink_->weak_from_this_ = sink_;
  g_object_set_data(G_OBJECT(view_), kWindowKey, this);

  g_signal_connect(view_, "script-dialog", G_CALLBACK(&WebWindow::on_script_dialog), this);
  g_signal_connect(view_, "create", G_CALLBACK(&WebWindow::on_create), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(&WebWindow::on_web_process_terminated), this);
  g_signal_connect(
      view_, "permission-request",
      G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
        auto* self = static_cast<WebWindow*>(data);
        return gtk::on_permission_request(view, request, self->hooks_.media_permission);
      }),
      this);

  // The watch needs both hooks; with only one of them set there is none, and downloads_ stays
  // null.
  if (hooks_.download_requested && hooks_.download_finished) {
    downloads_ = std::make_unique<gtk::DownloadWatch>(view_, hooks_.download_requested,
                                                      hooks_.download_finished);
  }

  // The page fills the window; the note, hidden until show_notice(), lies over the page's top
  // edge, so that showing and hiding it moves nothing the user may be about to click.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  build_notice(GTK_OVERLAY(overlay));
  gtk_container_add(GTK_CONTAINER(window_), overlay);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(overlay);
  webkit_web_view_load_uri(view_, spec.url.c_str());
}

// The timer and the idle hold a bare pointer to this object, so they are removed first; otherwise
// they could fire after it is gone. The download watch was built on the view and goes before the
// window takes the view down.
WebWindow::~WebWindow() {
  if (notice_timer_ != 0) g_source_remove(notice_timer_);
  if (process_end_idle_ != 0) g_source_remove(process_end_idle_);
  downloads_.reset();
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

// The result is borrowed: the window belongs to the shell's list of windows.
WebWindow* WebWindow::of(WebKitWebView* view) {
  return static_cast<WebWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey));
}

const char* WebWindow::label_of(WebKitWebView* view) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey));
}

std::shared_ptr<ipc::ScriptSink> WebWindow::sink() const {
  return sink_;
}

// Three states are undone in turn: hidden, minimized, and behind other windows. Calling it on a
// window that is already in front is harmless.
void WebWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void WebWindow::build_notice(GtkOverlay* overlay) {
  notice_ = gtk_info_bar_new();
  gtk_widget_set_name(notice_, kNoticeName);
  // A card at the top centre, as narrow as its text allows: it covers as little of the page
  // as it can.
  gtk_widget_set_valign(notice_, GTK_ALIGN_START);
  gtk_widget_set_halign(notice_, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_top(notice_, 8);
  gtk_widget_set_margin_start(notice_, 16);
  gtk_widget_set_margin_end(notice_, 16);
  gtk_info_bar_set_message_type(GTK_INFO_BAR(notice_), GTK_MESSAGE_INFO);
  gtk_info_bar_set_show_close_button(GTK_INFO_BAR(notice_), TRUE);
  notice_label_ = gtk_label_new(nullptr);
  gtk_label_set_line_wrap(GTK_LABEL(notice_label_), TRUE);
  gtk_label_set_xalign(GTK_LABEL(notice_label_), 0.0F);
  // The label is shown now, while the bar itself stays hidden, because gtk_widget_show on the bar
  // does not show its children. show_notice() then needs to show only the bar.
  gtk_widget_show(notice_label_);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(notice_))),
                    notice_label_);
  // The close button arrives here as a response; its id does not matter, since the only thing to
  // do is hide the note.
  g_signal_connect(notice_, "response", G_CALLBACK(+[](GtkInfoBar*, gint, gpointer data) {
                     static_cast<WebWindow*>(data)->hide_notice();
                   }),
                   this);
  gtk_overlay_add_overlay(overlay, notice_);
}

// Shows the note at once but starts no countdown: that begins with the next page_shown(), so time
// spent loading does not use up the reading time. A second call replaces the text and waits
// afresh.
void WebWindow::show_notice(std::string_view text) {
  // A timer left from an earlier note would hide the new one too soon: with 2 seconds left on it,
  // the new text would last 2 seconds. The id is zeroed in the same step, so that it is never
  // removed twice.
  if (notice_timer_ != 0) g_source_remove(std::exchange(notice_timer_, 0));
  gtk_label_set_text(GTK_LABEL(notice_label_), std::string(text).c_str());
  notice_waits_for_page_ = true;
  gtk_widget_show(notice_);
}

// Only the first report after show_notice() starts the timer; later ones return here and so
// neither extend the countdown nor start a second.
void WebWindow::page_shown() {
  if (!notice_waits_for_page_) return;
  notice_waits_for_page_ = false;
  notice_timer_ = g_timeout_add_seconds(
      static_cast<guint>(kNoticeSeconds),
      +[](gpointer data) {
        auto* window = static_cast<WebWindow*>(data);
        // The return value below ends this source, so the id is cleared before hide_notice(),
        // which would otherwise remove the source itself.
        window->notice_timer_ = 0;
        window->hide_notice();
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebWindow::hide_notice() {
  if (notice_timer_ != 0) g_source_remove(std::exchange(notice_timer_, 0));
  // A note closed before the page was shown must not leave the wait behind, or the next
  // page_shown() would start a timer for a hidden note.
  notice_waits_for_page_ = false;
  gtk_widget_hide(notice_);
}

void WebWindow::reload() {
  // A view that never committed a page has nothing to reload: it loads its first page.
  if (webkit_web_view_get_uri(view_) == nullptr) {
    webkit_web_view_load_uri(view_, first_url_.c_str());
    return;
  }
  webkit_web_view_reload(view_);
}

// For the main thread, with the result and any script error dropped; evaluate_checked() reports
// them, and sink() serves other threads.
void WebWindow::evaluate(std::string_view script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}
// WebKit answers later through a C callback with a single data pointer, so `done` travels in a
// heap copy that the callback owns. It is called once, with an empty Status on success or the
// error's message on failure.
void WebWindow::evaluate_checked(std::string_view script,
                                 std::function<void(common::Status)> done) {
  using Done = std::function<void(common::Status)>;
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Only success or failure counts here, so the script's value is released unread; it is
        // null when the script failed.
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          // The message belongs to the GError, so it is copied before the error is freed.
          std::string text = error->message;
          g_error_free(error);
          (*done)(common::fail(std::move(text)));
          return;
        }
        (*done)({});
      },
      new Done(std::move(done)));
}

// Turns the developer extras on even when the window was created without devtools, since the
// inspector needs them; they stay on afterwards.
void WebWindow::open_inspector() {
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  // The view keeps one inspector, so the handler is connected once; each further opening would
  // otherwise add another.
  if (!inspector_hooked_) {
    inspector_hooked_ = true;
    // The inspector docks into the window by default; the first time it opens it gets a
    // window of its own, which leaves the page its full size.
    g_signal_connect_after(inspector, "attach",
                           G_CALLBACK(+[](WebKitWebInspector* i, gpointer data) {
                             auto* self = static_cast<WebWindow*>(data);
                             // Only the first docking is undone. When the user docks the inspector
                             // later, it stays docked.
                             if (!self->inspector_detached_) {
                               self->inspector_detached_ = true;
                               g_idle_add(
                                   +[](gpointer p) {
                                     webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(p));
                                     return G_SOURCE_REMOVE;
                                   },
                                   i);
                             }
                             return FALSE;
                           }),
                           this);
  }
  webkit_web_inspector_show(inspector);
}
void WebWindow::close_inspector() {
  webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
}
// The inspector has a web view of its own only while it is open, so a null one means closed.
bool WebWindow::inspector_open() const {
  return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
}

// Reports the size in physical pixels: 800 by 600 at scale factor 2 becomes 1600 by 1200. GTK may
// allocate again without a change of size, and such repeats are dropped. A change of scale alone
// is still reported, because the comparison is made after multiplying.
void WebWindow::on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  const int scale = gtk_widget_get_scale_factor(widget);
  width *= scale;
  height *= scale;
  if (width == self->last_width_ && height == self->last_height_) return;
  self->last_width_ = width;
  self->last_height_ = height;
  if (self->hooks_.resized) self->hooks_.resized(width, height);
}

// FALSE leaves the dialog to WebKit, which shows its own; this happens without a hook and when the
// hook returns no answer. TRUE means it has been dealt with and WebKit shows nothing.
gboolean WebWindow::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (!self->hooks_.script_dialog) return FALSE;
  ScriptDialogKind kind;
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      kind = ScriptDialogKind::alert;
      break;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      kind = ScriptDialogKind::confirm;
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      kind = ScriptDialogKind::prompt;
      break;
    default:
      kind = ScriptDialogKind::before_unload;
      break;
  }
  const char* message = webkit_script_dialog_get_message(dialog);
  const auto answer = self->hooks_.script_dialog(kind, message != nullptr ? message : "");
  if (!answer) return FALSE;
  if (kind == ScriptDialogKind::confirm)
    webkit_script_dialog_confirm_set_confirmed(dialog, *answer);
  return TRUE;
}

// Returning null tells WebKit that no new view was made, so the page's window.open yields no
// window; the URL goes to the hook instead.
GtkWidget* WebWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr && self->hooks_.new_window) self->hooks_.new_window(uri);
  return nullptr;
}

// Other decisions, such as ordinary navigation, are left to WebKit's default by returning FALSE. A
// request for a new window goes to the hook and is then ignored, so that it does not carry on to
// on_create and reach the hook a second time.
gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  auto* self = static_cast<WebWindow*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri != nullptr && self->hooks_.new_window) self->hooks_.new_window(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The start and redirect events are passed over. WebKit sends the finished event after a failed
// load too, so load_finished does not by itself mean success.
void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (event == WEBKIT_LOAD_COMMITTED && self->hooks_.load_committed) self->hooks_.load_committed();
  if (event == WEBKIT_LOAD_FINISHED && self->hooks_.load_finished) self->hooks_.load_finished();
}

void WebWindow::on_web_process_terminated(WebKitWebView*,
                                          WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Leaving here without a hook also lets the idle below call the hook without testing it.
  if (!self->hooks_.web_process_ended) return;
  self->process_end_ = reason == WEBKIT_WEB_PROCESS_CRASHED ? WebProcessEnd::crashed
                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                           ? WebProcessEnd::memory_limit
                           : WebProcessEnd::requested;
  // With a report already waiting, only the reason is updated: two ends before the idle runs give
  // one report, with the later reason.
  if (self->process_end_idle_ != 0) return;
  // Reported from an idle: the hook may load the page again, which is not done from inside
  // WebKit's own handling of the end.
  self->process_end_idle_ = g_idle_add(
      +[](gpointer data) {
        auto* window = static_cast<WebWindow*>(data);
        // Cleared before the hook runs, so that if the page it loads ends as well, a new report
        // can be scheduled.
        window->process_end_idle_ = 0;
        window->hooks_.web_process_ended(window->process_end_);
        return G_SOURCE_REMOVE;
      },
      self);
}

}  // namespace gtk

GtkWindow* Shell::Impl::first_window() const {
  return windows.empty() ? nullptr : windows.front()->gtk_window();
}

// The active window may be none, or one that is not in the list, such as a dialog; both fall back
// to the window created first.
WebKitWebView* Shell::Impl::active_web_view() const {
  GtkWindow* active = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
  for (const auto& w : windows) {
    if (w->gtk_window() == active) return w->web_view();
  }
  return windows.empty() ? nullptr : windows.front()->web_view();
}

// Compares labels exactly and takes the earliest match. The file chooser looks up its parent
// through this on each use, so it holds no pointer to a window that may be gone.
GtkWindow* Shell::Impl::window_labelled(std::string_view label) const {
  for (const auto& w : windows) {
    if (w->label() == label) return w->gtk_window();
  }
  return nullptr;
}

// The schemes are registered first because the WebWindow constructor already starts loading its
// URL, which may use one of them. The returned reference stays valid as more windows are added,
// since the list holds pointers; during construction the window is not yet in the list.
Window& Shell::create_window(const WindowSpec& spec, WebViewHooks hooks) {
  impl_->register_schemes();
  impl_->windows.push_back(std::make_unique<gtk::WebWindow>(impl_.get(), spec, std::move(hooks)));
  return *impl_->windows.back();
}

// The pointer is borrowed from the shell and null when no window has the label.
Window* Shell::find_window(std::string_view label) {
  for (auto& w : impl_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

}  // namespace desktop
