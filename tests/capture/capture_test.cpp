// Capture without a display: the source parser, the frame-size rules, the resampler, the JPEG
// layout decoded back with libjpeg, the XSETTINGS reader, and the texts without an X server.
#include "capture/capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "capture/image.hpp"
#include "capture/jpeg.hpp"
#include "capture/x11.hpp"
#include "common/json.hpp"
#include "jpeg_reader.hpp"

namespace {

using capture::ChannelOrder;
using capture::Image;
using capture::Size;
using capture::Source;
using capture::SourceKind;
using capture_test::Decoded;

// An image whose pixels are f(x, y) = {r, g, b, a}.
template <class F>
Image picture(std::uint32_t width, std::uint32_t height, F f,
              ChannelOrder order = ChannelOrder::rgba) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 4> p = f(x, y);
      std::uint8_t* out = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
      if (order == ChannelOrder::rgba) {
        out[0] = p[0], out[1] = p[1], out[2] = p[2];
      } else {
        out[0] = p[2], out[1] = p[1], out[2] = p[0];
      }
      out[3] = p[3];
    }
  }
  return Image::owning(width, height, std::move(bytes), order);
}

std::array<std::uint8_t, 4> gradient(std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
          static_cast<std::uint8_t>((x + y) * 2), 255};
}

// The largest difference of any channel between `decoded` and f(x, y).
template <class F>
int largest_error(const Decoded& decoded, F f) {
  int worst = 0;
  for (std::uint32_t y = 0; y < decoded.height; ++y) {
    for (std::uint32_t x = 0; x < decoded.width; ++x) {
      const auto want = f(x, y);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(decoded.at(x, y)[c] - want[c]));
    }
  }
  return worst;
}

TEST(Source, ParserTable) {
  struct Case {
    std::string text;
    std::optional<Source> source;
  };
  const Case cases[] = {
      {"screen:1", Source{SourceKind::screen, 1}},
      {"window:42", Source{SourceKind::window, 42}},
      {"screen:+5", Source{SourceKind::screen, 5}},
      {"screen:007", Source{SourceKind::screen, 7}},
      {"window:4294967295", Source{SourceKind::window, 4294967295u}},
      {"window:4294967296", std::nullopt},
      {"screen:-1", std::nullopt},
      {"screen:", std::nullopt},
      {"screen:+", std::nullopt},
      {"screen:++1", std::nullopt},
      {"screen:abc", std::nullopt},
      {"screen:1a", std::nullopt},
      {"screen: 1", std::nullopt},
      {"screen:1:2", std::nullopt},
      {"Screen:1", std::nullopt},
      {"SCREEN:1", std::nullopt},
      {"display:1", std::nullopt},
      {"screen1", std::nullopt},
      {":1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = capture::parse_source(c.text);
    if (c.source) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.source);
    } else {
      EXPECT_EQ(parsed, common::Result<Source>(common::fail("屏幕源无效")));
    }
  }
  // The source is checked before any display is looked for.
  EXPECT_EQ(capture::capture_frame("Screen:1", 640),
            common::Result<std::string>(common::fail("屏幕源无效")));
}

TEST(FrameSize, TargetWidthAndScalingTable) {
  const std::pair<std::uint32_t, std::uint32_t> widths[] = {
      {0, 320}, {100, 320}, {320, 320}, {1280, 1280}, {2048, 2048}, {2049, 2048}, {5000, 2048}};
  for (const auto& [requested, target] : widths)
    EXPECT_EQ(capture::target_width(requested), target) << requested;

  struct Case {
    Size image;
    std::uint32_t width;
    Size sent;
  };
  const Case cases[] = {
      {{2880, 1800}, 1280, {1280, 800}},
      {{1000, 3000}, 1280, {683, 2048}},  // 682.67 rounded
      {{300, 200}, 0, {300, 200}},        // never enlarged
      {{300, 200}, 1280, {300, 200}},
      {{300, 200}, 5000, {300, 200}},
      {{1920, 1080}, 1280, {1280, 720}},
      {{1920, 1080}, 5000, {1920, 1080}},  // fits 2048 by 2048
      {{1920, 1080}, 100, {320, 180}},
      {{4000, 100}, 0, {320, 8}},
      {{1, 10000}, 1280, {1, 2048}},  // the narrow side stays at least 1
      {{10000, 1}, 320, {320, 1}},
      {{1280, 2049}, 2048, {1279, 2048}},
      {{0, 5}, 640, {0, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " @" +
                 std::to_string(c.width));
    EXPECT_EQ(capture::fitted_size(c.image, c.width), c.sent);
  }
}

TEST(Resize, EveryPixelContributesAndColoursStay) {
  // One-pixel stripes of black and white: a filter that picks pixels would alias them to one
  // of the two; a triangle filter as wide as the reduction gives grey everywhere.
  const Image stripes =
      picture(200, 120, [](std::uint32_t x, std::uint32_t) -> std::array<std::uint8_t, 4> {
        const std::uint8_t v = x % 2 == 0 ? 0 : 255;
        return {v, v, v, 255};
      });
  for (const Size size : {Size{100, 60}, Size{67, 40}, Size{33, 20}}) {
    const Image half = capture::resize(stripes, size);
    ASSERT_EQ(half.width, size.width);
    ASSERT_EQ(half.height, size.height);
    for (std::uint32_t y = 0; y < half.height; ++y) {
      for (std::uint32_t x = 1; x + 1 < half.width; ++x) {
        const int v = half.row(y)[x * 4];
        ASSERT_GE(v, 100) << size.width << " " << x << "," << y;
        ASSERT_LE(v, 155) << size.width << " " << x << "," << y;
      }
    }
  }
  // A flat colour stays exactly that colour (the weights add up to one), in either channel
  // order, and the order is kept.
  for (const auto order : {ChannelOrder::rgba, ChannelOrder::bgra}) {
    const Image flat = picture(
        97, 61,
        [](std::uint32_t, std::uint32_t) -> std::array<std::uint8_t, 4> {
          return {250, 7, 128, 255};
        },
        order);
    const Image small = capture::resize(flat, {31, 19});
    EXPECT_EQ(small.order, order);
    for (std::uint32_t y = 0; y < small.height; ++y) {
      for (std::uint32_t x = 0; x < small.width; ++x) {
        ASSERT_EQ(std::vector<std::uint8_t>(small.row(y) + x * 4, small.row(y) + x * 4 + 4),
                  std::vector<std::uint8_t>(flat.row(0), flat.row(0) + 4));
      }
    }
  }
  // A left half black, right half white keeps its edge in the middle.
  const Image edge =
      picture(400, 10, [](std::uint32_t x, std::uint32_t) -> std::array<std::uint8_t, 4> {
        const std::uint8_t v = x < 200 ? 0 : 255;
        return {v, v, v, 255};
      });
  const Image scaled = capture::resize(edge, {100, 3});
  EXPECT_EQ(scaled.row(1)[0], 0);
  EXPECT_EQ(scaled.row(1)[40 * 4], 0);
  EXPECT_EQ(scaled.row(1)[60 * 4], 255);
  EXPECT_EQ(scaled.row(1)[99 * 4], 255);
}

// The quantisation tables of ITU-T T.81 Annex K (K.1, K.2) in natural order, and the zigzag
// order in which DQT lists them.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
constexpr std::array<int, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// A DQT body for table `id`: the table scaled for quality 80, in zigzag order.
std::string dqt(int id, const std::array<int, 64>& table) {
  std::string out(1, static_cast<char>(id));
  for (const int index : kZigzag) {
    out.push_back(static_cast<char>(std::clamp((table[index] * 40 + 50) / 100, 1, 255)));
  }
  return out;
}

TEST(Jpeg, SegmentLayoutAndDecodedPixels) {
  const Image image = picture(64, 48, gradient);
  const auto jpeg = capture::encode_jpeg(image);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ(jpeg->substr(0, 4), "\xFF\xD8\xFF\xE0");
  EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");

  const auto found = capture_test::segments(*jpeg);
  std::vector<int> markers;
  for (const auto& s : found) markers.push_back(s.marker);
  // SOI, APP0, SOF0, DQT, DQT, DHT x4, SOS: no APP1 (Exif) or APP2 (ICC), tables after the
  // frame header.
  EXPECT_EQ(markers,
            (std::vector<int>{0xD8, 0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));
  ASSERT_EQ(found.size(), 10u);
  // "JFIF\0", version 1.02, units 0, density 1 by 1, no thumbnail.
  EXPECT_EQ(found[1].body, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));
  // 8 bits, 48 rows, 64 columns, three components sampled 1x1: Y table 0, Cb and Cr table 1.
  EXPECT_EQ(found[2].body, std::string("\x08\x00\x30\x00\x40\x03"
                                       "\x01\x11\x00"
                                       "\x02\x11\x01"
                                       "\x03\x11\x01",
                                       15));
  EXPECT_EQ(found[3].body, dqt(0, kLuminance));
  EXPECT_EQ(found[4].body, dqt(1, kChrominance));
  // Luminance DC and AC, then chrominance DC and AC; typical tables (12 DC and 162 AC codes).
  const std::pair<int, std::size_t> tables[] = {{0x00, 12}, {0x10, 162}, {0x01, 12}, {0x11, 162}};
  for (int i = 0; i < 4; ++i) {
    const auto& body = found[5 + i].body;
    ASSERT_GE(body.size(), 17u);
    EXPECT_EQ(static_cast<std::uint8_t>(body[0]), tables[i].first);
    EXPECT_EQ(body.size(), 17 + tables[i].second) << i;
  }

  const auto decoded = capture_test::decode(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 48u);
  EXPECT_EQ(decoded->components, 3);
  EXPECT_LE(largest_error(*decoded, gradient), 12);
}

TEST(Jpeg, ChannelOrdersAndTransparentPixels) {
  // A fully transparent image keeps the colours its pixels carry; BGRA input reads the same.
  const auto colour = [](std::uint32_t, std::uint32_t) -> std::array<std::uint8_t, 4> {
    return {200, 30, 60, 0};
  };
  for (const auto order : {ChannelOrder::rgba, ChannelOrder::bgra}) {
    const auto jpeg = capture::encode_jpeg(picture(32, 16, colour, order));
    ASSERT_TRUE(jpeg) << jpeg.error();
    const auto decoded = capture_test::decode(*jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_LE(largest_error(*decoded, colour), 4);
  }
}

TEST(Jpeg, EncodeScalesToTheFrameSizeAndRefusesEmptyImages) {
  const auto jpeg = capture::encode(picture(1440, 900, gradient), 640);
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto decoded = capture_test::decode(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 640u);
  EXPECT_EQ(decoded->height, 400u);

  const auto small = capture::encode(picture(300, 200, gradient), 1280);
  ASSERT_TRUE(small);
  EXPECT_EQ(capture_test::decode(*small)->width, 300u);

  for (const Size empty : {Size{0, 10}, Size{10, 0}}) {
    const auto refused = capture::encode(Image::owning(empty.width, empty.height, {}), 640);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
  }
}

// XSETTINGS data as a settings manager publishes it.
std::string xsettings(bool msb, const std::string& settings, std::uint32_t count) {
  const auto u32 = [msb](std::uint32_t v) {
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k) out[msb ? 3 - k : k] = static_cast<char>((v >> (8 * k)) & 0xFF);
    return out;
  };
  return std::string(1, msb ? '\x01' : '\x00') + std::string(3, '\0') + u32(7) + u32(count) +
         settings;
}

std::string setting(bool msb, int type, const std::string& name, const std::string& value) {
  const auto u16 = [msb](std::uint16_t v) {
    std::string out(2, '\0');
    out[msb ? 1 : 0] = static_cast<char>(v & 0xFF);
    out[msb ? 0 : 1] = static_cast<char>(v >> 8);
    return out;
  };
  std::string out(1, static_cast<char>(type));
  out += '\0' + u16(static_cast<std::uint16_t>(name.size())) + name;
  out.append((4 - name.size() % 4) % 4, '\0');
  out += std::string(4, '\0');  // serial of the last change
  return out + value;
}

TEST(XSettings, IntegerSettingsAmongOthers) {
  for (const bool msb : {false, true}) {
    SCOPED_TRACE(msb ? "MSB first" : "LSB first");
    const auto int32 = [msb](std::int32_t v) {
      std::string out(4, '\0');
      const auto u = static_cast<std::uint32_t>(v);
      for (int k = 0; k < 4; ++k) out[msb ? 3 - k : k] = static_cast<char>((u >> (8 * k)) & 0xFF);
      return out;
    };
    const std::string text = int32(5) + std::string("Adwaita\0", 8);
    const std::string settings = setting(msb, 1, "Net/ThemeName", text) +
                                 setting(msb, 2, "Gtk/Colour", std::string(8, '\x10')) +
                                 setting(msb, 0, "Gdk/WindowScalingFactor", int32(2)) +
                                 setting(msb, 0, "Xft/DPI", int32(98304));
    const std::string data = xsettings(msb, settings, 4);
    EXPECT_EQ(capture::x11::xsettings_integer(data, "Gdk/WindowScalingFactor"), 2);
    EXPECT_EQ(capture::x11::xsettings_integer(data, "Xft/DPI"), 98304);
    EXPECT_EQ(capture::x11::xsettings_integer(data, "Net/ThemeName"), std::nullopt);
    EXPECT_EQ(capture::x11::xsettings_integer(data, "Gdk/Missing"), std::nullopt);
    // Cut anywhere, the data reads as far as it goes and never past its end.
    for (std::size_t cut = 0; cut < data.size(); ++cut) {
      const auto value = capture::x11::xsettings_integer(data.substr(0, cut), "Xft/DPI");
      EXPECT_EQ(value, std::nullopt) << cut;
    }
  }
}

TEST(NoDisplay, FixedTextsAndNoDisplayList) {
  ::setenv("DISPLAY", ":9999", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(capture::sources(),
            common::Result<boost::json::value>(common::fail(std::string(capture::kNoDisplay))));
  EXPECT_TRUE(capture::display_environment().is_null());
  EXPECT_EQ(capture::capture_frame("screen:1", 640),
            common::Result<std::string>(common::fail(std::string(capture::kNoDisplay))));
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(capture::capture_frame("window:1", 640),
            common::Result<std::string>(common::fail(std::string(capture::kWaylandWithoutX))));
  ::unsetenv("DISPLAY");
  EXPECT_EQ(capture::sources(), common::Result<boost::json::value>(
                                    common::fail(std::string(capture::kWaylandWithoutX))));
  ::unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
