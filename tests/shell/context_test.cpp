/*
 * Checks the application context that context::build produces from the desktop's placeholder
 * assets: its configuration and package values, its permission manifests, and the access table
 * resolved from them. The tests share one context and read it in two layers, first the manifests
 * that say which commands a permission allows or denies, then the table of commands finally
 * granted. The last test ties both layers to the IPC command table, so a command added in one
 * place alone makes it fail. Many expectations are exact counts, so adding a permission or a grant
 * means changing the numbers here too.
 */
#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "app/commands.hpp"
#include "context/context.hpp"
#include "desktop/app_scheme.hpp"

namespace {

// Built on the first call and kept until the process ends, so the tests can hold references into
// it. It is const because they share it: a change made by one test would show in the next.
const context::Context& ctx() {
  static const context::Context built = context::build(&desktop::placeholder_asset);
  return built;
}

TEST(Context, ConfigurationValues) {
  const auto& config = ctx().config;
  EXPECT_EQ(config.display_name(), "Tessaly AI");
  EXPECT_EQ(config.version, "3.8.3");
  EXPECT_EQ(config.identifier, "ai.quorvane.desktop");
  // Stops the test here when the count is off, since front() of an empty list is undefined.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& main = config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.url, "index.html");
  EXPECT_EQ(main.title, "Tessaly AI");
  EXPECT_FALSE(main.create);
  EXPECT_EQ(main.width, 960);
  EXPECT_EQ(main.height, 680);
  EXPECT_EQ(main.min_width, std::optional<double>(380));
  EXPECT_EQ(main.min_height, std::optional<double>(580));
  EXPECT_FALSE(main.drag_drop);
  EXPECT_TRUE(main.resizable);
  EXPECT_FALSE(config.security.csp.has_value());
  EXPECT_EQ(config.build.dev_url.buffer(), "http://localhost:1007/");
  EXPECT_EQ(config.bundle.icons.front(), "icons/32x32.png");
  EXPECT_EQ(config.bundle.external_bin, std::vector<std::string>{"binaries/rg"});
  // Compared as parsed JSON, so the order of keys and the spacing do not matter, while a missing
  // or extra key does.
  EXPECT_EQ(boost::json::value(config.plugins),
            boost::json::parse(R"({"deep-link":{"desktop":{"schemes":["quorvane"]}}})"));
}

TEST(Context, PackageInformationAndIcons) {
  const auto& package = ctx().package;
  EXPECT_EQ(package.name, "Tessaly AI");
  // The two empty strings are the pre-release and build parts; to_string() then adds neither "-"
  // nor "+".
  EXPECT_EQ(package.version, (context::SemVer{3, 8, 3, "", ""}));
  EXPECT_EQ(package.version.to_string(), "3.8.3");
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Tessaly AI 桌面客户端");
  EXPECT_EQ(package.crate_name, "quorvaneai");
  EXPECT_EQ(ctx().default_window_icon.width, 32);
  EXPECT_EQ(ctx().default_window_icon.height, 32);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(ctx().default_window_icon.rgba.size(), 4096u);
  EXPECT_FALSE(ctx().app_icon.has_value());
  EXPECT_FALSE(ctx().tray_icon.has_value());
  EXPECT_TRUE(ctx().plugin_scripts.empty());
}

TEST(Context, SemverParsing) {
  EXPECT_EQ(context::parse_semver("1.0.0-rc.1+abc")->to_string(), "1.0.0-rc.1+abc");
  // In order: empty text, two numbers, four numbers, a leading zero, a letter for a number, and a
  // "-" or "+" with nothing after it.
  for (const char* bad : {"", "3.8", "3.8.3.1", "03.8.3", "3.8.x", "3.8.3-", "3.8.3+"}) {
    EXPECT_FALSE(context::parse_semver(bad).has_value()) << bad;
  }
}

TEST(Manifests, FourteenManifestsWithTheirPermissionCounts) {
  const auto& table = ctx().authority->manifests();
  // Listed in the table's own iteration order, which puts "__app-acl__" first because '_' sorts
  // before 'c'. The loop below steps through both side by side, so a new manifest must go in at
  // its sorted place.
  const std::vector<std::pair<std::string, std::size_t>> expected = {
      {"__app-acl__", 32}, {"core", 0}, {"core:app", 32}, {"core:event", 8},
      {"core:image", 10}, {"core:menu", 44}, {"core:path", 16}, {"core:resources", 2},
      {"core:tray", 24}, {"core:webview", 36}, {"core:window", 158}, {"deep-link", 8},
      {"dialog", 10}, {"http", 10}};
  ASSERT_EQ(table.size(), expected.size());
  auto it = table.begin();
  std::size_t total = 0, allow = 0;
  for (const auto& [name, count] : expected) {
    EXPECT_EQ(it->first, name);
    EXPECT_EQ(it->second.permissions.size(), count) << name;
    // The application's own manifest is the one without a default group, so its permissions have
    // to be granted by name.
    EXPECT_EQ(it->second.default_group.has_value(), name != "__app-acl__") << name;
    for (const auto& [id, p] : it->second.permissions) {
      ++total;
      EXPECT_EQ(p.identifier, id);
      // A permission names a single command, on the allow side or on the deny side, never both.
      EXPECT_EQ(p.allow.size() + p.deny.size(), 1u);
      if (id.starts_with("allow-")) {
        ++allow;
        EXPECT_EQ(p.allow.size(), 1u);
      }
    }
    ++it;
  }
  // The counts listed above add up to 390, and half of them, 195, are "allow-" permissions.
  EXPECT_EQ(total, 390u);
  EXPECT_EQ(allow, 195u);
}

TEST(Manifests, ExpansionRules) {
  const auto& table = ctx().authority->manifests();
  // "core:image:allow-new" loses its "core:" and becomes the command key "plugin:image|new", the
  // form in which the access table stores it.
  EXPECT_EQ(context::expand(table, {"core:image:allow-new", "core:menu:allow-new", "core:tray:allow-new"}).allowed,
            (std::vector<std::string>{"plugin:image|new", "plugin:menu|new", "plugin:tray|new"}));
  // Both permissions lead to the same command, which is listed once.
  EXPECT_EQ(context::expand(table, {"dialog:allow-ask", "dialog:allow-message"}).allowed,
            std::vector<std::string>{"plugin:dialog|message"});
  // The order is part of the expectation: save comes before open, so the result is not sorted by
  // name.
  EXPECT_EQ(context::expand(table, {"dialog:default"}).allowed,
            (std::vector<std::string>{"plugin:dialog|message", "plugin:dialog|save", "plugin:dialog|open"}));
  EXPECT_EQ(context::expand(table, {"dialog:deny-confirm"}).denied, std::vector<std::string>{"plugin:dialog|message"});
  const auto core = context::expand(table, {"core:default"});
  // A group of groups is followed down to its commands. The core plugins' rows in the table test
  // below, from "plugin:app" to "plugin:window" without http, also add up to 92.
  EXPECT_EQ(core.allowed.size(), 92u);
  EXPECT_TRUE(core.denied.empty());
}

TEST(Access, ResolvedTableShape) {
  const auto& access = ctx().authority->access();
  EXPECT_EQ(access.allowed_commands.size(), 113u);
  EXPECT_TRUE(access.denied_commands.empty());
  EXPECT_TRUE(access.global_scopes.empty());
  EXPECT_TRUE(access.has_app_acl);
  ASSERT_EQ(access.command_scopes.size(), 5u);
  // The HTTP commands are the ones that carry a scope, and the ids are fixed numbers from 1 to 5.
  // A command missing from this map must have no scope id at all.
  const std::map<std::string, std::uint64_t> ids = {{"plugin:http|fetch", 1},
                                                     {"plugin:http|fetch_cancel", 2},
                                                     {"plugin:http|fetch_send", 3},
                                                     {"plugin:http|fetch_read_body", 4},
                                                     {"plugin:http|fetch_cancel_body", 5}};
  std::map<std::string, std::size_t> by_prefix;
  for (const auto& [name, entries] : access.allowed_commands) {
    // Must hold before front() is used; it also shows that no command was granted twice.
    ASSERT_EQ(entries.size(), 1u) << name;
    const auto& e = entries.front();
    EXPECT_TRUE(e.local);
    EXPECT_EQ(e.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(e.webviews.empty());
    const auto id = ids.find(name);
    EXPECT_EQ(e.scope_id, id == ids.end() ? std::nullopt : std::optional<std::uint64_t>(id->second)) << name;
    const auto bar = name.find('|');
    // "plugin:menu|new" counts under "plugin:menu"; a name without a bar is one of the
    // application's own and counts under the empty key. The sixteen there and the plugins' rows
    // make up the 113 commands checked above.
    ++by_prefix[bar == std::string::npos ? "" : name.substr(0, bar)];
  }
  EXPECT_EQ(by_prefix, (std::map<std::string, std::size_t>{{"", 16},
                                                           {"plugin:app", 8},
                                                           {"plugin:event", 4},
                                                           {"plugin:http", 5},
                                                           {"plugin:image", 5},
                                                           {"plugin:menu", 22},
                                                           {"plugin:path", 8},
                                                           {"plugin:resources", 1},
                                                           {"plugin:tray", 12},
                                                           {"plugin:webview", 4},
                                                           {"plugin:window", 28}}));
  for (const auto& [id, scope] : access.command_scopes) {
    ASSERT_EQ(scope.allow.size(), 4u);
    EXPECT_EQ(scope.allow[0], boost::json::parse(R"({"url":"https://**"})"));
    EXPECT_EQ(scope.allow[3], boost::json::parse(R"({"url":"https://*:*/*"})"));
    EXPECT_TRUE(scope.deny.empty());
  }
}

// The page's own commands stand in two tables: the IPC command table, which runs them, and the
// "__app-acl__" manifest, which admits them. A name in one only is a command that the access
// table refuses, or one that it admits and no handler takes.
TEST(Access, OwnCommandsAreExactlyThoseOfTheCommandTable) {
  std::set<std::string> handled;
  for (const auto& entry : app::command_table()) handled.emplace(entry.name);
  std::set<std::string> allowed, denied;
  // at() throws when the manifest is missing, which fails the test instead of comparing empty
  // sets.
  for (const auto& [identifier, permission] : ctx().authority->manifests().at("__app-acl__").permissions) {
    allowed.insert(permission.allow.begin(), permission.allow.end());
    denied.insert(permission.deny.begin(), permission.deny.end());
  }
  EXPECT_EQ(allowed, handled);
  // Each own command needs a deny permission beside its allow permission, which is how 16 commands
  // come to the 32 permissions counted for this manifest.
  EXPECT_EQ(denied, handled);
  std::set<std::string> granted;
  for (const auto& [key, entries] : ctx().authority->access().allowed_commands) {
    // Keys of plugin commands start with "plugin:", so what is left are the application's own
    // commands.
    if (!key.starts_with("plugin:")) granted.insert(key);
  }
  EXPECT_EQ(granted, handled);
}

}  // namespace
