// Brotli (RFC 7932) streams of the asset table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace context::assets {

// Decodes one complete brotli stream, feeding the decoder at most 4096 bytes at a time and
// taking its output in pieces of at most 4096 bytes. Nothing when the stream is damaged,
// truncated, or followed by extra bytes.
std::optional<std::string> brotli_decode(std::string_view stream);

// Compresses `bytes` into one brotli stream (quality 0..11).
std::string brotli_encode(std::string_view bytes, int quality = 11);

}  // namespace context::assets
