// Perfect-hash maps from text keys to constant values, built once (by the asset tool, or
// by build_phf) and never changed.
//
// A key is hashed with SipHash-1-3 (128-bit output) under the keys 0 and the map's hash key.
// From the first 64-bit half, g is bits 32..63 and f1 bits 0..31; f2 is bits 0..31 of the
// second half. The key's slot is (d2 + f1 * d1 + f2) mod entries, computed in wrapping
// 32-bit arithmetic, where (d1, d2) is displacement pair number g mod pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace context::assets {

struct SipHash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
};

// SipHash-1-3 with 128-bit output of `bytes` under the 128-bit key (k0, k1).
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

struct PhfHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

PhfHashes phf_hash(std::string_view key, std::uint64_t hash_key);

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

// The slot of a key with `hashes` in a table of `entries` slots. `displacements` must not be
// empty.
std::size_t phf_slot(const PhfHashes& hashes, std::span<const Displacement> displacements,
                     std::size_t entries);

// A constant map; entries[i] is the entry stored in slot i. Refers to constant data it does
// not own.
template <class V>
struct PhfMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const std::pair<std::string_view, V>> entries;

  // The value stored under exactly `key`, or nullptr. Allocates nothing.
  const V* find(std::string_view key) const {
    if (entries.empty() || displacements.empty()) return nullptr;
    const auto& entry = entries[phf_slot(phf_hash(key, hash_key), displacements, entries.size())];
    return entry.first == key ? &entry.second : nullptr;
  }
  std::size_t size() const { return entries.size(); }
};

// The layout of a map over `keys`: the hash key, one displacement pair per five keys (rounded
// up), and for every slot the index into `keys` of the key stored there. Deterministic: the
// same keys in the same order give the same layout. Fails on a duplicate key.
struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slots;
};

common::Result<PhfLayout> build_phf(std::span<const std::string_view> keys);

}  // namespace context::assets
