// Path containment on components.
#include <gtest/gtest.h>

#include <string>

#include "common/within.hpp"

namespace {

TEST(Within, ComponentsDecide) {
  struct Case {
    const char* inner;
    const char* outer;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},          // the folder itself
      {"/a/b/c/d", "/a/b", true},      // below it
      {"/a/bc", "/a/b", false},        // a longer name is another folder
      {"/a/bc/d", "/a/b", false},
      {"/a", "/a/b", false},           // above it
      {"/a/b/", "/a/b", true},         // trailing separators are ignored on both sides
      {"/a/b", "/a/b/", true},
      {"/a/b/c", "/a//b/", true},
      {"/x/y", "/", true},             // the root holds every absolute path
      {"/", "/", true},
      {"a/b", "/a", false},            // relative and absolute never meet
      {"/a/b", "a", false},
      {"a/b", "a", true},
      {"/a/b", "", false},             // an empty folder holds nothing
      {"", "", false},
      {"/a/../etc", "/a", true},       // nothing is resolved: ".." is only a name here
      {"/a/./b", "/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
  }
}

}  // namespace
