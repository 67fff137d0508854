// Screen capture and the display list: the displays for the page ("getDisplays"), their
// description for agent sessions, and single frames of a display or a window as JPEG
// (`capture_frame`).
//
// On Linux the displays are the X server's RandR monitors (logical units are pixels divided by
// the desktop's scale, see x11::Connection::scale_factor()); a display's number is the atom of
// its monitor's name, a window's number its X window id. Every call opens its own connection
// to the X server and blocks while it talks to it: run it on the blocking pool.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace capture {

inline constexpr std::string_view kInvalidSource = "屏幕源无效";
inline constexpr std::string_view kScreenGone = "屏幕已断开";
inline constexpr std::string_view kWindowClosed = "窗口已关闭";
// No X display to talk to.
inline constexpr std::string_view kNoDisplay = "无法连接到 X11 显示服务器，不能获取屏幕";
// A Wayland session whose X server (XWayland) is missing or refuses us.
inline constexpr std::string_view kWaylandWithoutX =
    "当前 Wayland 会话没有可用的 X11 显示（XWayland），不能获取屏幕";

enum class SourceKind { screen, window };

struct Source {
  SourceKind kind = SourceKind::screen;
  std::uint32_t id = 0;
  bool operator==(const Source&) const = default;
};

// "screen:<n>" or "window:<n>": the kind exactly so (case counts), then, after the first
// ":", a decimal unsigned 32-bit number with an optional leading "+". Anything else fails with
// kInvalidSource.
common::Result<Source> parse_source(std::string_view text);

// The displays for the page: [{"id": "screen:<n>", "kind": "screen", "name": <name or "">}]
// in the server's order. Fails with the connection's or the server's text.
common::Result<boost::json::value> sources();

// The displays for an agent session's environment: one object per display with "bounds"
// ({"height", "width", "x", "y"} in logical units), "id", "kind" "screen", "name", "primary",
// "rotation" (degrees), "scaleFactor" and "unit" "logical"; a number that is not finite is
// null. A display whose rotation cannot be read is left out; null when the displays cannot
// be listed. Never fails.
boost::json::value display_environment();

// One frame of `source` as JPEG (jpeg.hpp), at most target_width(`width`) by 2048 pixels.
// Fails with kInvalidSource, kScreenGone for a display that is not listed (unplugged),
// kWindowClosed for a window that is not listed or is gone before its pixels are read, the
// connection's or the server's text, or the encoder's.
common::Result<std::string> capture_frame(std::string_view source, std::uint32_t width);

}  // namespace capture
