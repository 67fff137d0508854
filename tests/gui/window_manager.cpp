/*
 * Looks for the window manager's property on the root window, over a short-lived X connection of
 * its own.
 */
#include "window_manager.hpp"

#include <X11/Xlib.h>

namespace gui_test {

bool window_manager_running() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // With True the atom is not created: None means no client has ever interned the name, so nothing
  // can have set it.
  const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
  bool running = false;
  if (check != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                           &type, &format, &items, &after, &data) == Success) {
      // A missing property also returns Success, with zero items, so the count decides.
      running = items > 0;
      if (data != nullptr) XFree(data);
    }
  }
  XCloseDisplay(display);
  return running;
}

}  // namespace gui_test
