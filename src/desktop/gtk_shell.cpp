// GTK 3 / WebKitGTK 4.1 backend of desktop::Shell.
#include "desktop/shell.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>

#include "desktop/app_scheme.hpp"
#include "desktop/gtk_downloads.hpp"
#include "desktop/gtk_file_chooser.hpp"
#include "desktop/gtk_menus.hpp"
#include "desktop/gtk_window.hpp"
#include "desktop/main_thread.hpp"
#include "system/default_app.hpp"

namespace desktop {

namespace {

// Releases one reference at the end of the scope. It takes none of its own, so it fits results the
// caller owns; wrapping a borrowed object would release a reference held by someone else.
template <class T>
struct GObjectDeleter {
  void operator()(T* p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// The GBytes points into the heap string instead of copying it, and its free function deletes the
// string when the last reference goes. The stream keeps its own reference, so the local one can be
// dropped at once. The caller owns the stream.
GInputStream* stream_of(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); },
                                              owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  return stream;
}

// Builds the whole response and hands it to WebKit, which ends the request; call it once per
// request. An empty content type is left out of both the response and its headers.
void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  // Measured before the body is moved into the stream, after which its size is no longer reliable.
  const auto size = static_cast<gint64>(body.size());
  GObjectPtr<GInputStream> stream(stream_of(std::move(body)));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Returns a reference the caller must release, or null if the bytes are not a readable PNG.
GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  // Closing is part of decoding: it tells the loader that no more data follows, and a truncated
  // image can fail here although the write succeeded.
  if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(),
                               nullptr) ||
      !gdk_pixbuf_loader_close(loader.get(), nullptr)) {
    return nullptr;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The loader owns the pixbuf and is released on return, so the caller needs a reference of its
  // own.
  return pixbuf != nullptr ? GDK_PIXBUF(g_object_ref(pixbuf)) : nullptr;
}

// Runs scripts in a web view's main frame from any thread.
class GtkScriptSink final : public ipc::ScriptSink {
 public:
  // A weak reference lets the sink outlive its view, for example in an IPC call still running when
  // the window is destroyed.
  explicit GtkScriptSink(WebKitWebView* view) { g_weak_ref_init(&view_, view); }
  ~GtkScriptSink() override { g_weak_ref_clear(&view_); }

  // The script is copied into the task and the sink kept alive by it, so the caller's thread need
  // not wait. The view is looked up on the main thread when the task runs; if it has gone by then,
  // the script is dropped.
  void evaluate(std::string script) override {
    auto self = weak_from_this_.lock();
    on_main([self, script = std::move(script)] {
      if (!self) return;
      // Taking a strong reference here keeps the view alive through the call below, and the smart
      // pointer releases it afterwards.
      GObjectPtr<GObject> view(static_cast<GObject*>(g_weak_ref_get(&self->view_)));
      if (!view) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view.get()), script.data(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // Must be set right after construction, as GtkMainWindow does. While it is empty, lock gives
  // null and evaluate silently does nothing.
  std::weak_ptr<GtkScriptSink> weak_from_this_;

 private:
  GWeakRef view_;
};

class GtkMainWindow;

// The three kinds of dialog share run, which blocks until an answer is given. Alert ignores the
// result because it offers a single button.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(Shell::Impl* shell) : shell_(shell) {}
  void alert(std::string_view title, std::string_view message) override {
    run(title, message, false);
  }
  bool confirm(std::string_view title, std::string_view message) override {
    return run(title, message, true);
  }
  bool ask(const Question& question) override {
    return run(question.title, question.message, true, question.confirm, question.cancel,
               question.warning);
  }

 private:
  bool run(std::string_view title, std::string_view message, bool with_cancel,
           std::string_view ok = kOkButton, std::string_view cancel = kCancelButton,
           bool warning = false);
  Shell::Impl* shell_;
};

}  // namespace

// State shared by the shell, its windows and the C callbacks. Signal handlers and scheme handlers
// receive its plain address, so it must stay in place and outlive them.
struct Shell::Impl {
  std::string id;
  Hooks hooks;
  GtkApplication* app = nullptr;
  int exit_code = 0;
  // Set when the first local command line queues the setup hook. It keeps setup from being queued
  // twice and tells run whether the exiting hook is due.
  bool setup_scheduled = false;
  std::shared_ptr<const context::AssetProvider> assets;
  IpcHandler ipc;
  bool schemes_registered = false;
  std::vector<std::unique_ptr<GtkMainWindow>> windows;
  AppIndicator* indicator = nullptr;
  GtkWidget* tray_menu = nullptr;
  // Kept here because the menu items' handlers receive just the Impl pointer and look the callback
  // up when an item is activated.
  std::function<void(const std::string&)> on_tray_item;
  GtkDialogs dialogs{this};
  // One owned reference, or null while no icon is set; dialogs read it each time they are built.
  GdkPixbuf* dialog_icon = nullptr;
  // The parent is looked up when a dialog is shown, not when this member is made: at that point
  // there are no windows yet.
  NativeFileChooser file_chooser{[this] { return window_labelled(kFileDialogParent); }};

  void register_schemes();
  GtkWindow* first_window() const;
  // The web view of the active window, else of the first window; null without windows.
  WebKitWebView* active_web_view() const;
  GtkWindow* window_labelled(std::string_view label) const;
};

namespace {

// One top-level window holding one web view, serving as both interfaces. The constructor wires the
// signals before it starts the load; the static handlers get the object back from their data
// pointer and forward to the hooks, checking each for being empty. Closing by the user hides the
// window, so the page and its state live until the object is destroyed.
class GtkMainWindow final : public Window, public WebView {
 public:
  GtkMainWindow(Shell::Impl* shell, const WindowSpec& spec, WebViewHooks hooks)
      : shell_(shell), label_(spec.label), hooks_(std::move(hooks)) {
    window_ = GTK_WINDOW(gtk_application_window_new(shell->app));
    // Takes a reference of our own, so that window_ stays a valid pointer until the destructor
    // releases it, even if GTK destroys the widget earlier.
    g_object_ref_sink(window_);
    gtk_window_set_title(window_, spec.title.c_str());
    gtk_window_set_role(window_, spec.label.c_str());
    gtk_window_set_default_size(window_, spec.width, spec.height);
    // Comes after the default size is set, because a window that is not resizable is fixed at the
    // size GTK reports here.
    limits_.init(window_,
                 {static_cast<double>(spec.min_width), static_cast<double>(spec.min_height)},
                 spec.resizable);
    // RGBA takes four bytes a pixel, so a 32 by 32 icon must have 4096 bytes. Another length is
    // ignored, as GDK would otherwise read with the wrong row layout or past the end.
    if (spec.icon && static_cast<int>(spec.icon->rgba.size()) ==
                         spec.icon->width * spec.icon->height * 4) {
      GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_data(
          reinterpret_cast<const guchar*>(spec.icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
          spec.icon->width, spec.icon->height, spec.icon->width * 4, nullptr, nullptr));
      gtk_window_set_icon(window_, icon.get());
    }
    // TRUE stops GTK's default handling, which would destroy the window together with its web
    // view. show can bring the same page back later.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);
    g_signal_connect(window_, "size-allocate", G_CALLBACK(&GtkMainWindow::on_size_allocate), this);
    states_.connect(window_);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       auto* self = static_cast<GtkMainWindow*>(data);
                       if (self->hooks_.focus_changed) self->hooks_.focus_changed(true);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                       auto* self = static_cast<GtkMainWindow*>(data);
                       if (self->hooks_.focus_changed) self->hooks_.focus_changed(false);
                       return FALSE;
                     }),
                     this);

    // The scripts are registered before the view exists, so the first page already gets them. Both
    // run at document start, ahead of the page's own scripts; one goes into all frames, the other
    // into the top frame alone.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!spec.all_frames_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          spec.all_frames_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    if (!spec.main_frame_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(
          spec.main_frame_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    // The view owns this copy of the label and frees it with itself. serve_ipc reads it to tell
    // which window a call came from.
    g_object_set_data_full(G_OBJECT(view_), "qvx-window-label", g_strdup(label_.c_str()), g_free);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, spec.devtools ? TRUE : FALSE);
    // Every window.open must reach the "create" handler, which opens no window of its own
    // and hands http(s) links to the system browser. With WebKit's pop-up blocker on, a call
    // without a user gesture (a timer, after an await) would be dropped before that.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, spec.media_stream ? TRUE : FALSE);
    webkit_settings_set_enable_mock_capture_devices(settings,
                                                    spec.mock_capture_devices ? TRUE : FALSE);
    // Without a drop target on the view, GTK delivers no drags to the page.
    if (!spec.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));

    sink_ = std::make_shared<GtkScriptSink>(view_);
    // The sink cannot fill this in itself, because the shared pointer exists only after its
    // constructor has returned.
    sink_->weak_from_this_ = sink_;
    // A borrowed pointer: serve_ipc uses it to reach the sink, and the view is destroyed with the
    // window object.
    g_object_set_data(G_OBJECT(view_), "qvx-main-window", this);

    g_signal_connect(view_, "script-dialog", G_CALLBACK(&GtkMainWindow::on_script_dialog), this);
    g_signal_connect(view_, "create", G_CALLBACK(&GtkMainWindow::on_create), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkMainWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkMainWindow::on_load_changed), this);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request,
                                    gpointer data) {
                       auto* self = static_cast<GtkMainWindow*>(data);
                       return gtk::on_permission_request(view, request,
                                                         self->hooks_.media_permission);
                     }),
                     this);

    // Downloads are watched when both hooks are given; with just one of them, the watch is not
    // created.
    if (hooks_.download_requested && hooks_.download_finished) {
      downloads_ = std::make_unique<gtk::DownloadWatch>(view_, hooks_.download_requested,
                                                        hooks_.download_finished);
    }

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    // Loading comes last, so that no load, policy or permission signal of the first page is
    // missed.
    webkit_web_view_load_uri(view_, spec.url.c_str());
  }

  // The download watch was built on the view, so it goes first, while the view still exists.
  // Destroying the window takes the view along as its child; the final unref gives back the
  // reference taken in the constructor.
  ~GtkMainWindow() override {
    downloads_.reset();
    if (window_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window_));
      g_object_unref(window_);
    }
  }

  std::string label() const override { return label_; }
  std::string window_label() const override { return label_; }

  // Handles three cases: a hidden window is shown, a minimised one restored, and one behind others
  // is brought forward, as far as the window manager allows it.
  void show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    gtk_window_present(window_);
  }
  void hide() override { gtk_widget_hide(GTK_WIDGET(window_)); }
  bool visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  WebView& webview() override { return *this; }

  // Runs the script at once and reports nothing back, so call it on the main thread. Code on other
  // threads goes through the sink.
  void evaluate(std::string_view script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  // The callback lives on the heap until WebKit reports completion, then is freed after it has
  // been called. A script that throws arrives as an error with WebKit's message; the script's
  // value is discarded, so success says just that it ran.
  void evaluate_checked(std::string_view script,
                        std::function<void(common::Status)> done) override {
    using Done = std::function<void(common::Status)>;
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) g_object_unref(value);
          if (error != nullptr) {
            std::string text = error->message;
            g_error_free(error);
            (*done)(common::fail(std::move(text)));
            return;
          }
          (*done)({});
        },
        new Done(std::move(done)));
  }
  // Switches developer extras on even if the window was created without them, since the inspector
  // is not available otherwise. The signal is connected once, however often the inspector is
  // opened.
  void open_inspector() override {
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
    if (!inspector_hooked_) {
      inspector_hooked_ = true;
      // The inspector docks into the window by default; the first time it opens it gets a
      // window of its own, which leaves the page its full size.
      g_signal_connect_after(inspector, "attach", G_CALLBACK(+[](WebKitWebInspector* i, gpointer data) {
                               auto* self = static_cast<GtkMainWindow*>(data);
                               // Applies to the first docking alone. If the user docks the
                               // inspector again later, it stays docked.
                               if (!self->inspector_detached_) {
                                 self->inspector_detached_ = true;
                                 // Detaching waits for the main loop, so that the attach being
                                 // signalled can finish before it is undone.
                                 g_idle_add(+[](gpointer p) {
                                   webkit_web_inspector_detach(WEBKIT_WEB_INSPECTOR(p));
                                   return G_SOURCE_REMOVE;
                                 }, i);
                               }
                               return FALSE;
                             }),
                             this);
    }
    webkit_web_inspector_show(inspector);
  }
  void close_inspector() override {
    webkit_web_inspector_close(webkit_web_view_get_inspector(view_));
  }
  // WebKit gives the inspector a web view while it is open, so a null here is read as closed.
  bool inspector_open() const override {
    return webkit_web_inspector_get_web_view(webkit_web_view_get_inspector(view_)) != nullptr;
  }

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
    gtk_window_maximize(window_);
    return {};
  }
  common::Status unmaximize() override {
    gtk_window_unmaximize(window_);
    return {};
  }
  // The setting belongs to the whole application: changing it through one window changes the
  // others as well.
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
  const std::shared_ptr<GtkScriptSink>& sink() const { return sink_; }

 private:
  // The signal comes with each layout, also when the size is unchanged. The window's size is used
  // instead of the allocation, which can include client-side decorations. A window of 800 by 600
  // at scale 2 is reported as 1600 by 1200.
  static void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    const int scale = gtk_widget_get_scale_factor(widget);
    width *= scale;
    height *= scale;
    // Compared after scaling, so moving to a monitor with another scale counts as a change even if
    // the logical size stays the same.
    if (width == self->last_width_ && height == self->last_height_) return;
    self->last_width_ = width;
    self->last_height_ = height;
    if (self->hooks_.resized) self->hooks_.resized(width, height);
  }

  // FALSE leaves the dialog to WebKit's default, both without a hook and when the hook gives no
  // answer. TRUE means that it has been dealt with and WebKit shows nothing.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (!self->hooks_.script_dialog) return FALSE;
    ScriptDialogKind kind;
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT: kind = ScriptDialogKind::alert; break;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM: kind = ScriptDialogKind::confirm; break;
      case WEBKIT_SCRIPT_DIALOG_PROMPT: kind = ScriptDialogKind::prompt; break;
      default: kind = ScriptDialogKind::before_unload; break;
    }
    const char* message = webkit_script_dialog_get_message(dialog);
    const auto answer = self->hooks_.script_dialog(kind, message != nullptr ? message : "");
    if (!answer) return FALSE;
    // The answer is passed on for confirm alone. For the other kinds, its presence just suppresses
    // WebKit's own dialog, and a prompt then returns no text to the page.
    if (kind == ScriptDialogKind::confirm) webkit_script_dialog_confirm_set_confirmed(dialog, *answer);
    return TRUE;
  }

  // Returning null tells WebKit that no new view was made, so window.open gives the page null. The
  // address goes to the hook, which decides what to do with it.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && self->hooks_.new_window) self->hooks_.new_window(uri);
    return nullptr;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    // Other decisions, such as ordinary navigations and responses, return FALSE and keep WebKit's
    // default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* self = static_cast<GtkMainWindow*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri != nullptr && self->hooks_.new_window) self->hooks_.new_window(uri);
    // Ignoring the decision ends the request here, so WebKit does not go on to ask for a new view
    // and the hook is not called a second time through on_create.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // Committed means that the new page has replaced the old one and its content starts to arrive;
  // finished follows when loading ends, which WebKit also signals after a failed load.
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkMainWindow*>(data);
    if (event == WEBKIT_LOAD_COMMITTED && self->hooks_.load_committed) self->hooks_.load_committed();
    if (event == WEBKIT_LOAD_FINISHED && self->hooks_.load_finished) self->hooks_.load_finished();
  }

  Shell::Impl* shell_;
  std::string label_;
  WebViewHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // Shared with IPC calls in progress, which may hold it longer than this window exists.
  std::shared_ptr<GtkScriptSink> sink_;
  std::unique_ptr<gtk::DownloadWatch> downloads_;
  gtk::WindowStates states_;
  gtk::SizeLimits limits_;
  bool inspector_hooked_ = false;
  bool inspector_detached_ = false;
  // The last size reported, in physical pixels. Zero matches no real window, so the first layout
  // is reported.
  int last_width_ = 0;
  int last_height_ = 0;
};

// Shows a modal message box and waits in a nested main loop, so timers, signals and IPC calls
// continue to be handled meanwhile and may call back into this code. Anything other than the OK
// button gives false, including Escape and closing the dialog.
bool GtkDialogs::run(std::string_view title, std::string_view message, bool with_cancel,
                     std::string_view ok, std::string_view cancel, bool warning) {
  GtkWindow* parent = shell_->first_window();
  // The texts are passed through a "%s" format, because GTK reads this argument as a printf
  // format: a title such as "100% done" would otherwise be taken as a conversion. The string
  // copies supply the terminating zero that a string_view may lack.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL,
                                             warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", std::string(title).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                           std::string(message).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  if (shell_->dialog_icon != nullptr) {
    gtk_window_set_icon(GTK_WINDOW(dialog), shell_->dialog_icon);
    // Scaled for the message area; the image takes its own reference, so the scaled copy can be
    // released at the end of the block.
    GObjectPtr<GdkPixbuf> scaled(gdk_pixbuf_scale_simple(shell_->dialog_icon, 64, 64, GDK_INTERP_BILINEAR));
    GtkWidget* image = gtk_image_new_from_pixbuf(scaled.get());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_widget_show(image);
  }
  // Added before OK, so it comes first in the button row. OK is the default response and is what
  // Enter activates.
  if (with_cancel) gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(cancel).c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), std::string(ok).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_OK;
}

// The answer of one IPC call; finishes the WebKit request once, on the main thread. A call
// whose answer is dropped unanswered is finished with an error.
struct PendingCall {
  // Takes a reference because the answer may come after WebKit's handler has returned. The
  // destructor gives it back.
  explicit PendingCall(WebKitURISchemeRequest* r, std::string origin)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), origin(std::move(origin)) {}
  // Runs when the last holder lets go, possibly on another thread, so the WebKit work is posted to
  // the main thread. Request and origin are copied into the task, because this object is gone when
  // the task runs.
  ~PendingCall() {
    if (!answered) {
      auto* r = request;
      auto o = origin;
      on_main([r, o] {
        finish(r, 400, std::string(ipc::kText), cors(o), "IPC call was dropped without an answer");
        g_object_unref(r);
      });
    } else {
      auto* r = request;
      on_main([r] { g_object_unref(r); });
    }
  }
  // Pages have a different scheme from the IPC endpoint, so WebKit treats calls as cross-origin
  // and hides an answer without these headers. The caller's origin is echoed; a request without
  // one gets "*". Cached answers are ruled out, since repeating a call must run it again.
  static std::vector<std::pair<std::string, std::string>> cors(const std::string& origin) {
    return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "*"},
            {"Cache-Control", "no-store"}};
  }
  WebKitURISchemeRequest* request;
  std::string origin;
  // Atomic because handlers may answer from other threads; the first exchange to true decides who
  // answers.
  std::atomic<bool> answered{false};
};

// The extra reference keeps the request alive until the answer callback has finished it, and that
// callback releases it. A missing path is treated as the root.
void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  serve_asset(impl->assets, path != nullptr ? path : "/", [held](context::AssetResponse answer) {
    finish(held, answer.status, answer.content_type, answer.headers, std::move(answer.body));
    g_object_unref(held);
  });
}

// Turns one scheme request into an ipc::Request: headers, command from the path, body, and the
// labels of the calling window. The handler gets a resolver that may be kept and called later,
// from another thread too; the request stays open until then.
void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  ipc::Request call;
  if (headers != nullptr) {
    soup_message_headers_foreach(
        headers,
        +[](const char* name, const char* value, gpointer out) {
          std::string lower(name);
          // Header names are case-insensitive in HTTP. Stored in lower case, they are found by the
          // lookups of "origin" and "content-type" below.
          for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
          static_cast<ipc::Request*>(out)->headers.emplace_back(std::move(lower), value);
        },
        &call);
  }
  call.origin = std::string(call.header("origin"));
  call.content_type = std::string(call.header("content-type"));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A CORS preflight carries no command. It is answered here, before the body is read or the
  // handler is involved, and the real call follows as a request of its own.
  if (method != nullptr && g_strcmp0(method, "OPTIONS") == 0) {
    finish(request, 204, "", PendingCall::cors(call.origin), "");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  call.command = ipc::decode_command(path != nullptr ? path : "");
  // Reads synchronously in pieces of up to 65536 bytes: a body of 100000 bytes needs at least two
  // rounds, and a read of 0 marks the end. The stream belongs to this function, hence the unref.
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    gssize n;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      call.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<ipc::ScriptSink> sink;
  if (view != nullptr) {
    // The labels come from data that the window's constructor put on the view, not from anything
    // the page sends. For a view without that data they stay empty.
    if (const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "qvx-window-label"))) {
      call.window_label = label;
      call.webview_label = label;
    }
    if (auto* window = static_cast<GtkMainWindow*>(g_object_get_data(G_OBJECT(view), "qvx-main-window"))) {
      sink = window->sink();
    }
  }
  // Held by the resolver and its copies. If they are all dropped without an answer, its destructor
  // ends the request with an error.
  auto pending = std::make_shared<PendingCall>(request, call.origin);
  ipc::Resolver resolve = [pending](ipc::Response response) {
    // Later answers are discarded. The posted task holds the call too, so the request is not
    // released before finish has used it.
    if (pending->answered.exchange(true)) return;
    on_main([pending, response = std::move(response)]() mutable {
      finish(pending->request, response.status, response.content_type,
             PendingCall::cors(pending->origin), std::move(response.body));
    });
  };
  // Without a handler, the page gets an error answer at once instead of waiting for one.
  if (!impl->ipc) {
    resolve(ipc::Response::error("IPC is not available"));
    return;
  }
  impl->ipc(std::move(call), std::move(sink), std::move(resolve));
}

}  // namespace

// Called at startup and again for each new window; the flag makes the later calls do nothing,
// since a scheme can be registered just once per context. It must run before a page using these
// schemes is loaded.
void Shell::Impl::register_schemes() {
  if (schemes_registered) return;
  schemes_registered = true;
  // The views are created without a context of their own and so use the default one, which is why
  // the schemes are registered there.
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, std::string(kAppScheme).c_str(), serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, std::string(ipc::kScheme).c_str(), serve_ipc, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  // Secure lets pages use web features limited to secure contexts, and CORS-enabled lets fetch
  // reach the scheme from another origin.
  for (const char* scheme : {"qvxapp", "qvxipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  // Display-isolated, not local: only pages of the app scheme may show its files, and WebKit
  // refuses every worker to a page of a local scheme (even a packaged file of its own origin).
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, "qvxapp");
}

GtkWindow* Shell::Impl::first_window() const {
  return windows.empty() ? nullptr : windows.front()->gtk_window();
}

// The active window can be one that is not in the list, such as a dialog; the first window then
// stands in for it. With no active window the comparison matches nothing, with the same result.
WebKitWebView* Shell::Impl::active_web_view() const {
  GtkWindow* active = app != nullptr ? gtk_application_get_active_window(app) : nullptr;
  for (const auto& w : windows) {
    if (w->gtk_window() == active) return w->web_view();
  }
  return windows.empty() ? nullptr : windows.front()->web_view();
}

// Returns the first match, or null if no window has the label; the file dialog then opens without
// a parent.
GtkWindow* Shell::Impl::window_labelled(std::string_view label) const {
  for (const auto& w : windows) {
    if (w->label() == label) return w->gtk_window();
  }
  return nullptr;
}

Shell::Shell(std::string application_id, Hooks hooks) : impl_(std::make_unique<Impl>()) {
  impl_->id = std::move(application_id);
  impl_->hooks = std::move(hooks);
}

// Windows go first, while the application they belong to still exists. The other references are
// released after them, the application last.
Shell::~Shell() {
  impl_->windows.clear();
  if (impl_->tray_menu != nullptr) g_object_unref(impl_->tray_menu);
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->dialog_icon != nullptr) g_object_unref(impl_->dialog_icon);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

// Call this before creating windows: their constructor starts loading at once, and the scheme
// handlers read these members when a request arrives.
void Shell::serve(context::AssetProvider assets, IpcHandler ipc) {
  impl_->assets = std::make_shared<const context::AssetProvider>(std::move(assets));
  impl_->ipc = std::move(ipc);
}

namespace {

// GLib calls this from the main loop and not inside the signal handler proper, so the hook may do
// ordinary work. The source stays installed, so a second signal asks again. The hook decides
// whether to exit.
gboolean on_unix_signal(gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->hooks.exit_requested) impl->hooks.exit_requested(0);
  return G_SOURCE_CONTINUE;
}

// Runs once, in the process that becomes the primary instance, before its first command line is
// handled. A process that merely forwards its command line does not get here.
void on_startup(GApplication* app, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // Called on the thread that owns the main context, the task runs at once, before this returns;
  // from other threads it is queued. The function is boxed on the heap to pass through C, and the
  // destroy callback frees it after the run.
  install_main_dispatcher([](std::function<void()> f) {
    auto* boxed = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer p) {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  });
  // Keeps the application running while it has no window. Without it the main loop could end right
  // after the first command line, before the queued setup has run.
  g_application_hold(app);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, on_unix_signal, impl);
  // The session manager's request to end the session is handled like a termination signal.
  g_signal_connect(app, "query-end", G_CALLBACK(+[](GtkApplication*, gpointer d) {
                     on_unix_signal(d);
                   }),
                   impl);
  impl->register_schemes();
}

// Runs in the primary instance for its own launch and for later ones. The two are told apart by
// the remote flag: a later launch delivers its arguments to the hook, and the 0 returned becomes
// the exit status of that other process.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (g_application_command_line_get_is_remote(cmdline)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
    // The strings are copied before the array is freed. They include the program name as the first
    // element.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (impl->hooks.later_launch) impl->hooks.later_launch(std::move(args));
    return 0;
  }
  if (!impl->setup_scheduled) {
    impl->setup_scheduled = true;
    // Setup is put off until the main loop turns, so GTK has finished starting up and handling the
    // command line when the hook creates windows.
    g_idle_add(+[](gpointer d) {
      auto* i = static_cast<Shell::Impl*>(d);
      if (i->hooks.setup) i->hooks.setup();
      return G_SOURCE_REMOVE;
    }, impl);
  }
  return 0;
}

}  // namespace

// Checks for a usable display before anything else is made, since GTK would otherwise end the
// process itself. DISPLAY serves the message alone and may be unset.
common::Status Shell::build() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return common::fail(std::string("cannot open display ") + (display != nullptr ? display : ""));
  }
  return {};
}

// Runs the application until it quits and returns the exit code. In a second process,
// g_application_run passes the arguments to the running instance and returns that instance's
// status; setup is never queued there, so the exiting hook is not called.
int Shell::run(const std::vector<std::string>& argv) {
  impl_->app = gtk_application_new(impl_->id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // GTK emits "query-end" for applications registered with the session manager, so the handler
  // connected in on_startup depends on this.
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  GError* error = nullptr;
  // Registering here, instead of leaving it to g_application_run, lets a failure such as an
  // unreachable session bus be handled. The handlers are connected beforehand because "startup" is
  // emitted during registration.
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    std::fprintf(stderr, "single instance unavailable: %s\n", error != nullptr ? error->message : "");
    g_clear_error(&error);
    g_object_unref(impl_->app);
    // Starts over with an application that does not look for other instances. It is a new object,
    // so the signals have to be connected again.
    impl_->app = gtk_application_new(impl_->id.c_str(),
                                     GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                       G_APPLICATION_NON_UNIQUE));
    g_signal_connect(impl_->app, "startup", G_CALLBACK(on_startup), impl_.get());
    g_signal_connect(impl_->app, "command-line", G_CALLBACK(on_command_line), impl_.get());
  }
  // The pointers refer to the caller's strings, which must live until the run ends. The closing
  // null follows C convention and is not counted in the size passed on.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size()), args.data());
  // The hook runs while the dispatcher is still installed, so it can post work for the main
  // thread; the dispatcher is removed afterwards.
  if (impl_->hooks.exiting && impl_->setup_scheduled) impl_->hooks.exiting();
  remove_main_dispatcher();
  // A status from GLib wins over the requested code. After quit(3) the run normally ends with 0,
  // and 3 is returned.
  return status != 0 ? status : impl_->exit_code;
}

// The code is stored even before the application exists. Quitting stops the main loop; run then
// returns to its caller.
void Shell::quit(int code) {
  impl_->exit_code = code;
  if (impl_->app != nullptr) g_application_quit(G_APPLICATION(impl_->app));
}

// The returned reference stays valid when more windows are added: the vector may move its
// pointers, but the window objects stay where they are on the heap.
Window& Shell::create_window(const WindowSpec& spec, WebViewHooks hooks) {
  impl_->register_schemes();
  impl_->windows.push_back(std::make_unique<GtkMainWindow>(impl_.get(), spec, std::move(hooks)));
  return *impl_->windows.back();
}

Window* Shell::find_window(std::string_view label) {
  for (auto& w : impl_->windows) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

namespace {

// Appends `folder` to the icon theme's search path unless it is listed already.
void add_icon_folder(GtkIconTheme* theme, const std::string& folder) {
  // GTK returns a copy of the list, which is freed after the comparison. Folders are compared as
  // plain text, so another spelling of the same folder counts as missing.
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool listed = false;
  for (gint i = 0; i < count && !listed; ++i) listed = folder == path[i];
  g_strfreev(path);
  if (!listed) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

// The indicator takes its icon by name and folder, not as data, so the PNG is first written to a
// per-user folder. With application id "app" and tray id "main" the file is app/main-tray.png in
// the runtime folder, and the name passed on is "main-tray".
void Shell::install_tray(const TraySpec& spec, std::function<void(const std::string&)> on_item) {
  impl_->on_tray_item = std::move(on_item);
  const char* runtime = g_get_user_runtime_dir();
  std::string dir = std::string(runtime != nullptr ? runtime : g_get_tmp_dir()) + "/" + impl_->id;
  g_mkdir_with_parents(dir.c_str(), 0700);
  const std::string icon_name = spec.id + "-tray";
  {
    // Truncating replaces an icon from an earlier run. The enclosing block closes the stream, so
    // the file is completely written before the indicator looks for it.
    std::ofstream out(dir + "/" + icon_name + ".png", std::ios::binary | std::ios::trunc);
    out.write(spec.icon_png.data(), static_cast<std::streamsize>(spec.icon_png.size()));
  }
  // The indicator's fallback (a GtkStatusIcon, used while no tray host is on the bus) looks
  // for the icon folder in the default icon theme's search path on every change, with a loop
  // that reads past the end of that array when the folder is not in it (libayatana-appindicator
  // 0.5.92 tests `path[i] == NULL` where it means `!= NULL`). With the folder already listed
  // the loop stops at it; the theme needs it there to find the icon anyway.
  add_icon_folder(gtk_icon_theme_get_default(), dir);
  impl_->indicator = app_indicator_new_with_path(impl_->id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir.c_str());
  app_indicator_set_title(impl_->indicator, spec.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  // The menu is not placed in a container that would own it, so the shell keeps a reference of its
  // own and releases it in its destructor.
  g_object_ref_sink(menu);
  for (const auto& [id, text] : spec.items) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // The item owns this copy of its id, so the handler can read it after the spec has gone.
    g_object_set_data_full(G_OBJECT(item), "qvx-item-id", g_strdup(id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer d) {
                       auto* impl = static_cast<Shell::Impl*>(d);
                       const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(i), "qvx-item-id"));
                       if (impl->on_tray_item && item_id != nullptr) impl->on_tray_item(item_id);
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }
  impl_->tray_menu = menu;
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  // An indicator starts out passive, which hides it; it is made active last, when icon, title and
  // menu are in place.
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Needs the application that run creates, so call it from the setup hook or later. The targets are
// functions because the active window changes: they find the web view or window when called, and
// fall back to the first one if no window is active.
void Shell::install_menu(const menus::ApplicationMenu& menu,
                         std::function<void(const std::string& id)> on_item) {
  auto* impl = impl_.get();
  gtk::install_application_menu(
      impl->app, menu, std::move(on_item),
      gtk::MenuTargets{.web_view = [impl] { return impl->active_web_view(); },
                       .window = [impl] {
                         GtkWindow* active = gtk_application_get_active_window(impl->app);
                         return active != nullptr ? active : impl->first_window();
                       }});
}

Dialogs& Shell::dialogs() { return impl_->dialogs; }

FileChooser& Shell::file_chooser() { return impl_->file_chooser; }

// Replaces the earlier icon. Data that cannot be decoded leaves none, and dialogs then appear
// without an image.
void Shell::set_dialog_icon(std::string_view png) {
  if (impl_->dialog_icon != nullptr) g_object_unref(impl_->dialog_icon);
  impl_->dialog_icon = pixbuf_from_png(png);
}

common::Status Shell::open_uri(const std::string& url) {
  return sys::default_app::open_uri(url, "无法打开链接");
}

}  // namespace desktop
