// A real window manager and keyboard for GUI tests under Xvfb (header-only; include by path;
// link X11): starts Debian's openbox on the test's display, types keys through xdotool and
// reads what the window manager says about a window.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "processes.hpp"
#include "time_scale.hpp"

extern char** environ;

namespace test_support {

// Runs a program found on PATH with its output discarded; its exit status (-1 when it could
// not be started or did not end normally).
inline int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Types keys into the focused window ("ctrl+w", "F10").
inline bool press(const std::string& keys) {
  return run_program({"xdotool", "key", keys}) == 0;
}

// Gives `window` the focus through the window manager.
inline bool activate(::Window window) {
  return run_program({"xdotool", "windowactivate", "--sync", std::to_string(window)}) == 0;
}

// openbox on $DISPLAY for the life of the object; stopped (and reaped) at the end.
class WindowManager {
 public:
  WindowManager() {
    if (!have_program("openbox")) return;
    char program[] = "openbox";
    char* argv[] = {program, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, program, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) return;
    ::Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    ready_ = wait_until(
        [&] {
          Atom type = None;
          int format = 0;
          unsigned long count = 0, after = 0;
          unsigned char* data = nullptr;
          const bool found =
              XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW,
                                 &type, &format, &count, &after, &data) == Success &&
              count == 1;
          if (data != nullptr) XFree(data);
          return found;
        },
        std::chrono::seconds(10));
    XCloseDisplay(display);
  }
  ~WindowManager() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // openbox and xdotool are installed: a test without them is skipped; with them, a window
  // manager that did not start is a failure.
  static bool installed() { return have_program("openbox") && have_program("xdotool"); }
  // openbox runs and manages the screen, and xdotool is there to type.
  bool ready() const { return ready_ && have_program("xdotool"); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Windows come and go while a test reads them: reading one that has just gone fails (the call
// answers nothing) instead of ending the test process, as Xlib's own error handler would.
inline void tolerate_vanished_windows() {
  static const XErrorHandler previous = XSetErrorHandler([](::Display* d, XErrorEvent* e) -> int {
    if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
    return previous != nullptr ? previous(d, e) : 0;
  });
}

// Reading windows through a connection of the test's own.
class XClient {
 public:
  XClient() : display_(XOpenDisplay(nullptr)) { tolerate_vanished_windows(); }
  ~XClient() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  ::Display* get() const { return display_; }

  std::vector<Atom> atoms(::Window w, const char* property) const {
    std::vector<Atom> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const auto* list = reinterpret_cast<const unsigned long*>(data);
      out.assign(list, list + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // Whether _NET_WM_STATE of `w` holds `state` ("_NET_WM_STATE_ABOVE").
  bool has_state(::Window w, const char* state) const {
    XSync(display_, False);
    const Atom wanted = XInternAtom(display_, state, False);
    for (const Atom a : atoms(w, "_NET_WM_STATE")) {
      if (a == wanted) return true;
    }
    return false;
  }

  bool has_property(::Window w, const char* property) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found =
        XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        type != None;
    if (data != nullptr) XFree(data);
    return found;
  }

  std::optional<unsigned long> cardinal(::Window w, const char* property) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 1, False,
                           XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
      // Format-32 data arrives as longs, sign-extended.
      out = *reinterpret_cast<const unsigned long*>(data) & 0xffffffffUL;
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  std::string utf8_property(::Window w, const char* property) const {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, property, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && format == 8) {
      out.assign(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // Every window below the root, depth first.
  std::vector<::Window> all_windows() const {
    std::vector<::Window> out;
    std::function<void(::Window)> walk = [&](::Window parent) {
      ::Window root = 0, up = 0, *children = nullptr;
      unsigned count = 0;
      if (XQueryTree(display_, parent, &root, &up, &children, &count) == 0) return;
      for (unsigned i = 0; i < count; ++i) {
        out.push_back(children[i]);
        walk(children[i]);
      }
      if (children != nullptr) XFree(children);
    };
    walk(DefaultRootWindow(display_));
    return out;
  }

  std::optional<::Window> find_property(const char* property, const std::string& value) const {
    XSync(display_, False);
    for (const ::Window w : all_windows()) {
      if (utf8_property(w, property) == value) return w;
    }
    return std::nullopt;
  }

  // The window whose WM_WINDOW_ROLE is `role`, once the window manager shows it (viewable and
  // framed); nullopt when it does not in time.
  std::optional<::Window> wait_for_shown(const std::string& role) const {
    std::optional<::Window> found;
    const bool shown = wait_until([&] {
      found = find_property("WM_WINDOW_ROLE", role);
      return found && viewable(*found) && has_property(*found, "_NET_FRAME_EXTENTS");
    });
    return shown ? found : std::nullopt;
  }

  bool viewable(::Window w) const {
    XWindowAttributes attrs{};
    XSync(display_, False);
    return XGetWindowAttributes(display_, w, &attrs) != 0 && attrs.map_state == IsViewable;
  }

  // A viewable window of the type _NET_WM_WINDOW_TYPE_POPUP_MENU (a GTK menu).
  std::optional<::Window> popup_menu() const {
    XSync(display_, False);
    const Atom popup = XInternAtom(display_, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
    for (const ::Window w : all_windows()) {
      const auto types = atoms(w, "_NET_WM_WINDOW_TYPE");
      if (!types.empty() && types.front() == popup && viewable(w)) return w;
    }
    return std::nullopt;
  }

  struct Geometry {
    int x = 0, y = 0;  // of the client area, on the root window
    unsigned width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(::Window w) const {
    XSync(display_, False);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, w, &attrs);
    Geometry g{0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height)};
    ::Window child = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
    return g;
  }

  // The minimum and maximum sizes the client asked for.
  std::pair<std::optional<std::pair<int, int>>, std::optional<std::pair<int, int>>> size_limits(
      ::Window w) const {
    XSizeHints hints{};
    long supplied = 0;
    std::pair<std::optional<std::pair<int, int>>, std::optional<std::pair<int, int>>> out;
    if (XGetWMNormalHints(display_, w, &hints, &supplied) == 0) return out;
    if ((hints.flags & PMinSize) != 0) out.first = std::pair{hints.min_width, hints.min_height};
    if ((hints.flags & PMaxSize) != 0) out.second = std::pair{hints.max_width, hints.max_height};
    return out;
  }

 private:
  ::Display* display_;
};

}  // namespace test_support
