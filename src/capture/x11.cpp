/*
 * Captures a monitor or a window from an X11 server through xcb, and lists monitors, windows and
 * the desktop's scale factor. Replies are collected with wait(), which keeps the server's error
 * beside the reply so that callers can choose a message. grab() and grab_window() both clip their
 * target to the screen, describe the rest as a Drawable and pass it to grab_area(), which fetches
 * the pixels for to_image(). Screens, visuals and formats are pointers into the setup data held by
 * the connection, so they are valid only while it is open. A moved-from Connection holds null and
 * must not be used for requests.
 */
#include "capture/x11.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "capture/capture.hpp"

namespace capture::x11 {

namespace {

constexpr std::string_view kConnectionLost = "与 X11 显示服务器的连接已断开";
// Stands for three cases: the window is not viewable, it lies wholly off the screen, or the server
// answers BadMatch.
constexpr std::string_view kNotShown = "窗口没有显示在屏幕上";

// X11 error codes.
constexpr std::uint8_t kBadWindow = 3;
constexpr std::uint8_t kBadMatch = 8;
// Requests that accept any drawable, such as GetGeometry and GetImage, report a vanished window
// with this code instead of BadWindow.
constexpr std::uint8_t kBadDrawable = 9;

// xcb hands out replies and errors allocated with malloc, so they must be released with free, not
// delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

// A reply, or the error the server sent instead (neither when the connection broke).
template <class T>
struct Answer {
  Owned<T> reply;
  Owned<xcb_generic_error_t> error;
};

// Blocks until the answer to `cookie` arrives. T appears only in the result, so callers name it
// while the other types are deduced. Sending several requests before waiting for the first saves
// round trips; monitors() relies on this.
template <class T, class Cookie, class ReplyFn>
Answer<T> wait(xcb_connection_t* c, Cookie cookie, ReplyFn reply) {
  xcb_generic_error_t* error = nullptr;
  Answer<T> out;
  out.reply.reset(reply(c, cookie, &error));
  out.error.reset(error);
  return out;
}

std::string server_error(xcb_connection_t* c, const xcb_generic_error_t* error) {
  // No reply and no error together mean a broken connection. The connection is checked as well
  // because it can fail after an error was received.
  if (error == nullptr || xcb_connection_has_error(c) != 0) return std::string(kConnectionLost);
  return "X11 请求失败（错误 " + std::to_string(error->error_code) + "，请求 " +
         std::to_string(error->major_code) + "." + std::to_string(error->minor_code) + "）";
}

// Errors while reading a window: the window went away, or stopped being shown.
std::string window_error(xcb_connection_t* c, const xcb_generic_error_t* error) {
  // A window can close between any two requests of grab_window(), so each of its failed replies is
  // translated here.
  if (error != nullptr && (error->error_code == kBadWindow || error->error_code == kBadDrawable)) {
    return std::string(kWindowClosed);
  }
  // GetImage answers this when the window stops being viewable after grab_window() has checked its
  // map state.
  if (error != nullptr && error->error_code == kBadMatch) return std::string(kNotShown);
  return server_error(c, error);
}

// The pointers refer to the connection's setup data: don't free them or keep them past
// xcb_disconnect.
std::vector<xcb_screen_t*> screens(xcb_connection_t* c) {
  std::vector<xcb_screen_t*> out;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(c)); it.rem > 0; xcb_screen_next(&it)) {
    out.push_back(it.data);
  }
  return out;
}

xcb_screen_t* screen_of_root(xcb_connection_t* c, xcb_window_t root) {
  for (auto* screen : screens(c)) {
    if (screen->root == root) return screen;
  }
  return nullptr;
}

// Searches the visuals of all depths, so the caller needs only the id. Null when the screen
// doesn't list it.
const xcb_visualtype_t* find_visual(xcb_screen_t* screen, xcb_visualid_t id) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d)) {
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == id) return v.data;
    }
  }
  return nullptr;
}

// Depth counts the meaningful bits, while the format gives the bits stored per pixel and the row
// padding: depth 24 is commonly stored in 32 bits.
const xcb_format_t* find_format(xcb_connection_t* c, std::uint8_t depth) {
  const xcb_setup_t* setup = xcb_get_setup(c);
  const xcb_format_t* formats = xcb_setup_pixmap_formats(setup);
  const int count = xcb_setup_pixmap_formats_length(setup);
  for (int i = 0; i < count; ++i) {
    if (formats[i].depth == depth) return &formats[i];
  }
  return nullptr;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  // The 1 asks only for an existing atom, so looking up a name nobody uses yields XCB_ATOM_NONE
  // instead of creating it on the server.
  auto reply = wait<xcb_intern_atom_reply_t>(
      c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(name.size()), name.data()),
      xcb_intern_atom_reply);
  return reply.reply ? reply.reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The value of a property as bytes; empty when it is missing.
std::string property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
  // An atom that doesn't exist can't name a property on any window, so no request is needed.
  if (name == XCB_ATOM_NONE) return {};
  // The length is counted in 4-byte units: 1 << 20 of them cap the value at 4 MiB, and anything
  // beyond is cut off. The 0 after the connection leaves the property in place.
  auto reply = wait<xcb_get_property_reply_t>(
      c, xcb_get_property(c, 0, window, name, type, 0, 1u << 20), xcb_get_property_reply);
  if (!reply.reply) return {};
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.reply.get()));
  return std::string(value,
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.reply.get())));
}

// A RandR monitor's geometry; the name and rotation are filled in by the caller when asked for.
Monitor monitor_of(const xcb_randr_monitor_info_t& info, xcb_window_t root) {
  // The id is the atom of the monitor's name, unlike the fallback in monitors(), which uses the
  // root window. The rotation of 0 remains for a monitor with no output, or whose output has no
  // CRTC.
  return {.id = info.name,
          .name = "",
          .x = info.x,
          .y = info.y,
          .width = info.width,
          .height = info.height,
          .primary = info.primary != 0,
          .rotation = 0.0f,
          .root = root};
}

std::optional<float> degrees(std::uint16_t rotation) {
  // The low four bits hold the rotation and the higher ones reflections, which are dropped: 0x12,
  // a quarter turn mirrored in x, gives 90. No rotation bit, or several, gives no value.
  switch (rotation & 0x0F) {
    case XCB_RANDR_ROTATION_ROTATE_0:
      return 0.0f;
    case XCB_RANDR_ROTATION_ROTATE_90:
      return 90.0f;
    case XCB_RANDR_ROTATION_ROTATE_180:
      return 180.0f;
    case XCB_RANDR_ROTATION_ROTATE_270:
      return 270.0f;
    default:
      return std::nullopt;
  }
}

// Pixels in the server's format turned into an Image: a view of the same bytes for the
// common 32-bit formats, a converted copy for the others.
common::Result<Image> to_image(xcb_connection_t* c, xcb_screen_t* screen, std::uint8_t depth,
                               xcb_visualid_t visual_id, std::uint32_t width, std::uint32_t height,
                               const std::uint8_t* data, std::size_t size,
                               std::shared_ptr<const void> storage) {
  const xcb_format_t* format = find_format(c, depth);
  // GetImage reports visual 0 for a drawable that has none; the root's visual is then assumed.
  const xcb_visualtype_t* visual =
      find_visual(screen, visual_id != 0 ? visual_id : screen->root_visual);
  const std::string unsupported = "不支持的屏幕颜色格式（" + std::to_string(depth) + " 位）";
  // Only these two classes describe a pixel by colour masks; in the others it is an index into a
  // colour map.
  if (format == nullptr || visual == nullptr ||
      (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
       visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
    return common::fail(unsupported);
  }
  const std::size_t bits = format->bits_per_pixel;
  const std::size_t pad = format->scanline_pad;
  // Rows are padded in bits, then converted to bytes. For 5 pixels of 24 bits padded to 32: 120
  // bits round up to 128, so the stride is 16 bytes.
  const std::size_t stride = (width * bits + pad - 1) / pad * pad / 8;
  // Both paths below depend on `height` full rows being present; without this check a short reply
  // would be read past its end.
  if (stride * height > size) return common::fail(std::string(kConnectionLost));
  const bool lsb = xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const std::uint32_t r = visual->red_mask, g = visual->green_mask, b = visual->blue_mask;

  // With the low byte first, a red mask of 0xFF0000 puts the bytes in the order B, G, R:
  // 0x00112233 is stored as 33 22 11 00. The same masks in big-endian order go through the
  // conversion below.
  if (bits == 32 && lsb && g == 0x00FF00 &&
      ((r == 0xFF0000 && b == 0x0000FF) || (r == 0x0000FF && b == 0xFF0000))) {
    Image image;
    image.width = width;
    image.height = height;
    image.stride = stride;
    image.order = r == 0xFF0000 ? ChannelOrder::bgra : ChannelOrder::rgba;
    image.pixels = data;
    // `data` points into this storage, so the image has to carry it along.
    image.storage = std::move(storage);
    return image;
  }
  // A zero mask has to be refused here: __builtin_ctz(0) is undefined, and the maximum would be a
  // zero divisor.
  if ((bits != 16 && bits != 24 && bits != 32) || r == 0 || g == 0 || b == 0) {
    return common::fail(unsupported);
  }
  const std::size_t bytes = bits / 8;
  struct Channel {
    std::uint32_t mask;
    int shift;
    std::uint32_t max;
  };
  // Splits a mask into its position and largest value: 0x07E0, the green of a 5-6-5 pixel, gives
  // shift 5 and maximum 63.
  const auto channel = [](std::uint32_t mask) {
    const int shift = __builtin_ctz(mask);
    return Channel{mask, shift, mask >> shift};
  };
  const Channel channels[3] = {channel(r), channel(g), channel(b)};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* row = data + stride * y;
    std::uint8_t* target = out.data() + static_cast<std::size_t>(width) * 4 * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t value = 0;
      for (std::size_t k = 0; k < bytes; ++k) {
        const std::uint32_t byte = row[x * bytes + k];
        // Builds the pixel value in the server's byte order: the bytes 34 12 become 0x1234 with
        // the low byte first and 0x3412 otherwise.
        value |= lsb ? byte << (8 * k) : byte << (8 * (bytes - 1 - k));
      }
      for (int i = 0; i < 3; ++i) {
        const auto& ch = channels[i];
        // Stretches the channel to 0..255, rounding down: in 5 bits, 31 becomes 255 and 16 becomes
        // 131.
        target[x * 4 + i] =
            static_cast<std::uint8_t>(((value & ch.mask) >> ch.shift) * 255 / ch.max);
      }
      target[x * 4 + 3] = 0xFF;
    }
  }
  return Image::owning(width, height, std::move(out));
}

// The caller must have checked that four bytes exist at `at`; indexing a string_view checks
// nothing. The cast to an unsigned byte stops values from 0x80 up from being sign-extended.
std::uint32_t read32(std::string_view data, std::size_t at, bool msb) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const auto byte = static_cast<std::uint8_t>(data[at + k]);
    v |= msb ? static_cast<std::uint32_t>(byte) << (8 * (3 - k))
             : static_cast<std::uint32_t>(byte) << (8 * k);
  }
  return v;
}

std::uint16_t read16(std::string_view data, std::size_t at, bool msb) {
  const auto a = static_cast<std::uint8_t>(data[at]), b = static_cast<std::uint8_t>(data[at + 1]);
  return static_cast<std::uint16_t>(msb ? (a << 8) | b : (b << 8) | a);
}

// Rounds up to a multiple of four: 5 becomes 8, while 0 and 8 stay.
constexpr std::size_t padded(std::size_t n) {
  return (n + 3) & ~static_cast<std::size_t>(3);
}

}  // namespace

// Walks the settings in order, since each entry's length is known only from its own contents.
// Gives no value for truncated data, a missing name, or a name whose setting isn't an integer.
std::optional<std::int32_t> xsettings_integer(std::string_view data, std::string_view name) {
  if (data.size() < 12) return std::nullopt;
  // The data carries its own byte order, that of the program that wrote it, which needn't match
  // this machine's.
  const bool msb = data[0] != 0;
  const std::uint32_t count = read32(data, 8, msb);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > data.size()) return std::nullopt;
    const auto type = static_cast<std::uint8_t>(data[at]);
    const std::size_t length = read16(data, at + 2, msb);
    at += 4;
    // Covers the padded name and the serial together. "Gdk/WindowScalingFactor" has 23 characters,
    // so 24 + 4 bytes must follow the 4-byte entry header.
    if (at + padded(length) + 4 > data.size()) return std::nullopt;
    const std::string_view setting = data.substr(at, length);
    at += padded(length) + 4;  // the name and the serial of its last change
    switch (type) {
      case 0: {  // integer
        if (at + 4 > data.size()) return std::nullopt;
        const auto value = static_cast<std::int32_t>(read32(data, at, msb));
        if (setting == name) return value;
        at += 4;
        break;
      }
      case 1: {  // string
        if (at + 4 > data.size()) return std::nullopt;
        const std::size_t size = read32(data, at, msb);
        // Bounds the size before it is added to `at`, so the sum can't wrap around. An overrun
        // that remains is caught at the start of the next entry.
        if (size > data.size()) return std::nullopt;
        at += 4 + padded(size);
        break;
      }
      case 2:  // colour
        at += 8;
        break;
      // The length of an unknown type is unknown too, so the next entry can't be located.
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// An area to read, in the coordinates of `drawable` itself. It must not be empty and must lie on
// the screen, because GetImage refuses parts outside it; grab() and grab_window() clip for that
// reason.
struct Connection::Drawable {
  xcb_window_t drawable = 0;
  xcb_screen_t* screen = nullptr;
  std::uint8_t depth = 0;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  // Chooses the message for a failed GetImage: the default suits the root window, while
  // grab_window() sets window_error so that a closed window is reported as such.
  std::string (*error_text)(xcb_connection_t*, const xcb_generic_error_t*) = server_error;
};

common::Result<Connection> Connection::open() {
  // With null arguments xcb takes the display from DISPLAY. It returns an object even on failure,
  // which must still be passed to xcb_disconnect.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') return common::fail(std::string(kWaylandWithoutX));
    return common::fail(std::string(kNoDisplay));
  }
  return Connection(c);
}

// Leaves null in `other`, so its destructor doesn't close the connection a second time.
Connection::Connection(Connection&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}

Connection::~Connection() {
  if (c_ != nullptr) xcb_disconnect(c_);
}

// Lists RandR monitors where the server has version 1.5 or later, otherwise one monitor per X
// screen. Detail::geometry skips the requests for names and rotations.
common::Result<std::vector<Monitor>> Connection::monitors(Detail detail) {
  bool randr = false;
  const auto* extension = xcb_get_extension_data(c_, &xcb_randr_id);
  if (extension != nullptr && extension->present) {
    // GetMonitors exists from RandR 1.5. The version has to be negotiated before other RandR
    // requests, since the server adapts to what the client announces.
    auto version = wait<xcb_randr_query_version_reply_t>(c_, xcb_randr_query_version(c_, 1, 5),
                                                         xcb_randr_query_version_reply);
    randr =
        version.reply && (version.reply->major_version > 1 ||
                          (version.reply->major_version == 1 && version.reply->minor_version >= 5));
  }
  // Without this check a lost connection would look like a server without RandR, and the screens
  // remembered from connecting would be returned as a valid list.
  if (xcb_connection_has_error(c_) != 0) return common::fail(std::string(kConnectionLost));

  std::vector<Monitor> out;
  const auto all = screens(c_);
  for (std::size_t index = 0; index < all.size(); ++index) {
    xcb_screen_t* screen = all[index];
    if (!randr) {
      out.push_back({.id = screen->root,
                     .name = "",
                     .x = 0,
                     .y = 0,
                     .width = screen->width_in_pixels,
                     .height = screen->height_in_pixels,
                     .primary = index == 0,
                     .rotation = 0.0f,
                     .root = screen->root});
      continue;
    }
    // The final 1 requests active monitors only.
    auto listed = wait<xcb_randr_get_monitors_reply_t>(
        c_, xcb_randr_get_monitors(c_, screen->root, 1), xcb_randr_get_monitors_reply);
    if (!listed.reply) return common::fail(server_error(c_, listed.error.get()));
    if (detail == Detail::geometry) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.reply.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        out.push_back(monitor_of(*it.data, screen->root));
      }
      continue;
    }
    auto resources = wait<xcb_randr_get_screen_resources_current_reply_t>(
        c_, xcb_randr_get_screen_resources_current(c_, screen->root),
        xcb_randr_get_screen_resources_current_reply);
    const xcb_timestamp_t config = resources.reply ? resources.reply->config_timestamp : 0;

    // A monitor with its requests still in flight. Sending them for all monitors before reading
    // any reply costs about one round trip instead of one per monitor.
    struct Pending {
      Monitor monitor;
      xcb_get_atom_name_cookie_t name;
      std::optional<xcb_randr_get_output_info_cookie_t> output;
    };
    std::vector<Pending> pending;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(listed.reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* info = it.data;
      Pending p;
      p.monitor = monitor_of(*info, screen->root);
      p.name = xcb_get_atom_name(c_, info->name);
      if (xcb_randr_monitor_info_outputs_length(info) > 0) {
        // The first output alone decides the rotation, even when the monitor has several.
        p.output = xcb_randr_get_output_info(c_, xcb_randr_monitor_info_outputs(info)[0], config);
      }
      pending.push_back(std::move(p));
    }
    for (auto& p : pending) {
      auto name = wait<xcb_get_atom_name_reply_t>(c_, p.name, xcb_get_atom_name_reply);
      if (name.reply) {
        p.monitor.name.assign(
            xcb_get_atom_name_name(name.reply.get()),
            static_cast<std::size_t>(xcb_get_atom_name_name_length(name.reply.get())));
      }
      if (!p.output) continue;
      auto output =
          wait<xcb_randr_get_output_info_reply_t>(c_, *p.output, xcb_randr_get_output_info_reply);
      if (!output.reply) {
        // An empty rotation means it couldn't be determined, as distinct from 0 for an upright
        // monitor.
        p.monitor.rotation.reset();
        continue;
      }
      if (output.reply->crtc == XCB_NONE) continue;
      // The CRTC is known only from the output's reply, so this request can't be sent with the
      // earlier batch.
      auto crtc = wait<xcb_randr_get_crtc_info_reply_t>(
          c_, xcb_randr_get_crtc_info(c_, output.reply->crtc, config),
          xcb_randr_get_crtc_info_reply);
      p.monitor.rotation = crtc.reply ? degrees(crtc.reply->rotation) : std::nullopt;
    }
    for (auto& p : pending) out.push_back(std::move(p.monitor));
  }
  // Failed name and rotation replies are tolerated above, so a connection lost in that phase is
  // noticed only here.
  if (xcb_connection_has_error(c_) != 0) return common::fail(std::string(kConnectionLost));
  return out;
}

// Tries GDK_SCALE, then the integer published by the XSETTINGS manager of screen 0, and falls back
// to 1 whenever a step yields nothing.
double Connection::scale_factor() {
  if (const char* scale = std::getenv("GDK_SCALE"); scale != nullptr) {
    char* end = nullptr;
    const long value = std::strtol(scale, &end, 10);
    // Accepts a whole number from 1 to 16 and nothing after it: "2" is used, while "1.5", "2x",
    // "0" and "17" are passed over in favour of XSETTINGS.
    if (end != scale && *end == '\0' && value > 0 && value <= 16) return static_cast<double>(value);
  }
  const auto all = screens(c_);
  if (all.empty()) return 1.0;
  const xcb_atom_t selection = atom(c_, "_XSETTINGS_S0");
  if (selection == XCB_ATOM_NONE) return 1.0;
  auto owner = wait<xcb_get_selection_owner_reply_t>(c_, xcb_get_selection_owner(c_, selection),
                                                     xcb_get_selection_owner_reply);
  if (!owner.reply || owner.reply->owner == XCB_NONE) return 1.0;
  // If the owner exits in the meantime the property reads as empty, which xsettings_integer()
  // rejects, leaving a factor of 1.
  const std::string settings =
      property(c_, owner.reply->owner, atom(c_, "_XSETTINGS_SETTINGS"), XCB_GET_PROPERTY_TYPE_ANY);
  const auto value = xsettings_integer(settings, "Gdk/WindowScalingFactor");
  return value && *value > 0 ? static_cast<double>(*value) : 1.0;
}

// Joins the root's children with the window manager's client list, because a manager that wraps
// windows in frames leaves only the frames directly under the root. An id may occur twice, and
// windows that aren't shown are included.
common::Result<std::vector<std::uint32_t>> Connection::windows() {
  std::vector<std::uint32_t> out;
  const xcb_atom_t clients = atom(c_, "_NET_CLIENT_LIST");
  for (auto* screen : screens(c_)) {
    auto tree =
        wait<xcb_query_tree_reply_t>(c_, xcb_query_tree(c_, screen->root), xcb_query_tree_reply);
    if (!tree.reply) return common::fail(server_error(c_, tree.error.get()));
    const xcb_window_t* children = xcb_query_tree_children(tree.reply.get());
    out.insert(out.end(), children, children + xcb_query_tree_children_length(tree.reply.get()));
    const std::string listed = property(c_, screen->root, clients, XCB_ATOM_WINDOW);
    // Ids are packed four bytes each in this machine's byte order; memcpy avoids relying on the
    // string's alignment.
    for (std::size_t at = 0; at + 4 <= listed.size(); at += 4) {
      std::uint32_t id = 0;
      std::memcpy(&id, listed.data() + at, 4);
      out.push_back(id);
    }
  }
  return out;
}

// Copies the part of the monitor that lies on its screen. For x 1920 and width 1920 on a screen
// 3000 wide, the columns 1920 to 2999 remain, 1080 in all.
common::Result<Image> Connection::grab(const Monitor& monitor) {
  xcb_screen_t* screen = screen_of_root(c_, monitor.root);
  if (screen == nullptr) return common::fail(std::string(kScreenGone));
  const std::int64_t x0 = std::max<std::int64_t>(0, monitor.x);
  const std::int64_t y0 = std::max<std::int64_t>(0, monitor.y);
  // The screen's size is the one received on connecting; it doesn't follow a later resize on an
  // open connection.
  const std::int64_t x1 =
      std::min<std::int64_t>(screen->width_in_pixels, std::int64_t{monitor.x} + monitor.width);
  const std::int64_t y1 =
      std::min<std::int64_t>(screen->height_in_pixels, std::int64_t{monitor.y} + monitor.height);
  // Also guarantees that the differences below are positive before they are narrowed to 16 bits.
  if (x1 <= x0 || y1 <= y0) return common::fail(std::string(kScreenGone));
  Drawable area;
  area.drawable = screen->root;
  area.screen = screen;
  area.depth = screen->root_depth;
  area.x = static_cast<std::int16_t>(x0);
  area.y = static_cast<std::int16_t>(y0);
  area.width = static_cast<std::uint16_t>(x1 - x0);
  area.height = static_cast<std::uint16_t>(y1 - y0);
  return grab_area(area);
}

common::Result<Image> Connection::grab_window(std::uint32_t window) {
  auto geometry =
      wait<xcb_get_geometry_reply_t>(c_, xcb_get_geometry(c_, window), xcb_get_geometry_reply);
  if (!geometry.reply) return common::fail(window_error(c_, geometry.error.get()));
  auto attributes = wait<xcb_get_window_attributes_reply_t>(
      c_, xcb_get_window_attributes(c_, window), xcb_get_window_attributes_reply);
  if (!attributes.reply) return common::fail(window_error(c_, attributes.error.get()));
  // Viewable means that the window and all its ancestors are mapped; GetImage would refuse it
  // otherwise.
  if (attributes.reply->map_state != XCB_MAP_STATE_VIEWABLE)
    return common::fail(std::string(kNotShown));
  xcb_screen_t* screen = screen_of_root(c_, geometry.reply->root);
  if (screen == nullptr) return common::fail(std::string(kWindowClosed));
  // The position in the geometry reply is relative to the parent, possibly a frame, so the
  // window's origin is translated to the root.
  auto origin = wait<xcb_translate_coordinates_reply_t>(
      c_, xcb_translate_coordinates(c_, window, screen->root, 0, 0),
      xcb_translate_coordinates_reply);
  if (!origin.reply) return common::fail(window_error(c_, origin.error.get()));
  // The part of the window that lies on the screen, in the window's coordinates.
  const std::int64_t left = origin.reply->dst_x, top = origin.reply->dst_y;
  // With left -100, width 800 and a screen 1920 wide, x0 is 100 and x1 is min(800, 2020) = 800:
  // the first 100 columns are off the screen and 700 are read.
  const std::int64_t x0 = std::max<std::int64_t>(0, -left);
  const std::int64_t y0 = std::max<std::int64_t>(0, -top);
  const std::int64_t x1 =
      std::min<std::int64_t>(geometry.reply->width, screen->width_in_pixels - left);
  const std::int64_t y1 =
      std::min<std::int64_t>(geometry.reply->height, screen->height_in_pixels - top);
  if (x1 <= x0 || y1 <= y0) return common::fail(std::string(kNotShown));
  Drawable area;
  area.drawable = window;
  area.screen = screen;
  area.depth = geometry.reply->depth;
  area.x = static_cast<std::int16_t>(x0);
  area.y = static_cast<std::int16_t>(y0);
  area.width = static_cast<std::uint16_t>(x1 - x0);
  area.height = static_cast<std::uint16_t>(y1 - y0);
  area.error_text = window_error;
  return grab_area(area);
}

// GetImage, not MIT-SHM: with a connection of its own for every capture, a shared segment
// would be attached afresh each time, and the server's mapping of it (page faults on a
// frame's worth of memory) costs more than sending the pixels over the socket (2.5 ms against
// 1.6 ms for 1920x1080 on Xvfb).
common::Result<Image> Connection::grab_area(const Drawable& area) {
  auto image =
      wait<xcb_get_image_reply_t>(c_,
                                  xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, area.drawable,
                                                area.x, area.y, area.width, area.height, ~0u),
                                  xcb_get_image_reply);
  if (!image.reply) return common::fail(area.error_text(c_, image.error.get()));
  const auto* data = xcb_get_image_data(image.reply.get());
  const auto size = static_cast<std::size_t>(xcb_get_image_data_length(image.reply.get()));
  // Taken from the reply, since a window's depth and visual can differ from the root's. They must
  // be read before release() below empties the pointer.
  const std::uint8_t depth = image.reply->depth;
  const xcb_visualid_t visual = image.reply->visual;
  // Ownership of the whole reply moves here without copying, so `data` stays valid for as long as
  // an Image shares the storage.
  std::shared_ptr<const void> storage(image.reply.release(),
                                      [](const void* p) { std::free(const_cast<void*>(p)); });
  return to_image(c_, area.screen, depth, visual, area.width, area.height, data, size,
                  std::move(storage));
}

}  // namespace capture::x11
