/*
 * Builds and evaluates a perfect hash in which n keys fill exactly n slots. build_phf draws hash
 * keys from a fixed sequence, hashes every key and lets try_layout search for displacement pairs
 * that avoid all collisions. Lookups go through the same phf_hash and phf_slot as the search, so a
 * change to either makes tables built earlier unusable.
 */
#include "context/assets/phf.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <unordered_set>

namespace context::assets {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  // One round per message word and three in finish_half are the 1 and 3 of SipHash-1-3.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }

  std::uint64_t finish_half() {
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

// Assembles up to 8 bytes by shifting, so the result does not depend on the host's byte order;
// zero bytes give 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t out = 0;
  for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return out;
}

// The next candidate hash key of the deterministic search (splitmix64).
std::uint64_t next_key(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr std::size_t kLambda = 5;
constexpr int kMaxKeyTries = 64;

// Holds a complete layout only after try_layout returned true; a failed try leaves it partly
// filled, and the next one resets it.
struct Attempt {
  std::vector<Displacement> displacements;
  std::vector<std::size_t> slots;
};

bool try_layout(std::span<const PhfHashes> hashes, std::size_t buckets_len, Attempt& out) {
  const std::size_t n = hashes.size();
  std::vector<std::vector<std::size_t>> buckets(buckets_len);
  for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % buckets_len].push_back(i);
  std::vector<std::size_t> order(buckets_len);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets go first, while most slots are free, as they are the hardest to fit. The stable
  // sort keeps equal sizes in index order, which makes the layout reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  out.displacements.assign(buckets_len, {});
  out.slots.assign(n, kFree);
  // generation[s] == current marks slot s as taken by the bucket being placed.
  std::vector<std::uint64_t> generation(n, 0);
  // Raised before each trial, so the initial zeros never read as taken and the marks of a failed
  // trial expire without clearing the vector.
  std::uint64_t current = 0;
  std::vector<std::size_t> placed;
  for (const std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool done = false;
    for (std::uint32_t d1 = 0; d1 < n && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !done; ++d2) {
        ++current;
        placed.clear();
        bool fits = true;
        for (const std::size_t key : bucket) {
          const Displacement d{d1, d2};
          // With a single pair in the span the bucket index is always 0, so the candidate is
          // tested by the very formula used for lookups.
          const std::size_t slot = phf_slot(hashes[key], {&d, 1}, n);
          // Catches a clash with buckets already placed as well as one between two keys of this
          // bucket.
          if (out.slots[slot] != kFree || generation[slot] == current) {
            fits = false;
            break;
          }
          generation[slot] = current;
          placed.push_back(slot);
        }
        if (!fits) continue;
        // Slots are written only once the entire bucket fits, so a failed trial leaves nothing to
        // undo.
        for (std::size_t i = 0; i < bucket.size(); ++i) out.slots[placed[i]] = bucket[i];
        out.displacements[b] = {d1, d2};
        done = true;
      }
    }
    // No pair below n worked for this bucket; build_phf then starts over with another hash key.
    if (!done) return false;
  }
  return true;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t len = bytes.size();
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(p + i, 8));
  // The last word carries the low byte of the length on top and the 0 to 7 leftover bytes below.
  // For 11 bytes, one full word is compressed first, then 3 bytes with 11 in the top byte.
  s.compress((static_cast<std::uint64_t>(len & 0xff) << 56) | load_le(p + whole, len - whole));
  s.v2 ^= 0xee;
  SipHash128 out;
  out.h1 = s.finish_half();
  s.v1 ^= 0xdd;
  out.h2 = s.finish_half();
  return out;
}

PhfHashes phf_hash(std::string_view key, std::uint64_t hash_key) {
  const SipHash128 h = siphash13_128(0, hash_key, key);
  return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

std::size_t phf_slot(const PhfHashes& hashes, std::span<const Displacement> displacements,
                     std::size_t entries) {
  const Displacement& d = displacements[hashes.g % displacements.size()];
  // Unsigned arithmetic wraps by design. With d1 = 2, d2 = 4, f1 = 3 and f2 = 5 the sum is 4 + 6 +
  // 5 = 15, which is slot 5 of 10.
  const std::uint32_t mixed = d.d2 + hashes.f1 * d.d1 + hashes.f2;
  return mixed % entries;
}

common::Result<PhfLayout> build_phf(std::span<const std::string_view> keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto key : keys) {
    // Equal keys hash alike under every hash key, so no search could ever separate them.
    if (!seen.insert(key).second) return common::fail("duplicate key " + std::string(key));
  }
  PhfLayout layout;
  // An empty layout has no displacements; PhfMap::find returns before it would divide by their
  // count.
  if (keys.empty()) return layout;
  // Rounds up, so 11 keys give (11 + 4) / 5 = 3 buckets.
  const std::size_t buckets_len = (keys.size() + kLambda - 1) / kLambda;
  // The fixed start value makes each run try the same hash keys in the same order.
  std::uint64_t state = 0x51564150484631ULL;
  std::vector<PhfHashes> hashes(keys.size());
  Attempt attempt;
  for (int tries = 0; tries < kMaxKeyTries; ++tries) {
    const std::uint64_t hash_key = next_key(state);
    for (std::size_t i = 0; i < keys.size(); ++i) hashes[i] = phf_hash(keys[i], hash_key);
    if (try_layout(hashes, buckets_len, attempt)) {
      layout.hash_key = hash_key;
      layout.displacements = std::move(attempt.displacements);
      layout.slots = std::move(attempt.slots);
      return layout;
    }
  }
  return common::fail("no perfect hash found for the asset keys");
}

}  // namespace context::assets
