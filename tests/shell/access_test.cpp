/*
 * Checks which commands a page may call, judged by command name, window label and page origin, and
 * which URLs an admitted fetch may reach. The tests share one authority built from the real
 * context, and the decide helper turns its verdict into text so that tables of cases can compare
 * it. A fetch passes two gates in order: the authority admits the command and hands back its
 * scopes, then check_url_scope tests the URL against them. The last test exercises the URL
 * patterns on their own.
 */
#include <gtest/gtest.h>

#include "context/access.hpp"
#include "context/url_pattern.hpp"
#include "context/context.hpp"
#include "desktop/app_scheme.hpp"

namespace {

const context::Authority& authority() {
  // The context is built once, on first use, and lives until the process ends, because the
  // returned reference points into it.
  static const auto ctx = context::build(&desktop::placeholder_asset);
  return *ctx.authority;
}

std::string decide(std::string_view command, std::string origin = "qvxapp://localhost",
                   std::string window = "main") {
  // One label serves as both window and webview. A refusal becomes its error text, so a single
  // string comparison checks the verdict and the message together.
  const auto admitted = authority().decide(command, {.window = window, .webview = window, .origin = origin});
  return admitted ? "allowed" : admitted.error();
}

TEST(AccessDecision, CommandsFromTheLocalMainWindow) {
  struct Case {
    std::string_view command;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"bridge_info", true},
      {"storage_batch", true},
      {"storage_batch_raw", true},
      {"desktop_call", true},
      {"plugin:http|fetch", true},
      {"plugin:http|fetch_read_body", true},
      {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:webview|internal_toggle_devtools", true},
      {"plugin:resources|close", true},
      {"plugin:app|desktop_version", true},
      {"plugin:dialog|open", false},
      {"plugin:dialog|message", false},
      {"plugin:deep-link|get_current", false},
      {"plugin:window|set_size", false},
      {"plugin:window|start_dragging", false},
      {"plugin:window|toggle_maximize", false},
      {"plugin:window|close", false},
      {"plugin:app|exit", false},
      {"plugin:webview|create_webview_window", false},
      {"Bridge_Info", false},
      {"BRIDGE_INFO", false},
      {"no_such_command", false},
      {"plugin:http|nope", false},
      {"", false},
  };
  // Names in the wrong case, unknown names and the empty name get the same refusal as
  // plugin:dialog|open, so the text does not tell whether a command exists.
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.command),
              c.allowed ? "allowed" : "Command " + std::string(c.command) + " not allowed by ACL")
        << c.command;
  }
}

TEST(AccessDecision, OriginAndWindowDecide) {
  struct Case {
    std::string origin, window;
    bool allowed;
  };
  // Origin and label must both match. The label is compared exactly, so "Main" is refused, and a
  // web origin is refused even when its host resembles the local scheme.
  const std::vector<Case> cases = {
      {"qvxapp://localhost", "main", true},
      {"qvxipc://localhost", "main", true},
      {"qvxapp://localhost", "other", false},
      {"qvxapp://localhost", "Main", false},
      {"qvxapp://localhost", "", false},
      {"", "main", false},  // no origin sent: remote
      {"null", "main", false},
      {"https://qvxapp.localhost", "main", false},
      {"http://127.0.0.1:17860", "main", false},
      {"https://example.com", "main", false},
      {"not a url", "main", false},
  };
  for (const auto& c : cases) {
    // One application command and one plugin command must give the same verdict for each row.
    for (const char* command : {"bridge_info", "plugin:http|fetch"}) {
      EXPECT_EQ(decide(command, c.origin, c.window),
                c.allowed ? "allowed" : "Command " + std::string(command) + " not allowed by ACL")
          << command << " from " << c.origin << " in " << c.window;
    }
  }
}

TEST(AccessDecision, FetchScopeAdmitsHttpAndHttpsOnly) {
  const auto admitted = authority().decide("plugin:http|fetch", {.window = "main", .webview = "main",
                                                                 .origin = "qvxapp://localhost"});
  ASSERT_TRUE(admitted);
  ASSERT_EQ(admitted->scopes.size(), 1u);
  struct Case {
    std::string url;
    bool allowed;
  };
  // The scheme decides: host, port, path, query and fragment vary freely among the admitted rows,
  // and upper case is accepted. Text that is no URL gets the same error as a refused scheme.
  const std::vector<Case> cases = {
      {"https://api.example.com/v1/chat", true},
      {"http://example.com", true},
      {"http://127.0.0.1:17860/api/v1/models", true},
      {"https://example.com:8443/a/b?q=1&r=2#frag", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"http://[::1]:8080/x", true},
      {"https://example.com/?", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"ws://127.0.0.1:17860/v1", false},
      {"wss://example.com/", false},
      {"data:text/plain,hello", false},
      {"javascript:alert(1)", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    const auto checked = context::check_url_scope(admitted->scopes, c.url);
    if (c.allowed) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error();
    } else {
      // ASSERT leaves the test here, so error() is not read from a result that holds none.
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error(), "url not allowed on the configured scope: " + c.url);
    }
  }
  // The other four fetch commands carry the scope but test no URL.
  for (const char* command : {"plugin:http|fetch_send", "plugin:http|fetch_read_body",
                              "plugin:http|fetch_cancel", "plugin:http|fetch_cancel_body"}) {
    EXPECT_EQ(decide(command), "allowed") << command;
  }
}

TEST(AccessDecision, NotFoundTexts) {
  EXPECT_EQ(context::not_found_text("storage_batch"), "Command storage_batch not found");
  // The plugin prefix is dropped: "plugin:window|title" is reported as "title".
  EXPECT_EQ(context::not_found_text("plugin:window|title"), "Command title not found");
}

TEST(UrlPattern, PortsPathsQueriesAndFragments) {
  auto pattern = [](std::string_view p) { return context::UrlPattern::parse(p).value(); };
  EXPECT_TRUE(pattern("https://**").matches("https://a.b/c?d#e"));
  // A pattern without a port admits only the default port of its scheme, 443 for https, so 444 is
  // refused. The next pattern spells out ":*" to admit it.
  EXPECT_FALSE(pattern("https://**").matches("https://a.b:444/"));
  EXPECT_TRUE(pattern("https://*:*/*").matches("https://a.b:444/"));
  // The wildcards cover host, port and path but not the scheme.
  EXPECT_FALSE(pattern("https://*:*/*").matches("http://a.b:444/"));
  EXPECT_TRUE(pattern("http://example.com/api/*").matches("http://example.com/api/x"));
  EXPECT_FALSE(pattern("http://example.com/api/*").matches("http://example.com/other"));
  EXPECT_FALSE(context::UrlPattern::parse("no scheme").has_value());
}

}  // namespace
