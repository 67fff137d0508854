#include "capture/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace capture {

namespace {

// Weights are fixed point with 8 fractional bits, and the weights of one output pixel add up
// to exactly 256: a weighted sum of 8-bit values then fits 16 bits (at most 255 * 256 + 128),
// so eight channels go through one 128-bit vector at a time.
constexpr int kShift = 8;
constexpr std::uint16_t kOne = 1 << kShift;
constexpr std::uint16_t kHalf = 1 << (kShift - 1);

using Lanes = std::uint16_t __attribute__((vector_size(16)));
using Bytes = std::uint8_t __attribute__((vector_size(8)));

#if !defined(__SSE2__)
Lanes widen(const std::uint8_t* p) {
  Bytes b;
  std::memcpy(&b, p, sizeof b);
  return __builtin_convertvector(b, Lanes);
}

void narrow(Lanes v, std::uint8_t* out) {
  const Bytes b = __builtin_convertvector(v >> kShift, Bytes);
  std::memcpy(out, &b, sizeof b);
}
#endif

// For each output position along one axis: the first source position it reads and its
// weights (offset[i] to offset[i + 1]).
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;
  std::vector<std::uint16_t> weights;
};

// `even`: every position gets an even number of weights (a zero weight is added at the end
// when needed; the reader has a spare pixel after the row).
Taps taps(std::uint32_t source, std::uint32_t target, bool even) {
  Taps out;
  out.first.reserve(target);
  out.offset.reserve(target + 1);
  out.offset.push_back(0);
  const double ratio = static_cast<double>(source) / target;
  const double scale = std::max(ratio, 1.0);
  std::vector<double> raw;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double center = (i + 0.5) * ratio;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - scale)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(source, std::ceil(center + scale)));
    raw.clear();
    double sum = 0;
    for (std::int64_t j = lo; j < hi; ++j) {
      const double w = std::max(0.0, 1.0 - std::abs((j + 0.5 - center) / scale));
      raw.push_back(w);
      sum += w;
    }
    std::size_t begin = 0, end = raw.size();
    while (begin < end && raw[begin] == 0) ++begin;
    while (end > begin && raw[end - 1] == 0) --end;
    const std::size_t start = out.weights.size();
    if (begin == end) {  // no source pixel in reach (cannot happen when shrinking)
      out.first.push_back(static_cast<std::uint32_t>(std::min<double>(source - 1, center)));
      out.weights.push_back(kOne);
    } else {
      out.first.push_back(static_cast<std::uint32_t>(lo + static_cast<std::int64_t>(begin)));
      int total = 0;
      std::size_t largest = start;
      for (std::size_t k = begin; k < end; ++k) {
        const auto w = static_cast<std::uint16_t>(std::lround(raw[k] / sum * kOne));
        out.weights.push_back(w);
        total += w;
        if (w > out.weights[largest]) largest = out.weights.size() - 1;
      }
      out.weights[largest] = static_cast<std::uint16_t>(out.weights[largest] + (kOne - total));
    }
    if (even && (out.weights.size() - start) % 2 != 0) out.weights.push_back(0);
    out.offset.push_back(static_cast<std::uint32_t>(out.weights.size()));
  }
  return out;
}

// One row of `count` bytes: the weighted sum of the rows `rows[k]`.
void blend_rows(const std::uint8_t* const* rows, const std::uint16_t* weights, std::size_t taps,
                std::size_t count, std::uint8_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i half = _mm_set1_epi16(kHalf);
  constexpr std::size_t kKept = 16;
  __m128i kept[kKept];
  for (std::size_t k = 0; k < taps && k < kKept; ++k)
    kept[k] = _mm_set1_epi16(static_cast<short>(weights[k]));
  for (; i + 16 <= count; i += 16) {
    __m128i low = half, high = half;
    for (std::size_t k = 0; k < taps; ++k) {
      const __m128i w = k < kKept ? kept[k] : _mm_set1_epi16(static_cast<short>(weights[k]));
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + i));
      low = _mm_add_epi16(low, _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), w));
      high = _mm_add_epi16(high, _mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), w));
    }
    const __m128i packed =
        _mm_packus_epi16(_mm_srli_epi16(low, kShift), _mm_srli_epi16(high, kShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
#else
  for (; i + 8 <= count; i += 8) {
    Lanes sum = {kHalf, kHalf, kHalf, kHalf, kHalf, kHalf, kHalf, kHalf};
    for (std::size_t k = 0; k < taps; ++k) sum += widen(rows[k] + i) * weights[k];
    narrow(sum, out + i);
  }
#endif
  for (; i < count; ++i) {
    unsigned sum = kHalf;
    for (std::size_t k = 0; k < taps; ++k) sum += weights[k] * rows[k][i];
    out[i] = static_cast<std::uint8_t>(sum >> kShift);
  }
}

// The weights of `across` as vectors: for each pair of taps, the first weight in the four
// lanes of the first pixel and the second in those of the next.
std::vector<Lanes> weight_pairs(const Taps& across) {
  std::vector<Lanes> out;
  out.reserve(across.weights.size() / 2);
  for (std::size_t k = 0; k + 1 < across.weights.size(); k += 2) {
    const std::uint16_t a = across.weights[k], b = across.weights[k + 1];
    out.push_back(Lanes{a, a, a, a, b, b, b, b});
  }
  return out;
}

#if defined(__SSE2__)
// The weighted sum of the taps of output pixel `x`: the first pixel of each pair of taps in
// lanes 0 to 3, the second in lanes 4 to 7, still to be added together.
inline __m128i pixel_sum(const std::uint8_t* row, const Taps& across, const Lanes* pairs,
                         std::uint32_t x) {
  const __m128i zero = _mm_setzero_si128();
  const std::uint8_t* in = row + static_cast<std::size_t>(across.first[x]) * 4;
  const Lanes* w = pairs + across.offset[x] / 2;
  const std::uint32_t count = (across.offset[x + 1] - across.offset[x]) / 2;
  __m128i sum = _mm_set_epi16(0, 0, 0, 0, kHalf, kHalf, kHalf, kHalf);
  std::uint32_t k = 0;
  // Four source pixels from one load: all a reduction by up to 1.5 needs.
  for (; k + 2 <= count; k += 2) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + k * 8));
    __m128i first, second;
    std::memcpy(&first, &w[k], sizeof first);
    std::memcpy(&second, &w[k + 1], sizeof second);
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), first));
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpackhi_epi8(p, zero), second));
  }
  if (k < count) {
    const __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k * 8));
    __m128i weight;
    std::memcpy(&weight, &w[k], sizeof weight);
    sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(p, zero), weight));
  }
  return sum;
}
#endif

// One row of pixels resampled along x. `row` has one spare pixel after its last.
void blend_pixels(const std::uint8_t* row, const Taps& across, const std::vector<Lanes>& pairs,
                  std::uint32_t width, std::uint8_t* out) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Two output pixels at a time: the halves of both sums are added in one step.
  for (; x + 2 <= width; x += 2) {
    const __m128i a = pixel_sum(row, across, pairs.data(), x);
    const __m128i b = pixel_sum(row, across, pairs.data(), x + 1);
    const __m128i sum = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
    const __m128i packed = _mm_packus_epi16(_mm_srli_epi16(sum, kShift), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<std::size_t>(x) * 4), packed);
  }
  if (x < width) {
    const __m128i a = pixel_sum(row, across, pairs.data(), x);
    const __m128i sum = _mm_add_epi16(a, _mm_unpackhi_epi64(a, a));
    const int pixel =
        _mm_cvtsi128_si32(_mm_packus_epi16(_mm_srli_epi16(sum, kShift), _mm_setzero_si128()));
    std::memcpy(out + static_cast<std::size_t>(x) * 4, &pixel, 4);
  }
#else
  for (; x < width; ++x) {
    const std::uint8_t* in = row + static_cast<std::size_t>(across.first[x]) * 4;
    const Lanes* w = pairs.data() + across.offset[x] / 2;
    const std::uint32_t count = (across.offset[x + 1] - across.offset[x]) / 2;
    Lanes sum = {kHalf, kHalf, kHalf, kHalf, 0, 0, 0, 0};
    for (std::uint32_t k = 0; k < count; ++k) sum += widen(in + k * 8) * w[k];
    sum += __builtin_shuffle(sum, Lanes{4, 5, 6, 7, 0, 1, 2, 3});
    std::uint8_t both[8];
    narrow(sum, both);
    std::memcpy(out + static_cast<std::size_t>(x) * 4, both, 4);
  }
#endif
}

}  // namespace

Image Image::owning(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> bytes,
                    ChannelOrder order) {
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  Image image;
  image.width = width;
  image.height = height;
  image.stride = static_cast<std::size_t>(width) * 4;
  image.order = order;
  image.pixels = owned->data();
  image.storage = std::move(owned);
  return image;
}

std::uint32_t target_width(std::uint32_t requested) {
  return std::clamp(requested, kMinWidth, kMaxWidth);
}

Size fitted_size(Size size, std::uint32_t requested_width) {
  const std::uint32_t width = target_width(requested_width);
  if (size.width == 0 || size.height == 0) return size;
  if (size.width <= width && size.height <= kMaxHeight) return size;
  const double ratio = std::min(static_cast<double>(width) / size.width,
                                static_cast<double>(kMaxHeight) / size.height);
  const auto side = [ratio](std::uint32_t n) {
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(n * ratio)));
  };
  return {std::min(side(size.width), width), std::min(side(size.height), kMaxHeight)};
}

Image resize(const Image& image, Size size) {
  // Down the columns first: the pass along the rows, the dearer one per value, then runs on
  // the fewer rows of the target.
  const Taps down = taps(image.height, size.height, false);
  const Taps across = taps(image.width, size.width, true);
  const std::vector<Lanes> pairs = weight_pairs(across);
  const std::size_t source_bytes = static_cast<std::size_t>(image.width) * 4;
  const std::size_t target_bytes = static_cast<std::size_t>(size.width) * 4;
  // Every byte is written below: no need to clear the buffer first.
  auto out = std::make_shared_for_overwrite<std::uint8_t[]>(target_bytes * size.height);
  std::vector<std::uint8_t> column_pass(source_bytes + 4);  // a spare pixel for blend_pixels
  std::vector<const std::uint8_t*> rows;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const std::uint32_t count = down.offset[y + 1] - down.offset[y];
    rows.clear();
    for (std::uint32_t k = 0; k < count; ++k) rows.push_back(image.row(down.first[y] + k));
    blend_rows(rows.data(), down.weights.data() + down.offset[y], count, source_bytes,
               column_pass.data());
    blend_pixels(column_pass.data(), across, pairs, size.width, out.get() + target_bytes * y);
  }
  Image scaled;
  scaled.width = size.width;
  scaled.height = size.height;
  scaled.stride = target_bytes;
  scaled.order = image.order;
  scaled.pixels = out.get();
  scaled.storage = std::move(out);
  return scaled;
}

}  // namespace capture
