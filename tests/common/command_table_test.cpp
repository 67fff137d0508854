/*
 * Checks a table that maps names to answers by exact byte comparison, with one fallback answer for
 * names it lacks. A constexpr table serves the lookup cases at run time and in a static_assert;
 * the ordering rule is checked on plain arrays, two of which the constructor must then reject.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "common/command_table.hpp"

namespace {

using common::commands::Entry;
using common::commands::Table;

// "b_c" stands before "ba" because "_" (0x5f) is below "a" (0x61).
constexpr Table kTable{std::array{
                           Entry<int>{"a", 1},
                           Entry<int>{"ab", 2},
                           Entry<int>{"b", 3},
                           Entry<int>{"b_c", 4},
                           Entry<int>{"ba", 5},
                       },
                       -1};

TEST(CommandTable, LookupIsExactAndFallsBackToTheUnknownAnswer) {
  // The explicit length 2 keeps the NUL in the view; built from the bare literal it would end
  // there and match "a".
  const std::pair<std::string_view, int> cases[] = {
      {"a", 1},  {"ab", 2},  {"b", 3},  {"b_c", 4}, {"ba", 5},
      {"", -1},  {"A", -1},  {"a ", -1}, {" a", -1}, {"abc", -1}, {"bb", -1}, {"c", -1},
      {std::string_view("a\0", 2), -1},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(kTable.handler(name), expected) << name;
    const auto* entry = kTable.find(name);
    // Using -1 to mean absent works only while no entry has -1 as its handler.
    EXPECT_EQ(entry != nullptr, expected != -1) << name;
    if (entry != nullptr) {
      EXPECT_EQ(entry->name, name);
    }
  }
  EXPECT_EQ(kTable.unknown(), -1);
  EXPECT_EQ(kTable.entries().size(), 5u);
  static_assert(kTable.handler("ba") == 5 && kTable.handler("z") == -1);
}

TEST(CommandTable, NamesMustRiseStrictlyInByteOrder) {
  using E = Entry<int>;
  const std::array<E, 3> sorted{E{"a", 0}, E{"b", 0}, E{"c", 0}};
  const std::array<E, 3> twice{E{"a", 0}, E{"b", 0}, E{"b", 0}};
  const std::array<E, 3> unsorted{E{"a", 0}, E{"c", 0}, E{"b", 0}};
  // Byte order, not a locale's: "B" (0x42) comes before "a" (0x61), "_" (0x5f) before "a".
  const std::array<E, 3> bytes{E{"B", 0}, E{"_", 0}, E{"a", 0}};
  EXPECT_TRUE(common::commands::well_formed<int>(sorted));
  EXPECT_FALSE(common::commands::well_formed<int>(twice));
  EXPECT_FALSE(common::commands::well_formed<int>(unsorted));
  EXPECT_TRUE(common::commands::well_formed<int>(bytes));
  // An empty list has no neighbours to compare, so it passes.
  EXPECT_TRUE(common::commands::well_formed<int>(std::span<const E>()));
  // Built at run time, a table that is not well formed is refused.
  EXPECT_ANY_THROW((Table<int, 3>(unsorted, -1)));
  // The extra parentheses stop the comma in Table<int, 3> from splitting the macro's argument.
  EXPECT_ANY_THROW((Table<int, 3>(twice, -1)));
}

}  // namespace
