// Window-system work of the GTK backend's windows: geometry, monitors, states reported by the
// window manager, the theme, moving by the mouse and media permission requests. Included by
// the GTK backend only; main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "desktop/gui.hpp"
#include "desktop/permissions.hpp"

namespace desktop::gtk {

// Tracks the states of a window from its "window-state-event"s. Keep-above also remembers
// what was last asked for until the window manager reports a change of it: a window manager
// that never answers (or none at all) leaves the request as the answer.
class WindowStates {
 public:
  void connect(GtkWindow* window);
  bool minimized() const { return (state_ & GDK_WINDOW_STATE_ICONIFIED) != 0; }
  bool maximized() const { return (state_ & GDK_WINDOW_STATE_MAXIMIZED) != 0; }
  bool fullscreen() const { return (state_ & GDK_WINDOW_STATE_FULLSCREEN) != 0; }
  bool keep_above() const;
  void set_keep_above(GtkWindow* window, bool above);

 private:
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
  GdkWindowState state_ = GdkWindowState(0);
  std::optional<bool> above_requested_;
};

// The window's minimum size and whether the user may resize it. GTK 3 fixes a window that is
// not resizable at the size it has when the change takes effect, dropping a resize asked for
// just before (float mode asks for both at once), so a fixed size is given to the window
// manager here as equal minimum and maximum sizes: the size last asked for. A resize asked for
// together with lifting a fixed size is asked again once the window manager has the new
// limits: sent at once, the window manager would still clamp it to the old maximum. A maximise
// asked for then sends the lifted limits first: a window manager does not maximise a window
// whose limits fix its size.
class SizeLimits {
 public:
  SizeLimits();
  void init(GtkWindow* window, LogicalSize min_size, bool resizable);
  bool resizable() const { return !fixed_; }
  void set_resizable(GtkWindow* window, bool resizable);
  void set_min_size(GtkWindow* window, LogicalSize size);
  // Resizes the window (to a fixed size while it is not resizable).
  void set_size(GtkWindow* window, LogicalSize size);
  void set_physical_size(GtkWindow* window, PhysicalSize size);
  void maximize(GtkWindow* window);

 private:
  GdkWindowHints limits(GdkGeometry& geometry) const;
  void apply(GtkWindow* window) const;
  LogicalSize min_{0, 0};
  std::optional<LogicalSize> fixed_;
  struct Resize {
    std::optional<LogicalSize> requested;
    bool lifted = false;     // a fixed size was lifted since the last layout
    bool scheduled = false;  // the repeat is queued
  };
  std::shared_ptr<Resize> resize_;
};

PhysicalSize inner_size(GtkWindow* window);
PhysicalPosition outer_position(GtkWindow* window);
// Nothing while the window is not on a screen.
std::optional<Monitor> current_monitor(GtkWindow* window);
std::optional<Monitor> primary_monitor(GtkWindow* window);
void set_position(GtkWindow* window, PhysicalPosition position);
void center(GtkWindow* window);
// Theme of the application's windows and web views (GTK's dark-variant setting); `system`
// puts back the value the setting had before the first change.
void set_theme(Theme theme);
// Starts a window-manager move while the primary button is down; false otherwise.
bool start_move_drag(GtkWindow* window);

// Answers WebKit's "permission-request": user media through `decide`, everything else denied.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               const std::function<bool(const MediaRequest&)>& decide);

}  // namespace desktop::gtk
