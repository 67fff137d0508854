// Captured images and the rules for the size a frame is sent at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace capture {

// Four bytes per pixel, 8 bits per channel. The fourth byte is alpha or unused; nothing
// reads it.
enum class ChannelOrder {
  rgba,  // bytes R, G, B, A
  bgra,  // bytes B, G, R, A (the usual 32-bit X11 pixel in little-endian order)
};

// A view of pixels that keeps its storage alive (a vector, a server's reply). Copies share the
// pixels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Bytes from the start of one row to the start of the next, at least width * 4.
  std::size_t stride = 0;
  ChannelOrder order = ChannelOrder::rgba;
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> storage;

  // An image owning `bytes`: width * height pixels in `order`, rows without padding.
  static Image owning(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                      ChannelOrder order = ChannelOrder::rgba);

  const std::uint8_t* row(std::uint32_t y) const {
    return pixels + static_cast<std::size_t>(y) * stride;
  }
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// Frames are at most this wide (the requested width is clamped to the range) and this tall.
inline constexpr std::uint32_t kMinWidth = 320;
inline constexpr std::uint32_t kMaxWidth = 2048;
inline constexpr std::uint32_t kMaxHeight = 2048;

// The requested width clamped to kMinWidth..kMaxWidth.
std::uint32_t target_width(std::uint32_t requested);

// The size an image of `size` is sent at for `requested_width`: unchanged when it fits within
// target_width() by kMaxHeight (an image is never enlarged), else the largest size of the same
// aspect ratio that fits, each side rounded to the nearest pixel and at least 1. A size with a
// zero side stays as it is.
Size fitted_size(Size size, std::uint32_t requested_width);

// `image` resampled to `size` (each side at least 1) with a triangle filter whose support
// widens with the reduction, so that every source pixel contributes when shrinking. The
// result owns its pixels, packed, in the channel order of `image`.
Image resize(const Image& image, Size size);

}  // namespace capture
