// Frames as baseline JPEG.
#pragma once

#include <cstdint>
#include <string>

#include "capture/image.hpp"
#include "common/result.hpp"

namespace capture {

// `image` scaled to fitted_size() for `requested_width` and encoded with encode_jpeg().
common::Result<std::string> encode(const Image& image, std::uint32_t requested_width);

// `image` as it is, as a baseline sequential JPEG in memory. Segments, in this order: SOI; a
// JFIF APP0 (version 1.02, aspect-ratio units, density 1 by 1, no thumbnail); SOF0 (8 bits,
// components Y 1, Cb 2, Cr 3, each sampled 1 by 1, quantisation tables 0, 1, 1); two DQT with
// the example tables of ITU-T T.81 Annex K scaled for quality 80; four DHT with the typical
// Huffman tables of the same annex (luminance DC and AC, chrominance DC and AC); SOS; the
// entropy-coded data; EOI. No Exif or ICC segment. The fourth byte of every pixel is
// ignored, so a transparent pixel keeps the colour it carries.
//
// Fails with the encoder's text for an image with a zero side or a side above its limit.
common::Result<std::string> encode_jpeg(const Image& image);

}  // namespace capture
