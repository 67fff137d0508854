/*
 * Runs the bridge's header checks, relay routing, address parsing and deep-link matching over
 * tables of inputs and expected answers. The functions are called directly, with no server
 * running, and each table holds close misses next to the accepted forms. Two tests change
 * environment variables, which belong to the whole process, so they clear them before the first
 * check and again at the end.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "bridge/checks.hpp"
#include "bridge/relay/relay.hpp"
#include "bridge/state.hpp"

namespace {

// A null host stands for an absent header, which is a different input from an empty one, though
// both are refused.
struct HostCase {
  const char* host;  // nullptr: no Host header
  bool allowed;
};

TEST(Checks, HostHeaderTable) {
  const HostCase cases[] = {
      {"127.0.0.1:17860", true},
      {"localhost:17860", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"LOCALHOST:17860", false},
      {"localhost.:17860", false},
      {"127.0.0.1.:17860", false},
      {"[::1]:17860", false},
      {"[0:0:0:0:0:0:0:1]:17860", false},
      {"", false},
      {nullptr, false},
      {"localhost.evil.example:17860", false},
      {"127.0.0.1.nip.io:17860", false},
      {"user@localhost:17860", false},
      {"localhost:17860@evil.example", false},
      {"localhost:17861", false},
      {"localhost:017860", false},
      {" localhost:17860", false},
      {"localhost:17860 ", false},
      {"127.1:17860", false},
      {"2130706433:17860", false},
      {"localhost:17860\x7f", false},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> host;
    if (c.host != nullptr) host = c.host;
    EXPECT_EQ(bridge::host_allowed(host, 17860), c.allowed) << (c.host ? c.host : "(absent)");
  }
  EXPECT_TRUE(bridge::host_allowed("localhost:4000", 4000));
  EXPECT_FALSE(bridge::host_allowed("localhost:17860", 4000));
}

TEST(Checks, OriginTable) {
  const std::vector<std::string> web = {"https://tessaly.ai", "https://www.tessaly.ai"};
  const std::pair<const char*, bool> cases[] = {
      {"qvxapp://localhost", true},
      {"http://qvxapp.localhost", true},
      {"https://qvxapp.localhost", true},
      {"https://tessaly.ai", true},
      {"https://www.tessaly.ai", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1", true},
      {"http://[::1]:8080", true},
      {"http://localhost", true},
      {"HTTP://LOCALHOST:3000", true},
      {"http://127.1", true},
      {"http://0x7f.0.0.1:80", true},
      {"http://2130706433", true},
      {"http://[0:0:0:0:0:0:0:1]", true},
      {"http://localhost.example", false},
      {"http://localhost.", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.nip.io", false},
      {"ws://localhost", false},
      {"wss://127.0.0.1", false},
      {"file://localhost", false},
      {"null", false},
      {"", false},
      {"http://user@localhost", false},
      {"http://localhost@evil.example", false},
      {"https://tessaly.ai.evil.example", false},
      {"https://tessaly.ai/", false},
      {"http://tessaly.ai", false},
      {"https://TESSALY.AI", false},
      {"qvxapp://localhost/", false},
      {"QVXAPP://localhost", false},
      {"http://qvxapp.localhost:80", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://127.0.0.2", false},
      {"http://localhost:99999", false},
      {"http://localhost\xc3\xa9", false},
      {"http://%6cocalhost", true},
  };
  for (const auto& [origin, trusted] : cases) {
    EXPECT_EQ(bridge::origin_trusted(origin, web), trusted) << origin;
  }
}

TEST(Checks, WebOriginsComeFromTheEnvironment) {
  ::unsetenv("QVX_WEB_ORIGINS");
  EXPECT_EQ(bridge::web_origins_from_environment(),
            (std::vector<std::string>{"https://tessaly.ai", "https://www.tessaly.ai"}));
  ::setenv("QVX_WEB_ORIGINS", "https://a.example, https://b.example:8443", 1);
  // A set variable replaces the built-in pair rather than adding to it; entries are split at
  // commas and the space after a comma is dropped.
  EXPECT_EQ(bridge::web_origins_from_environment(),
            (std::vector<std::string>{"https://a.example", "https://b.example:8443"}));
  ::setenv("QVX_WEB_ORIGINS", " , ", 1);
  EXPECT_EQ(bridge::web_origins_from_environment().size(), 2u);
  ::unsetenv("QVX_WEB_ORIGINS");
}

// Method and path must both match, and a trailing slash is a different path. In the v1beta form
// the model name must be non-empty and free of slashes but may hold colons, since the action
// follows the last one: a:b:generateContent is model a:b. The streaming and plain actions share a
// route.
TEST(Relay, RouteTable) {
  using bridge::http::Route;
  const std::tuple<const char*, const char*, std::optional<Route>> cases[] = {
      {"POST", "/api/v1/messages", Route::kMessages},
      {"POST", "/api/v1/chat/completions", Route::kChatCompletions},
      {"POST", "/api/v1/responses", Route::kResponses},
      {"POST", "/api/v1beta/models/gemini-pro:generateContent", Route::kGenerateContent},
      {"POST", "/api/v1beta/models/m:streamGenerateContent", Route::kGenerateContent},
      {"POST", "/api/v1beta/models/a:b:generateContent", Route::kGenerateContent},
      {"GET", "/api/v1/models", Route::kModels},
      {"GET", "/api/v1/messages", std::nullopt},
      {"POST", "/api/v1/models", std::nullopt},
      {"POST", "/api/v1beta/models/:generateContent", std::nullopt},
      {"POST", "/api/v1beta/models/a/b:generateContent", std::nullopt},
      {"POST", "/api/v1beta/models/m:countTokens", std::nullopt},
      {"POST", "/api/v1/messages/", std::nullopt},
      {"PUT", "/api/v1/messages", std::nullopt},
  };
  for (const auto& [method, path, route] : cases) {
    EXPECT_EQ(bridge::http::match_route(method, path), route) << method << " " << path;
  }
}

// The path picks the shape: v1/messages gets a body with no code field, v1beta paths get the
// numeric status with its reason phrase, and the others checked get the string code with a null
// param. Bodies are compared as whole strings, so key order counts.
TEST(Relay, ErrorBodiesTakeTheDialectOfThePath) {
  using bridge::http::protocol_error_body;
  EXPECT_EQ(protocol_error_body("/api/v1/messages", 401, "authentication_required",
                                "An independent API key is required"),
            R"({"error":{"message":"An independent API key is required","type":"invalid_request_error"},"type":"error"})");
  EXPECT_EQ(protocol_error_body("/api/v1/chat/completions", 401, "authentication_required",
                                "An independent API key is required"),
            R"({"error":{"code":"authentication_required","message":"An independent API key is required","param":null,"type":"invalid_request_error"}})");
  EXPECT_EQ(protocol_error_body("/api/v1beta/models/m:countTokens", 404, "not_found",
                                "API endpoint not found"),
            R"({"error":{"code":404,"message":"API endpoint not found","status":"Not Found"}})");
  EXPECT_EQ(protocol_error_body("/api/v1beta/x", 413, "input_limit_exceeded", "m"),
            R"({"error":{"code":413,"message":"m","status":"Payload Too Large"}})");
  // 599 has no standard reason phrase, so the status text falls back to ERROR.
  EXPECT_EQ(protocol_error_body("/api/v1beta/x", 599, "c", "m"),
            R"({"error":{"code":599,"message":"m","status":"ERROR"}})");
  EXPECT_EQ(protocol_error_body("/v1", 403, "untrusted_origin", "m"),
            R"({"error":{"code":"untrusted_origin","message":"m","param":null,"type":"invalid_request_error"}})");
}

// A base address may not carry a query, a fragment or user data, and a bare ? at the end already
// counts as a query. The refused addresses share one message.
TEST(Relay, UpstreamBaseTable) {
  const std::pair<const char*, bool> cases[] = {
      {"https://tessaly.ai/api", true},
      {"http://127.0.0.1:8080", true},
      {"HTTPS://Example.com/v2/", true},
      {"http://[::1]:9000/api", true},
      {"ftp://example.com/api", false},
      {"https://example.com/api?x=1", false},
      {"https://example.com/api?", false},
      {"https://example.com/api#f", false},
      {"https://user@example.com/api", false},
      {"https://user:pw@example.com/api", false},
      {"example.com/api", false},
      {"", false},
      {"https:///api", true},  // as in a browser: the host is "api"
      {"https://", false},
  };
  for (const auto& [url, ok] : cases) {
    auto base = bridge::http::parse_upstream(url);
    EXPECT_EQ(base.has_value(), ok) << url;
    if (!ok) {
      EXPECT_EQ(base.error(), "API 云端地址配置错误") << url;
    }
  }
  auto v2 = bridge::http::parse_upstream("https://example.com/v2/");
  ASSERT_TRUE(v2);
  // The base path takes the place of the leading /api of the request: /v2 plus /v1/models. With a
  // base of /api, as below, the path comes out unchanged.
  EXPECT_EQ(bridge::http::upstream_target(*v2, "/api/v1/models", std::nullopt), "/v2/v1/models");
  auto api = bridge::http::parse_upstream("http://h:81/api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->host_header, "h:81");
  EXPECT_EQ(bridge::http::upstream_target(*api, "/api/v1/messages", "beta=true"),
            "/api/v1/messages?beta=true");
  auto root = bridge::http::parse_upstream("http://h///");
  ASSERT_TRUE(root);
  // All three trailing slashes of the base are dropped, which leaves an empty prefix. An empty
  // query still yields a ?, while nullopt above adds none, so the two must not be merged.
  EXPECT_EQ(bridge::http::upstream_target(*root, "/api/v1/models", ""), "/v1/models?");

  // Addresses as a browser reads them: host lower-cased and internationalised, default port
  // dropped, characters outside the URI grammar percent-encoded.
  struct Read {
    const char* url;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  // An explicit 443 and an omitted port read the same for https, and the path loses its trailing
  // slash, so /v2/ is kept as /v2.
  const Read reads[] = {
      {"https://api.example/api", "api.example", 443, "/api"},
      {"HTTPS://API.Example:8443/v2/", "api.example", 8443, "/v2"},
      {"https://api.example:443/api", "api.example", 443, "/api"},
      {"https://\xe4\xbe\x8b\xe5\xad\x90.\xe6\xb5\x8b\xe8\xaf\x95/api", "xn--fsqu00a.xn--0zwm56d", 443, "/api"},
      {"https://api.example/my api", "api.example", 443, "/my%20api"},
  };
  for (const auto& r : reads) {
    auto base = bridge::http::parse_upstream(r.url);
    ASSERT_TRUE(base) << r.url;
    EXPECT_EQ(base->host, r.host) << r.url;
    EXPECT_EQ(base->port, r.port) << r.url;
    EXPECT_EQ(base->path, r.path) << r.url;
  }
  for (const char* url : {"https://:pw@api.example/api", "https://api.example:99999/", "https://", "not a url"}) {
    auto base = bridge::http::parse_upstream(url);
    ASSERT_FALSE(base) << url;
    EXPECT_EQ(base.error(), "API 云端地址配置错误") << url;
  }
}

TEST(Relay, ConfiguredUpstreamReadsTheEnvironment) {
  ::unsetenv("QVX_API_UPSTREAM_URL");
  auto def = bridge::http::configured_upstream();
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->tls);
  EXPECT_EQ(def->path, "/api");
  ::setenv("QVX_API_UPSTREAM_URL", "", 1);
  // Set but empty is not the same as unset: it gives an error instead of the default address.
  EXPECT_FALSE(bridge::http::configured_upstream());
  // Read as a browser reads an address: surrounding spaces do not count.
  ::setenv("QVX_API_UPSTREAM_URL", " http://127.0.0.1:1", 1);
  EXPECT_TRUE(bridge::http::configured_upstream());
  ::setenv("QVX_API_UPSTREAM_URL", "http://127.0.0.1:0", 1);
  // Port 0 parses as a number but is refused, because nothing can be reached on it.
  EXPECT_FALSE(bridge::http::configured_upstream());
  ::unsetenv("QVX_API_UPSTREAM_URL");
}

TEST(Relay, SplitTarget) {
  auto t = bridge::http::split_target("/api/v1/messages?beta=true");
  EXPECT_EQ(t.path, "/api/v1/messages");
  EXPECT_EQ(t.query, "beta=true");
  t = bridge::http::split_target("/v1");
  EXPECT_EQ(t.path, "/v1");
  // Without a ? the query has no value at all, the distinction upstream_target() relies on.
  EXPECT_FALSE(t.query);
  t = bridge::http::split_target("http://127.0.0.1:17860/api/v1/models?a");
  EXPECT_EQ(t.path, "/api/v1/models");
  EXPECT_EQ(t.query, "a");
  // A target may also be a full address; scheme, host and port are then cut off, and an empty
  // remainder becomes /.
  t = bridge::http::split_target("http://127.0.0.1:17860");
  EXPECT_EQ(t.path, "/");
}

// The scheme ignores case, but host and path are matched exactly, so BRIDGE, Open and connect/
// fail. A query or fragment does not matter, even with raw spaces or non-ASCII text in it, and
// whitespace around the link is dropped. A port or user part is refused.
TEST(State, DeepLinkTable) {
  const std::pair<const char*, bool> cases[] = {
      {"quorvane://bridge/connect", true},
      {"quorvane://bridge/open", true},
      {"quorvane://bridge/connect?from=web", true},
      {"QUORVANE://bridge/open", true},
      {"quorvane://bridge/open#x", true},
      {"quorvane://bridge/open?next=\xe4\xb8\xad\xe6\x96\x87 \xe7\xa9\xba\xe6\xa0\xbc", true},
      {"quorvane://bridge/open#x|y", true},
      {"  quorvane://bridge/open\n", true},
      {"quorvane://BRIDGE/open", false},
      {"quorvane://bridge/connect/", false},
      {"quorvane://bridge/start", false},
      {"quorvane://other/open", false},
      {"quorvane://bridge/Open", false},
      {"quorvane:bridge/open", false},
      {"https://bridge/open", false},
      {"quorvane://bridge:1/open", false},
      {"quorvane://x@bridge/open", false},
      {"not a url", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(bridge::is_bridge_deep_link(url), ok) << url;
}

TEST(State, ConfigScriptIsFixed) {
  bridge::BridgeState state;
  // Compared as one string, so key order, spacing and the closing semicolon are part of the check.
  // Both addresses carry port 17860 from a default BridgeState.
  EXPECT_EQ(bridge::config_script(state),
            R"(window.__QVX_BRIDGE_CONFIG__ = {"apiUrl":"http://127.0.0.1:17860/api","url":"ws://127.0.0.1:17860/v1"};)");
}

}  // namespace
