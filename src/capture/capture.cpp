/*
 * Lists displays and captures single frames through an X connection opened anew for each call.
 * Source ids tie the two together: the listings write "screen:<n>", and capture_frame() parses
 * that text and looks the number up in a fresh listing, so an id may have gone stale in between.
 * sources() reports failures as errors, while display_environment() turns them into null.
 */
#include "capture/capture.hpp"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "capture/jpeg.hpp"
#include "capture/x11.hpp"

namespace capture {

namespace json = boost::json;

namespace {

std::string source_id(std::uint32_t id) {
  return "screen:" + std::to_string(id);
}

// JSON has no infinity or NaN, so those become null.
json::value number(double value) {
  return std::isfinite(value) ? json::value(value) : json::value(nullptr);
}

// A logical coordinate: physical pixels divided by the scale, to the nearest point.
template <class T>
T logical(double pixels, double scale) {
  // Halves round away from zero: at scale 2, 2561 pixels give 1280.5 and so 1281, and -1921 gives
  // -961.
  const double value = std::round(pixels / scale);
  // Clamped while still a double, since converting an out-of-range double to an integer is
  // undefined; a negative value for an unsigned T becomes 0.
  return static_cast<T>(
      std::clamp<double>(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

}  // namespace

common::Result<Source> parse_source(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return common::fail(std::string(kInvalidSource));
  const std::string_view kind = text.substr(0, colon);
  std::string_view digits = text.substr(colon + 1);
  // Only one sign is dropped: "screen:+7" is screen 7, but "screen:++7" fails the digit check, as
  // does a second colon in "screen:1:2".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return common::fail(std::string(kInvalidSource));
  }
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Digits alone may still overflow: 4294967295 is the largest id accepted, and 4294967296 ends
  // here with an out-of-range error.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return common::fail(std::string(kInvalidSource));
  }
  if (kind == "screen") return Source{SourceKind::screen, id};
  if (kind == "window") return Source{SourceKind::window, id};
  return common::fail(std::string(kInvalidSource));
}

common::Result<json::value> sources() {
  auto connection = x11::Connection::open();
  if (!connection) return common::fail(connection.error());
  auto monitors = connection->monitors();
  if (!monitors) return common::fail(monitors.error());
  json::array out;
  for (const auto& monitor : *monitors) {
    out.push_back(
        json::object{{"id", source_id(monitor.id)}, {"kind", "screen"}, {"name", monitor.name}});
  }
  return json::value(std::move(out));
}

json::value display_environment() {
  auto connection = x11::Connection::open();
  if (!connection) return nullptr;
  auto monitors = connection->monitors();
  if (!monitors) return nullptr;
  double scale = connection->scale_factor();
  // The scale is a divisor below, so zero, negative or non-finite values fall back to 1, which
  // leaves logical units equal to pixels.
  if (!std::isfinite(scale) || scale <= 0) scale = 1.0;
  json::array out;
  for (const auto& monitor : *monitors) {
    // One display with an unreadable rotation is skipped without losing the others; if none
    // remains, the answer is an empty array, not null.
    if (!monitor.rotation) continue;
    json::object bounds{
        {"x", logical<std::int32_t>(monitor.x, scale)},
        {"y", logical<std::int32_t>(monitor.y, scale)},
        {"width", logical<std::uint32_t>(monitor.width, scale)},
        {"height", logical<std::uint32_t>(monitor.height, scale)},
    };
    out.push_back(json::object{
        {"bounds", std::move(bounds)},
        {"id", source_id(monitor.id)},
        {"kind", "screen"},
        {"name", monitor.name},
        {"primary", monitor.primary},
        {"rotation", number(static_cast<float>(*monitor.rotation))},
        {"scaleFactor", number(static_cast<float>(scale))},
        {"unit", "logical"},
    });
  }
  return out;
}

common::Result<std::string> capture_frame(std::string_view text, std::uint32_t width) {
  auto source = parse_source(text);
  if (!source) return common::fail(source.error());
  auto connection = x11::Connection::open();
  if (!connection) return common::fail(connection.error());
  // A Result needs some value to start with; this error is replaced in both branches before it is
  // read.
  common::Result<Image> image = common::fail(std::string(kInvalidSource));
  if (source->kind == SourceKind::screen) {
    auto monitors = connection->monitors(x11::Connection::Detail::geometry);
    if (!monitors) return common::fail(monitors.error());
    const auto found = std::find_if(monitors->begin(), monitors->end(),
                                    [&](const x11::Monitor& m) { return m.id == source->id; });
    // The display was listed when its id was handed out but may have been unplugged since, hence
    // an error of its own instead of kInvalidSource.
    if (found == monitors->end()) return common::fail(std::string(kScreenGone));
    image = connection->grab(*found);
  } else {
    auto windows = connection->windows();
    if (!windows) return common::fail(windows.error());
    // Only ids in the current window list are grabbed, so an arbitrary X id in the request does
    // not reach grab_window().
    if (std::find(windows->begin(), windows->end(), source->id) == windows->end()) {
      return common::fail(std::string(kWindowClosed));
    }
    image = connection->grab_window(source->id);
  }
  if (!image) return common::fail(image.error());
  return encode(*image, width);
}

}  // namespace capture
