/*
 * Checks the perfect hash table by building it from generated keys and looking them up again, and
 * checks the SipHash variant against fixed values. make_keys() supplies distinct keys, build()
 * lays them out and stores each key's index as its value, and Built::map() gives a view for
 * lookups. Since the value is the index, a test can tell which key answered and not just that one
 * did. A Built must stay alive while its map is in use.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/assets/phf.hpp"

namespace context::assets {
namespace {

std::vector<std::string> make_keys(std::size_t n) {
  // The empty string is included on purpose, as a valid key. For n below 4 the resize at the end
  // cuts this list, so n = 1 leaves just "/index.html".
  std::vector<std::string> keys{"/index.html", "/favicon.ico", "/.DS_Store", ""};
  for (std::size_t i = 0; keys.size() < n; ++i) {
    // 100003 is prime and 7919 no multiple of it, so the numbers don't repeat for i below 100003:
    // 0, 7919, 15838 and so on. A repeated key would make build_phf() fail.
    keys.push_back("/assets/chunk-" + std::to_string(i * 7919 % 100003) + ".js");
  }
  keys.resize(n);
  return keys;
}

struct Built {
  std::vector<std::string> keys;
  PhfLayout layout;
  std::vector<std::pair<std::string_view, int>> entries;
  PhfMap<int> map() const { return {layout.hash_key, layout.displacements, entries}; }
};

Built build(std::size_t n) {
  Built b;
  b.keys = make_keys(n);
  std::vector<std::string_view> views(b.keys.begin(), b.keys.end());
  b.layout = build_phf(views).value();
  for (const std::size_t index : b.layout.slots) {
    b.entries.emplace_back(b.keys[index], static_cast<int>(index));
  }
  // Returning b keeps the strings in place, as a moved vector hands over its buffer, so the views
  // in entries still point into keys.
  return b;
}

TEST(Phf, EveryKeyInItsOwnSlot) {
  // 5 and 6 sit on either side of a bucket limit: five keys need one displacement, six need two.
  for (const std::size_t n : {1u, 2u, 5u, 6u, 117u, 583u, 2000u}) {
    const Built b = build(n);
    ASSERT_EQ(b.layout.slots.size(), n);
    EXPECT_EQ(b.layout.displacements.size(), (n + 4) / 5) << n;
    // n distinct slot values mean that no key was placed twice.
    EXPECT_EQ(std::set<std::size_t>(b.layout.slots.begin(), b.layout.slots.end()).size(), n);
    const auto map = b.map();
    for (std::size_t i = 0; i < n; ++i) {
      const int* found = map.find(b.keys[i]);
      ASSERT_NE(found, nullptr) << b.keys[i];
      EXPECT_EQ(*found, static_cast<int>(i));
      // Repeats the lookup by hand, so that the hash, the displacements and the slot order are
      // checked together without find().
      EXPECT_EQ(b.layout.slots[phf_slot(phf_hash(b.keys[i], b.layout.hash_key),
                                        b.layout.displacements, n)],
                i);
    }
  }
}

TEST(Phf, KeyOneByteOffIsAbsent) {
  const Built b = build(583);
  const auto map = b.map();
  for (const auto& key : b.keys) {
    // The empty key has no last byte to change or cut off.
    if (key.empty()) continue;
    std::string changed = key;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    if (map.find(changed) != nullptr) {
      // Only another stored key may answer.
      EXPECT_NE(std::find(b.keys.begin(), b.keys.end(), changed), b.keys.end()) << changed;
    }
    EXPECT_EQ(map.find(key + "x"), nullptr);
    // The shortened key may itself be stored, so the map has to agree with the key list and not
    // simply answer null.
    EXPECT_EQ(map.find(key.substr(0, key.size() - 1)) == nullptr,
              std::find(b.keys.begin(), b.keys.end(), key.substr(0, key.size() - 1)) == b.keys.end());
  }
  EXPECT_EQ(map.find("/index.htm"), nullptr);
  EXPECT_EQ(map.find("/Index.html"), nullptr);
}

TEST(Phf, BuildIsDeterministic) {
  const Built a = build(583);
  const Built b = build(583);
  EXPECT_EQ(a.layout.hash_key, b.layout.hash_key);
  EXPECT_EQ(a.layout.slots, b.layout.slots);
  // An ASSERT, since the loop below indexes both lists up to the length of the first.
  ASSERT_EQ(a.layout.displacements.size(), b.layout.displacements.size());
  for (std::size_t i = 0; i < a.layout.displacements.size(); ++i) {
    EXPECT_EQ(a.layout.displacements[i].d1, b.layout.displacements[i].d1);
    EXPECT_EQ(a.layout.displacements[i].d2, b.layout.displacements[i].d2);
  }
}

TEST(Phf, DuplicateKeyIsRefused) {
  // The equal keys aren't neighbours, so comparing adjacent input keys wouldn't find them.
  const std::vector<std::string_view> keys{"/a", "/b", "/a"};
  const auto layout = build_phf(keys);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "duplicate key /a");
}

TEST(Phf, EmptyMapFindsNothing) {
  const PhfMap<int> map{};
  // With no entries there is no slot to look at; find() must answer null before it reads one.
  EXPECT_EQ(map.find("/index.html"), nullptr);
  EXPECT_TRUE(build_phf({}).value().slots.empty());
}

TEST(Phf, SipHashMatchesItsDefinition) {
  // SipHash-1-3, 128-bit output, key 00 01 .. 0f, over the messages 00 01 .. (n-1); values
  // from an independent implementation of the reference algorithm.
  const std::uint64_t k0 = 0x0706050403020100ULL;
  // Key bytes 08 to 0f as a little-endian word; k0 holds 00 to 07 likewise.
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  const SipHash128 empty = siphash13_128(k0, k1, message);
  // Fifteen bytes make one full eight-byte block and a tail of seven, the longest tail there is;
  // the empty message has neither.
  for (int i = 0; i < 15; ++i) message.push_back(static_cast<char>(i));
  const SipHash128 fifteen = siphash13_128(k0, k1, message);
  EXPECT_EQ(empty.h1, 0xbea58827b2bc7ee7ULL);
  EXPECT_EQ(empty.h2, 0x013030dd6adb62fdULL);
  EXPECT_EQ(fifteen.h1, 0x6c52bdb205557ec1ULL);
  EXPECT_EQ(fifteen.h2, 0x09017e1eeccd2129ULL);
}

}  // namespace
}  // namespace context::assets
