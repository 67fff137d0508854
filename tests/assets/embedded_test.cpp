// The asset table built from web/ into this executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "context/assets/page_scripts.hpp"
#include "context/assets/serve.hpp"

namespace context::assets {
namespace {

TEST(EmbeddedAssets, EveryKeyIsFoundInItsOwnSlot) {
  const AssetProvider& p = embedded_assets();
  ASSERT_GT(p.assets.size(), 0u);
  // One displacement serves up to five keys, rounded up: 11 keys give (11 + 4) / 5 = 3.
  EXPECT_EQ(p.assets.displacements.size(), (p.assets.size() + 4) / 5);
  for (const auto& entry : p.assets.entries) {
    const std::string_view* found = p.assets.find(entry.first);
    ASSERT_NE(found, nullptr) << entry.first;
    // Compares addresses, not contents: find() must return the value inside this very entry, even
    // if another asset has equal bytes.
    EXPECT_EQ(found, &entry.second) << entry.first;
    EXPECT_TRUE(entry.first.starts_with('/')) << entry.first;
    EXPECT_TRUE(p.get(entry.first).has_value()) << entry.first;
    std::string off(entry.first);
    // Flipping bit 0x20 changes the case of a final letter, so "/index.html" becomes
    // "/index.htmL", which must not be found.
    off.back() = static_cast<char>(off.back() ^ 0x20);
    EXPECT_EQ(p.assets.find(off), nullptr) << off;
  }
}

TEST(EmbeddedAssets, ScriptDigestsCoverEveryScriptInOrder) {
  const AssetProvider& p = embedded_assets();
  std::vector<std::string> expected;
  for (const auto& entry : p.assets.entries) {
    if (entry.first.ends_with(".js") || entry.first.ends_with(".mjs")) {
      expected.push_back(csp_digest(*p.get(entry.first)));
    }
  }
  // Entries lie in slot order, which follows the hash, while script_digests is expected in sorted
  // order.
  std::sort(expected.begin(), expected.end());
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::vector<std::string>(p.script_digests.begin(), p.script_digests.end()), expected);
}

TEST(EmbeddedAssets, ShellLoadsOnlyPackagedScriptsAndItsPolicyAdmitsItsInlineScripts) {
  const AssetProvider& p = embedded_assets();
  // The query and the fragment must not take part in the lookup.
  const AppResponse shell = serve(p, "qvxapp://localhost/index.html?theme=dark#/settings");
  ASSERT_EQ(shell.status, 200);
  EXPECT_EQ(shell.content_type, "text/html");
  EXPECT_NE(shell.body.find("<div id=\"app\">"), std::string::npos);
  // Relies on the header order: the policy is the second header.
  const std::string policy = shell.headers.at(1).second;
  const auto scripts = inline_scripts(shell.body);
  ASSERT_FALSE(scripts.empty());
  for (const auto script : scripts) {
    EXPECT_NE(policy.find(inline_script_digest(script)), std::string::npos);
  }
  // The "re" delimiter is needed because the pattern itself contains )", which would end a plain
  // raw string. The \s before src keeps data-src from matching.
  const std::regex src(R"re(<script[^>]*\ssrc="([^"]+)")re", std::regex::icase);
  int module_scripts = 0;
  for (auto it = std::sregex_iterator(shell.body.begin(), shell.body.end(), src);
       it != std::sregex_iterator(); ++it) {
    const std::string url = (*it)[1];
    ASSERT_TRUE(url.starts_with("./")) << "script from outside the package: " << url;
    // Dropping "./" turns "./assets/a.js" into "assets/a.js", to be joined to the host's root.
    const AppResponse script = serve(p, "qvxapp://localhost/" + url.substr(2));
    // The status alone wouldn't reveal a missing script, since the shell is then served with
    // status 200; the content type does.
    EXPECT_EQ(script.content_type, "text/javascript") << url;
    ++module_scripts;
  }
  EXPECT_GE(module_scripts, 1);
}

TEST(EmbeddedAssets, MissingScriptGetsTheShell) {
  const AssetProvider& p = embedded_assets();
  const AppResponse r = serve(p, "qvxapp://localhost/assets/not-there-123.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(r.body, serve(p, "qvxapp://localhost/").body);
}

}  // namespace
}  // namespace context::assets
