// What the web view may use of the machine. WebKit asks before a page gets the camera, the
// microphone, the screen, the location, notifications, the pointer lock, the clipboard, the
// device list and so on; the shell answers every such request through this decision.
//
// Only camera and microphone are ever granted, only to the application's own page (its main
// frame's origin), and only when the page asked the host beforehand through the desktop call
// "requestPermission" (the flags, which only ever go from false to true). Everything else is
// denied, screen capture included: the page shares the screen through capture_frame.
#pragma once

#include <string>

namespace desktop {

struct MediaRequest {
  std::string page_uri;  // the URI of the web view's main frame
  bool audio = false;
  bool video = false;
  bool display = false;  // screen or window capture
};

// The flags the page set through "requestPermission".
struct MediaGrants {
  bool camera = false;
  bool microphone = false;
};

// True when `request` may have the devices it asks for.
bool grant_user_media(const MediaRequest& request, MediaGrants grants);

}  // namespace desktop
