// Reading JPEG files back in the capture tests: the marker segments before the scan, and the
// decoded pixels (libjpeg-turbo's decoder). Header-only.
#pragma once

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture_test {

struct Segment {
  std::uint8_t marker = 0;
  std::string body;  // the bytes after the length field
};

// The segments from SOI up to and including SOS (SOI has an empty body).
inline std::vector<Segment> segments(std::string_view jpeg) {
  std::vector<Segment> out;
  if (jpeg.size() < 2 || static_cast<std::uint8_t>(jpeg[0]) != 0xFF ||
      static_cast<std::uint8_t>(jpeg[1]) != 0xD8) {
    return out;
  }
  out.push_back({0xD8, ""});
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && static_cast<std::uint8_t>(jpeg[pos]) == 0xFF) {
    const auto marker = static_cast<std::uint8_t>(jpeg[pos + 1]);
    const std::size_t length =
        (static_cast<std::uint8_t>(jpeg[pos + 2]) << 8) | static_cast<std::uint8_t>(jpeg[pos + 3]);
    if (length < 2 || pos + 2 + length > jpeg.size()) break;
    out.push_back({marker, std::string(jpeg.substr(pos + 4, length - 2))});
    if (marker == 0xDA) break;
    pos += 2 + length;
  }
  return out;
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

namespace detail {
struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
};
inline void fail(j_common_ptr info) {
  std::longjmp(reinterpret_cast<Failure*>(info->err)->back, 1);
}

inline bool decode_into(std::string_view jpeg, Decoded& out, std::vector<JSAMPROW>& rows) {
  jpeg_decompress_struct info;
  Failure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = fail;
  if (setjmp(failure.back) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(jpeg.data()),
               static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  out.components = info.num_components;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
  rows.resize(out.height);
  for (std::uint32_t y = 0; y < out.height; ++y)
    rows[y] = out.rgb.data() + static_cast<std::size_t>(y) * out.width * 3;
  while (info.output_scanline < info.output_height) {
    jpeg_read_scanlines(&info, rows.data() + info.output_scanline,
                        info.output_height - info.output_scanline);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}
}  // namespace detail

// The decoded image; nothing when the data is no JPEG libjpeg can read.
inline std::optional<Decoded> decode(std::string_view jpeg) {
  Decoded out;
  std::vector<JSAMPROW> rows;
  if (!detail::decode_into(jpeg, out, rows)) return std::nullopt;
  return out;
}

}  // namespace capture_test
