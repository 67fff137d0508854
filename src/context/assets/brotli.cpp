/*
 * Wraps the Brotli C library for data held wholly in memory. Decoding runs through fixed-size
 * pieces, because the unpacked size is not known beforehand, while encoding is a single call into
 * a buffer sized by the library's upper bound.
 */
#include "context/assets/brotli.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace context::assets {

namespace {

constexpr std::size_t kPiece = 4096;

// Frees the decoder on every return path of brotli_decode.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

}  // namespace

std::optional<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::size_t offset = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = nullptr;
  std::uint8_t piece[kPiece];
  for (;;) {
    // Refills only once the decoder has used up the previous piece; until then next_in still
    // points at unread input.
    if (available_in == 0 && offset < stream.size()) {
      const std::size_t n = std::min(kPiece, stream.size() - offset);
      next_in = reinterpret_cast<const std::uint8_t*>(stream.data() + offset);
      available_in = n;
      offset += n;
    }
    std::size_t available_out = kPiece;
    std::uint8_t* next_out = piece;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, since the final bytes can arrive together with the
    // success code.
    out.append(reinterpret_cast<const char*>(piece), kPiece - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Extra bytes may sit in the current piece or in input not yet fed, hence both tests.
        if (available_in != 0 || offset != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more but everything was fed: the stream is truncated, or was empty.
        if (offset == stream.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::string brotli_encode(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

}  // namespace context::assets
