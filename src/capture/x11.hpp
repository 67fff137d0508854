// The X11 side of capture: one connection of our own to the X server ($DISPLAY), never the
// one GDK holds, through XCB.
//
// Every request's error comes back with its reply: nothing reaches a process-wide error
// handler, so an error can neither end the process (Xlib's default handler exits) nor be
// taken by the handler GDK swaps in and out around its own error traps on the main thread.
// A Connection is used by one thread at a time; each capture job opens its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/image.hpp"
#include "common/result.hpp"

struct xcb_connection_t;

namespace capture::x11 {

// A display as RandR 1.5 describes it (one per X screen when the server has no RandR 1.5).
struct Monitor {
  // The atom of the monitor's name (a number that stays the same while the monitor exists);
  // the root window for a whole screen.
  std::uint32_t id = 0;
  // "" when it cannot be read.
  std::string name;
  // The rectangle in the screen's root window, in pixels.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  // Degrees (0, 90, 180, 270) of the CRTC showing the monitor; 0 for a monitor without an
  // output; nothing when the server did not answer.
  std::optional<float> rotation;
  // The root window of its screen.
  std::uint32_t root = 0;
};

// The integer setting `name` of XSETTINGS data (the _XSETTINGS_SETTINGS property of the
// settings manager); nothing when the data holds no such integer or is malformed.
std::optional<std::int32_t> xsettings_integer(std::string_view data, std::string_view name);

class Connection {
 public:
  // Connects to $DISPLAY. Fails with kWaylandWithoutX (capture.hpp) when there is no X
  // display but WAYLAND_DISPLAY is set, else with kNoDisplay.
  static common::Result<Connection> open();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // What monitors() reads besides each monitor's number and rectangle.
  enum class Detail { all, geometry };
  // The active monitors of every screen, in the server's order. With Detail::geometry the
  // names stay "" and the rotations 0 (two round trips fewer, for a capture).
  common::Result<std::vector<Monitor>> monitors(Detail detail = Detail::all);

  // The desktop's scale (physical pixels per logical point): GDK_SCALE when it is a positive
  // integer, else "Gdk/WindowScalingFactor" of the XSETTINGS manager of the first screen,
  // else 1.
  double scale_factor();

  // The top-level windows of every screen: the children of each root window and the clients
  // the window manager lists in _NET_CLIENT_LIST.
  common::Result<std::vector<std::uint32_t>> windows();

  // The current pixels of the monitor's rectangle (the part that lies on its screen).
  common::Result<Image> grab(const Monitor& monitor);

  // The current pixels of `window` (the part that lies on its screen). A window that is gone
  // fails with kWindowClosed.
  common::Result<Image> grab_window(std::uint32_t window);

  xcb_connection_t* raw() const { return c_; }

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}
  struct Drawable;
  common::Result<Image> grab_area(const Drawable& area);
  xcb_connection_t* c_ = nullptr;
};

}  // namespace capture::x11
