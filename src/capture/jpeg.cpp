#include "capture/jpeg.hpp"

// jpeglib.h needs the definitions of <cstdio> first.
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>
#include <vector>

namespace capture {

namespace {

constexpr int kQuality = 80;

// The encoder reports errors through error_exit, which must not return: it keeps the text
// and jumps back to the encoding call.
struct Failure {
  jpeg_error_mgr manager;
  std::jmp_buf back;
  char text[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
  auto* failure = reinterpret_cast<Failure*>(info->err);
  (*info->err->format_message)(info, failure->text);
  std::longjmp(failure->back, 1);
}

void on_message(j_common_ptr, int) {}

// Writes the compressed bytes into a growing string.
struct Output {
  jpeg_destination_mgr manager;
  std::string* bytes;
  std::size_t used = 0;
};

// Room for a frame of half a byte per pixel, which most frames need less than: one allocation.
constexpr std::size_t kSmallest = 64 * 1024;

void start_output(j_compress_ptr info) {
  auto* out = reinterpret_cast<Output*>(info->dest);
  const std::size_t guess = static_cast<std::size_t>(info->image_width) * info->image_height / 2;
  out->bytes->resize(std::max(kSmallest, guess));
  out->used = 0;
  out->manager.next_output_byte = reinterpret_cast<JOCTET*>(out->bytes->data());
  out->manager.free_in_buffer = out->bytes->size();
}

boolean grow_output(j_compress_ptr info) {
  auto* out = reinterpret_cast<Output*>(info->dest);
  // libjpeg calls this with the whole buffer full.
  const std::size_t used = out->bytes->size();
  bool grown = true;
  try {
    out->bytes->resize(used * 2);
  } catch (const std::bad_alloc&) {
    grown = false;
  }
  if (!grown) {
    info->err->msg_code = JERR_OUT_OF_MEMORY;
    info->err->msg_parm.i[0] = 0;
    (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  }
  out->used = used;
  out->manager.next_output_byte = reinterpret_cast<JOCTET*>(out->bytes->data() + out->used);
  out->manager.free_in_buffer = out->bytes->size() - out->used;
  return TRUE;
}

void finish_output(j_compress_ptr info) {
  auto* out = reinterpret_cast<Output*>(info->dest);
  out->bytes->resize(out->bytes->size() - out->manager.free_in_buffer);
}

// libjpeg writes the quantisation tables before the frame header; our frames carry the frame
// header first (the layout of encode_jpeg() in jpeg.hpp). Both orders are valid: tables need
// only precede the scan that uses them.
void frame_header_first(std::string& jpeg) {
  std::size_t pos = 2;  // after SOI
  std::size_t first_table = std::string::npos;
  while (pos + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[pos]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[pos + 1]);
    const std::size_t length = (static_cast<unsigned char>(jpeg[pos + 2]) << 8) |
                               static_cast<unsigned char>(jpeg[pos + 3]);
    const std::size_t end = pos + 2 + length;
    if (end > jpeg.size()) return;
    if (marker == 0xDB && first_table == std::string::npos) first_table = pos;
    if (marker == 0xC0) {
      if (first_table != std::string::npos) {
        std::rotate(jpeg.begin() + static_cast<std::ptrdiff_t>(first_table),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(pos),
                    jpeg.begin() + static_cast<std::ptrdiff_t>(end));
      }
      return;
    }
    if (marker == 0xDA) return;
    pos = end;
  }
}

// The libjpeg part: only trivially destructible objects live in this frame, so the jump
// back from on_error skips no destructor.
bool compress(const Image& image, const std::uint8_t** rows, std::string& bytes,
              char (&error)[JMSG_LENGTH_MAX]) {
  jpeg_compress_struct info;
  Failure failure;
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = on_error;
  failure.manager.emit_message = on_message;
  failure.text[0] = '\0';
  Output output;
  output.bytes = &bytes;
  if (setjmp(failure.back) != 0) {
    jpeg_destroy_compress(&info);
    std::copy(std::begin(failure.text), std::end(failure.text), std::begin(error));
    return false;
  }
  jpeg_create_compress(&info);
  output.manager.init_destination = start_output;
  output.manager.empty_output_buffer = grow_output;
  output.manager.term_destination = finish_output;
  info.dest = &output.manager;

  info.image_width = image.width;
  info.image_height = image.height;
  info.input_components = 4;
  info.in_color_space = image.order == ChannelOrder::bgra ? JCS_EXT_BGRA : JCS_EXT_RGBA;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kQuality, TRUE);
  for (int i = 0; i < info.num_components; ++i) {
    info.comp_info[i].h_samp_factor = 1;
    info.comp_info[i].v_samp_factor = 1;
  }
  info.write_JFIF_header = TRUE;
  info.JFIF_major_version = 1;
  info.JFIF_minor_version = 2;
  info.density_unit = 0;
  info.X_density = 1;
  info.Y_density = 1;
  info.write_Adobe_marker = FALSE;
  info.optimize_coding = FALSE;

  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPARRAY next = const_cast<JSAMPLE**>(rows + info.next_scanline);
    jpeg_write_scanlines(&info, next, info.image_height - info.next_scanline);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

common::Result<std::string> encode_jpeg(const Image& image) {
  std::vector<const std::uint8_t*> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.row(y);
  std::string bytes;
  char error[JMSG_LENGTH_MAX];
  if (!compress(image, rows.data(), bytes, error)) return common::fail(error);
  frame_header_first(bytes);
  return bytes;
}

common::Result<std::string> encode(const Image& image, std::uint32_t requested_width) {
  const Size size = fitted_size({image.width, image.height}, requested_width);
  if (size == Size{image.width, image.height}) return encode_jpeg(image);
  return encode_jpeg(resize(image, size));
}

}  // namespace capture
