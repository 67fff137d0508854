/*
 * Checks how outside input is sorted: command-line arguments into a devtools flag and a list of
 * deep links, and URLs into those passed to an opener and those refused. The opener is a callback,
 * so the tests record or fail the call without starting a browser.
 */
#include "desktop/launch_args.hpp"

#include <gtest/gtest.h>

#include "common/result.hpp"
#include "desktop/external.hpp"

namespace {

TEST(LaunchArgs, OpenDevtoolsOnlyAsAWholeArgument) {
  struct Case {
    std::vector<std::string> argv;
    bool devtools;
  };
  const std::vector<Case> cases = {
      {{"quorvaneai"}, false},
      {{"quorvaneai", "--open-devtools"}, true},
      {{"quorvaneai", "x", "--open-devtools"}, true},
      {{"quorvaneai", "--open-devtools=1"}, false},
      {{"quorvaneai", "--open-devtoolsx"}, false},
      {{"quorvaneai", "--devtools"}, false},
      {{"--open-devtools"}, false},  // the program name is not an argument
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop::parse_launch_args(c.argv, "quorvane").open_devtools, c.devtools)
        << testing::PrintToString(c.argv);
  }
}

TEST(LaunchArgs, DeepLinksOfTheSchemeAreRoutedInOrder) {
  // Schemes match without regard to case, but the link is kept as typed. The bare word "quorvane"
  // has no scheme part and "quorvanex" is a different scheme, so both are skipped, as is the https
  // link.
  const auto args = desktop::parse_launch_args(
      {"quorvaneai", "quorvane://bridge/open", "--open-devtools", "https://example.com/",
       "QUORVANE://bridge/connect?x=1", "quorvane", "quorvanex://bridge/open", "not a url"},
      "quorvane");
  EXPECT_TRUE(args.open_devtools);
  EXPECT_EQ(args.deep_links,
            (std::vector<std::string>{"quorvane://bridge/open", "QUORVANE://bridge/connect?x=1"}));

  // Links the system hands over as a browser would write them are deep links too.
  const auto loose = desktop::parse_launch_args(
      {"quorvaneai", "quorvane://bridge/open?from=网页", "quorvane://bridge/connect?a=b c|d"},
      "quorvane");
  // Non-ASCII letters, spaces and '|' neither disqualify a link nor get escaped.
  EXPECT_EQ(loose.deep_links, (std::vector<std::string>{"quorvane://bridge/open?from=网页",
                                                        "quorvane://bridge/connect?a=b c|d"}));
}

TEST(External, OnlyHttpAndHttpsReachTheOpener) {
  std::vector<std::string> opened;
  // Records what gets through, so the final comparison also proves that refused URLs never reached
  // the opener.
  const desktop::UrlOpener opener = [&](const std::string& url) -> common::Status {
    opened.push_back(url);
    return {};
  };
  EXPECT_TRUE(desktop::external("https://example.com/a?b#c", opener));
  // The scheme check ignores case, and the opener receives the URL unchanged.
  EXPECT_TRUE(desktop::external("HTTP://example.com", opener));
  EXPECT_EQ(desktop::external("mailto:a@example.com", opener),
            common::Status(common::fail("仅支持 HTTP/HTTPS 链接")));
  EXPECT_EQ(desktop::external("file:///etc/passwd", opener),
            common::Status(common::fail("仅支持 HTTP/HTTPS 链接")));
  const auto bad = desktop::external("not a url", opener);
  ASSERT_FALSE(bad);
  // For text that is no URL at all, the test asks for some message without fixing its wording.
  EXPECT_FALSE(bad.error().empty());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a?b#c", "HTTP://example.com"}));
}

// The opener's own error has to come back unaltered, so the caller can show why opening failed.
TEST(External, TheOpenersFailureIsReturned) {
  const desktop::UrlOpener failing = [](const std::string&) -> common::Status {
    return common::fail("no browser");
  };
  EXPECT_EQ(desktop::external("https://example.com", failing), common::Status(common::fail("no browser")));
}

}  // namespace
