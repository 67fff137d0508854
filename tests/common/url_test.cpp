// The browser-style URL parser: what links people click become, and what is refused.
#include <gtest/gtest.h>

#include <string>

#include "common/url.hpp"

namespace {

struct Case {
  std::string input;
  std::string expected;  // the normalised URL, or "error: <text>"
};

// Folds both outcomes into one string, so a table row can expect either a URL or a refusal, and a
// refusal for the wrong reason fails too. The result is copied because url ends with this call.
std::string parsed(std::string_view input) {
  const auto url = common::url::parse(input);
  if (!url) return "error: " + url.error();
  return std::string(url->buffer());
}

void check(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed input
  // names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input), c.expected) << c.input;
}

TEST(Url, EverydayLinksAreRead) {
  check({
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"HTTPS://X", "https://x/"},
      {"  https://example.com/\t a\n", "https://example.com/%20a"},
      {"https://example.com/路径?q=中文", "https://example.com/%E8%B7%AF%E5%BE%84?q=%E4%B8%AD%E6%96%87"},
      {"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f"},
      {"https://example.com/a|b?x=|&y=^#`{}", "https://example.com/a%7Cb?x=%7C&y=%5E#%60%7B%7D"},
      {"https://example.com/\"<q>\"", "https://example.com/%22%3Cq%3E%22"},
      {"https://example.com/100%/a%2Fb", "https://example.com/100%25/a%2Fb"},
      {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
      {"https://Bücher.DE:443/", "https://xn--bcher-kva.de/"},
      {"https://%E4%BE%8B%E5%AD%90.test/", "https://xn--fsqu00a.test/"},
      {"https://ＥＸＡＭＰＬＥ．com/", "https://example.com/"},
      {"https://ab--c.example/", "https://ab--c.example/"},
      {"http://example.com:80/a/./b/../c", "http://example.com/a/c"},
      {"http://example.com/a/%2e%2E/b/c/..", "http://example.com/b/"},
      {"https:///a", "https://a/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"https:example.com", "https://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://[0:0::1]:17860/", "http://[::1]:17860/"},
      {"https://:@example.com/", "https://example.com/"},
      {"https://u:p@example.com/", "https://u:p@example.com/"},
      {"https://u@v@example.com/", "https://u%40v@example.com/"},
  });
}

TEST(Url, OtherSchemesKeepTheirShape) {
  check({
      {"mailto:a@example.com", "mailto:a@example.com"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file:/etc/passwd", "file:///etc/passwd"},
      {"data:text/plain,a b", "data:text/plain,a%20b"},
      {"quorvane://bridge/connect?from=web", "quorvane://bridge/connect?from=web"},
      {"QUORVANE://bridge/open", "quorvane://bridge/open"},
      {"quorvane://BRIDGE/open", "quorvane://BRIDGE/open"},
      {"quorvane://bridge/connect/", "quorvane://bridge/connect/"},
      {"quorvane://bridge/connect?q=中 文|", "quorvane://bridge/connect?q=%E4%B8%AD%20%E6%96%87%7C"},
      {"quorvane:/.//x", "quorvane:/.//x"},
  });
}

TEST(Url, MalformedTextsAreRefusedWithTheirReason) {
  const std::string no_scheme = "error: 不是完整的网址（缺少协议名）";
  const std::string empty_host = "error: 网址的主机名为空";
  const std::string forbidden = "error: 网址的主机名含有不允许的字符";
  // The host is percent-decoded before its characters are checked, so a%2Fb.com fails on the
  // slash. An IPv4 part before the last may not exceed 255, and the last of two parts has 24 bits,
  // which 0x100000000 overflows. Port 65536 is one past the largest. An empty host is refused for
  // quorvane as well when a port follows the slashes.
  check({
      {"not a url", no_scheme},
      {"", no_scheme},
      {" \t ", no_scheme},
      {"mirror.example/node", no_scheme},
      {"1http://x", no_scheme},
      {"//example.com/", no_scheme},
      {"https://", empty_host},
      {"https://?x", empty_host},
      {"https://user@/x", empty_host},
      {"quorvane://:80", empty_host},
      {"https://exa mple.com/", forbidden},
      {"https://a|b.com/", forbidden},
      {"https://a%2Fb.com/", forbidden},
      {"quorvane://a b/", forbidden},
      {"https://xn--zz.example/", "error: 网址的国际化域名无效"},
      {"http://1.2.3.4.5/", "error: 网址的 IPv4 地址无效"},
      {"http://256.0.0.1/", "error: 网址的 IPv4 地址无效"},
      {"http://1.0x100000000/", "error: 网址的 IPv4 地址无效"},
      {"http://[::1/", "error: 网址的 IPv6 地址无效"},
      {"http://[x]/", "error: 网址的 IPv6 地址无效"},
      {"http://[::1]x/", "error: 网址的 IPv6 地址无效"},
      {"http://example.com:65536/", "error: 网址的端口无效"},
      {"http://example.com:8a/", "error: 网址的端口无效"},
  });
}

// The parts the bridge examines in a deep link: scheme in lower case, host and path as
// written, the query playing no part.
TEST(Url, DeepLinkParts) {
  struct Link {
    std::string input, scheme, host, path;
  };
  const Link links[] = {
      {"quorvane://bridge/connect?from=web", "quorvane", "bridge", "/connect"},
      {"QUORVANE://bridge/open", "quorvane", "bridge", "/open"},
      {"quorvane://bridge/open?next=中文 空格", "quorvane", "bridge", "/open"},
      {"quorvane://bridge/open#x|y", "quorvane", "bridge", "/open"},
      {"quorvane://BRIDGE/open", "quorvane", "BRIDGE", "/open"},
      {"quorvane://bridge/connect/", "quorvane", "bridge", "/connect/"},
      {"quorvane://bridge/start", "quorvane", "bridge", "/start"},
      {"quorvane://other/open", "quorvane", "other", "/open"},
      {"quorvane:bridge/open", "quorvane", "", "bridge/open"},
  };
  for (const auto& l : links) {
    const auto url = common::url::parse(l.input);
    // ASSERT stops the test before url is dereferenced without a value. The streamed error() is
    // evaluated only when the assertion fails, so it is not called on a parsed URL.
    ASSERT_TRUE(url) << l.input << ": " << url.error();
    EXPECT_EQ(url->scheme(), l.scheme) << l.input;
    EXPECT_EQ(url->encoded_host(), l.host) << l.input;
    EXPECT_EQ(url->encoded_path(), l.path) << l.input;
  }
}

// The parts the relay checks in its upstream base: scheme, host, credentials, query and
// fragment, and the path it appends the route to.
TEST(Url, RelayBaseParts) {
  struct Base {
    std::string input;
    bool acceptable;  // http(s), a host, no credentials, no query, no fragment
    std::string host_and_port, path;
  };
  // The rows marked false still parse and still have their host and path compared. They differ
  // from an acceptable base in one respect each: a query, a fragment, a user name or the scheme.
  const Base bases[] = {
      {"https://api.example/api", true, "api.example", "/api"},
      {"HTTPS://API.Example:8443/v2/", true, "api.example:8443", "/v2/"},
      {"http://127.0.0.1:9/", true, "127.0.0.1:9", "/"},
      {"https://例子.测试/api", true, "xn--fsqu00a.xn--0zwm56d", "/api"},
      {"https://api.example/my api", true, "api.example", "/my%20api"},
      {"https://api.example/api?", false, "api.example", "/api"},
      {"https://api.example/api#f", false, "api.example", "/api"},
      {"https://user@api.example/api", false, "api.example", "/api"},
      {"ftp://api.example/api", false, "api.example", "/api"},
  };
  for (const auto& b : bases) {
    const auto url = common::url::parse(b.input);
    ASSERT_TRUE(url) << b.input << ": " << url.error();
    // Presence is what counts, not content: the bare question mark in /api? already makes
    // has_query() true, although no query text follows it.
    const bool acceptable = (url->scheme() == "http" || url->scheme() == "https") &&
                            url->has_authority() && !url->encoded_host().empty() &&
                            !url->has_userinfo() && !url->has_query() && !url->has_fragment();
    EXPECT_EQ(acceptable, b.acceptable) << b.input;
    EXPECT_EQ(url->encoded_host_and_port(), b.host_and_port) << b.input;
    EXPECT_EQ(url->encoded_path(), b.path) << b.input;
  }
}

}  // namespace
