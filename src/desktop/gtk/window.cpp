/*
 * Turns the backend's window requests into GTK 3, GDK and WebKitGTK calls and converts units on
 * the way: GTK works in logical units, while the physical sizes and positions handed out are those
 * units times an integer scale factor. The size limits hold the wanted minimum or fixed size and
 * rewrite the geometry hints when it changes. A resize that follows the lifting of a fixed size is
 * repeated from an idle callback, through state shared by pointer. Window states are filled in by
 * a signal, so they trail a request until its event arrives.
 */
#include "desktop/gtk/window.hpp"

#include <cmath>

namespace desktop::gtk {

namespace {

int scale_of(GtkWindow* window) {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window));
}

int logical(double points) {
  return static_cast<int>(std::lround(points));
}

// GDK reports the work area in logical units, so origin and size are both multiplied: 1920 by 1040
// at scale 2 becomes 3840 by 2080. center divides by the same scale again.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return Monitor{{area.x * scale, area.y * scale},
                 {static_cast<std::uint32_t>(area.width * scale),
                  static_cast<std::uint32_t>(area.height * scale)},
                 static_cast<double>(scale)};
}

}  // namespace

void WindowStates::connect(GtkWindow* window) {
  g_signal_connect(window, "window-state-event", G_CALLBACK(&WindowStates::on_state), this);
}

// The remembered request is dropped only if the changed mask names the above state; an event for
// minimising alone leaves it standing. FALSE lets other handlers see the event too.
gboolean WindowStates::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WindowStates*>(data);
  self->state_ = event->new_window_state;
  if ((event->changed_mask & GDK_WINDOW_STATE_ABOVE) != 0) self->above_requested_.reset();
  return FALSE;
}

bool WindowStates::keep_above() const {
  if (above_requested_) return *above_requested_;
  return (state_ & GDK_WINDOW_STATE_ABOVE) != 0;
}

void WindowStates::set_keep_above(GtkWindow* window, bool above) {
  gtk_window_set_keep_above(window, above ? TRUE : FALSE);
  above_requested_ = above;
}

PhysicalSize inner_size(GtkWindow* window) {
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const int scale = scale_of(window);
  return {static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
}

PhysicalPosition outer_position(GtkWindow* window) {
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const int scale = scale_of(window);
  return {x * scale, y * scale};
}

std::optional<Monitor> current_monitor(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  // The GDK window exists from realisation on, but before mapping it has no meaningful place on a
  // monitor, so both conditions are checked.
  if (surface == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return std::nullopt;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(GTK_WIDGET(window)), surface);
  if (monitor == nullptr) return std::nullopt;
  return monitor_of(monitor);
}

std::optional<Monitor> primary_monitor(GtkWindow* window) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(window)));
  if (monitor == nullptr) return std::nullopt;
  return monitor_of(monitor);
}

SizeLimits::SizeLimits() : resize_(std::make_shared<Resize>()) {}

// A window that starts fixed takes its size from GTK, which before the first show is the default
// size. Set that default first, or the window is fixed at some other size.
void SizeLimits::init(GtkWindow* window, LogicalSize min_size, bool resizable) {
  min_ = min_size;
  if (!resizable) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    fixed_ = LogicalSize{static_cast<double>(width), static_cast<double>(height)};
  }
  apply(window);
}

void SizeLimits::set_resizable(GtkWindow* window, bool resizable) {
  if (resizable) {
    // Once set, the flag survives a second call with true: that call finds fixed_ empty, but the
    // window manager may still hold the old maximum until the next layout.
    resize_->lifted = resize_->lifted || fixed_.has_value();
    fixed_.reset();
  } else if (!fixed_) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    // The size last asked for wins over the current one, because a resize requested a moment ago
    // may not show in gtk_window_get_size yet.
    fixed_ = resize_->requested.value_or(
        LogicalSize{static_cast<double>(width), static_cast<double>(height)});
  }
  apply(window);
}

void SizeLimits::set_min_size(GtkWindow* window, LogicalSize size) {
  min_ = size;
  apply(window);
}

// Example: a window fixed at 400 by 300 is made resizable and then set to 800 by 600. The resize
// below may be clamped to 400 by 300, so the idle asks for 800 by 600 again. A further call before
// the idle runs just replaces the requested size, and one repeat serves both.
void SizeLimits::set_size(GtkWindow* window, LogicalSize size) {
  resize_->requested = size;
  if (fixed_) {
    fixed_ = size;
    apply(window);
  }
  gtk_window_resize(window, logical(size.width), logical(size.height));
  if (!resize_->lifted || resize_->scheduled) return;
  // The idle runs after GTK's layout pass, which sends the new limits.
  resize_->scheduled = true;
  struct Repeat {
    GtkWindow* window;
    std::shared_ptr<Resize> resize;
  };
  // The idle may outlive this object, so it works on its own reference to the window and a shared
  // pointer to the resize state. The last callback releases both once the source is removed.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      +[](gpointer data) {
        auto* repeat = static_cast<Repeat*>(data);
        auto& resize = *repeat->resize;
        resize.scheduled = false;
        resize.lifted = false;
        if (resize.requested) {
          gtk_window_resize(repeat->window, logical(resize.requested->width),
                            logical(resize.requested->height));
        }
        return G_SOURCE_REMOVE;
      },
      new Repeat{GTK_WINDOW(g_object_ref(window)), resize_},
      +[](gpointer data) {
        auto* repeat = static_cast<Repeat*>(data);
        g_object_unref(repeat->window);
        delete repeat;
      });
}

void SizeLimits::set_physical_size(GtkWindow* window, PhysicalSize size) {
  const double scale = scale_of(window);
  set_size(window, {size.width / scale, size.height / scale});
}

// A fixed size replaces the minimum rather than combining with it: with a minimum of 200 and a
// fixed width of 400, both width limits become 400. Without a fixed size no maximum is announced.
GdkWindowHints SizeLimits::limits(GdkGeometry& geometry) const {
  auto hints = GDK_HINT_MIN_SIZE;
  geometry.min_width = logical(min_.width);
  geometry.min_height = logical(min_.height);
  if (fixed_) {
    geometry.min_width = geometry.max_width = logical(fixed_->width);
    geometry.min_height = geometry.max_height = logical(fixed_->height);
    hints = GdkWindowHints(hints | GDK_HINT_MAX_SIZE);
  }
  return hints;
}

void SizeLimits::apply(GtkWindow* window) const {
  GdkGeometry geometry{};
  const auto hints = limits(geometry);
  gtk_window_set_geometry_hints(window, nullptr, &geometry, hints);
}

void SizeLimits::maximize(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (resize_->lifted && surface != nullptr) {
    // GTK would send the lifted limits only with its next layout, after this request.
    GdkGeometry geometry{};
    const auto hints = limits(geometry);
    gdk_window_set_geometry_hints(surface, &geometry, hints);
  }
  gtk_window_maximize(window);
}

void set_position(GtkWindow* window, PhysicalPosition position) {
  const double scale = scale_of(window);
  gtk_window_move(window, logical(position.x / scale), logical(position.y / scale));
}

// Falls back from the window's monitor to the primary one, then to GTK's own centring. Example in
// logical units: a work area of 1920 by 1040 starting at (0, 40) and a window of 800 by 600 give
// (560, 260).
void center(GtkWindow* window) {
  auto monitor = current_monitor(window);
  if (!monitor) monitor = primary_monitor(window);
  if (!monitor) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    return;
  }
  const double scale = monitor->scale_factor;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  const double area_x = monitor->position.x / scale, area_y = monitor->position.y / scale;
  const double area_width = monitor->work_area.width / scale;
  const double area_height = monitor->work_area.height / scale;
  gtk_window_move(window, logical(area_x + (area_width - width) / 2),
                  logical(area_y + (area_height - height) / 2));
}

void set_theme(Theme theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  static std::optional<gboolean> system_value;
  // Read once, before the first write below; read later, it would return a theme set here and the
  // system choice would be lost.
  if (!system_value) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_value = dark;
  }
  const gboolean dark = theme == Theme::dark ? TRUE : theme == Theme::light ? FALSE : *system_value;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

bool start_move_drag(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr) return false;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return false;
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(surface, pointer, nullptr, nullptr, &mask);
  // The button state is asked from the device now, since the press may be over by the time this
  // runs; a move begun without a held button would have no release to end it.
  if ((mask & GDK_BUTTON1_MASK) == 0) return false;
  int root_x = 0, root_y = 0;
  gdk_device_get_position(pointer, nullptr, &root_x, &root_y);
  gtk_window_begin_move_drag(window, 1, root_x, root_y, GDK_CURRENT_TIME);
  return true;
}

// The request is answered before returning, and TRUE tells WebKit that it was handled. An empty
// decide function denies user media as well.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                               const std::function<bool(const MediaRequest&)>& decide) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && decide) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    const char* uri = webkit_web_view_get_uri(view);
    allow = decide(MediaRequest{
        .page_uri = uri != nullptr ? uri : "",
        .audio = webkit_user_media_permission_is_for_audio_device(media) != FALSE,
        .video = webkit_user_media_permission_is_for_video_device(media) != FALSE,
        .display = webkit_user_media_permission_is_for_display_device(media) != FALSE,
    });
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

}  // namespace desktop::gtk
