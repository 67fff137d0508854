// The project workspace in the application's own web view: the file cache that WebKitGTK gives
// the app origin keeps bytes and folders across loads, and closing a modified tab asks through
// the host's native question box (openbox on the suite's Xvfb, keys through xdotool).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"
// Xlib defines macros (Status, Bool) that the project's headers use as names: after them.
#include "../support/window_manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

constexpr std::string_view kImportWorkspace =
    "const ws = await import(new URL('./assets/workspace.js', location.href).href);";
constexpr std::string_view kConfirmTitle = "操作确认";

TEST(WorkspaceCache, TheCacheBackendOfTheAppOriginKeepsBytesAndFoldersAcrossLoads) {
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const json::value written = evaluate_json(std::string(kImportWorkspace) + R"JS(
    const cache = await ws.ProjectFileCache.open();
    await cache.remove('/cache-probe');
    await cache.writeFile('/cache-probe/a/every.bin', Uint8Array.from({ length: 256 }, (_, i) => i));
    await cache.writeFile('/cache-probe/a/deep/text.txt', '中文 text');
    await cache.rename('/cache-probe/a', '/cache-probe/b');
    return { kind: cache.kind };
  )JS");
  ASSERT_TRUE(written.is_object()) << json::serialize(written);
  const std::string kind(written.at("kind").as_string());
  EXPECT_TRUE(kind == "opfs" || kind == "indexeddb") << kind;
  std::printf("project file cache backend under the app scheme: %s\n", kind.c_str());

  ASSERT_TRUE(page().open("#/settings", "settings"));
  const json::value read = evaluate_json(std::string(kImportWorkspace) + R"JS(
    const cache = await ws.ProjectFileCache.open();
    const bytes = await cache.readFile('/cache-probe/b/every.bin');
    const tree = await cache.tree('/cache-probe');
    const result = {
      kind: cache.kind,
      every: bytes.length === 256 && bytes.every((value, index) => value === index),
      text: await cache.readTextFile('/cache-probe/b/deep/text.txt'),
      tree: JSON.stringify(tree),
      old: await cache.exists('/cache-probe/a'),
    };
    await cache.remove('/cache-probe');
    result.removed = !(await cache.exists('/cache-probe/b/every.bin'));
    return result;
  )JS");
  ASSERT_TRUE(read.is_object()) << json::serialize(read);
  EXPECT_EQ(read.at("kind").as_string(), kind);
  EXPECT_TRUE(read.at("every").as_bool());
  EXPECT_EQ(read.at("text").as_string(), "中文 text");
  EXPECT_EQ(read.at("tree").as_string(),
            R"([{"name":"b","path":"/b","type":"folder","children":[{"name":"deep","path":"/b/deep","type":"folder","children":[{"name":"text.txt","path":"/b/deep/text.txt","type":"file"}]},{"name":"every.bin","path":"/b/every.bin","type":"file"}]}])");
  EXPECT_FALSE(read.at("old").as_bool());
  EXPECT_TRUE(read.at("removed").as_bool());
}

class WorkspacePanel : public testing::Test {
 protected:
  static void SetUpTestSuite() { wm_ = std::make_unique<test_support::WindowManager>(); }
  static void TearDownTestSuite() { wm_.reset(); }

  void SetUp() override {
    if (!test_support::WindowManager::installed()) GTEST_SKIP() << "openbox and xdotool are needed (scripts/install-deps.sh)";
    ASSERT_TRUE(wm_->ready()) << "openbox did not start";
    ASSERT_NE(x_.get(), nullptr);
  }

  static std::unique_ptr<test_support::WindowManager> wm_;
  test_support::XClient x_;
};

std::unique_ptr<test_support::WindowManager> WorkspacePanel::wm_;

// Records `root` as the projects root and answers the one project folder that appears in it.
fs::path project_folder(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) return entry.path();
  }
  return {};
}

TEST_F(WorkspacePanel, ClosingAModifiedTabAsksThroughTheNativeBoxAndDecliningLeavesTheFile) {
  const fs::path root = page().home() / "WorkspaceProjects";
  fs::create_directories(root);
  fs::create_directories(page().config_directory());
  std::ofstream(page().config_directory() / "projects.json")
      << R"({"default":false,"directory":)" << js_string(root.string()) << "}";
  const std::string project = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
  ASSERT_TRUE(page().open("#/codebody?name=" + project + "&title=Confirm", "codebody"));
  const std::string container = "ws.ProjectContainer.containers.get(" + js_string(project) + ")";
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"codebody\"]')?.dataset.state === 'ready'", 120s))
      << *page().evaluate("return document.querySelector('[data-testid=\"codebody\"]')?.textContent ?? location.href;");

  const json::value opened = evaluate_json(std::string(kImportWorkspace) + "const c = " + container + R"JS(;
    await c.writeTextFile('/notes.txt', 'saved text');
    const tabs = ws.ProjectTabs.contentTabs.get(c.projectName);
    const tab = await tabs.openFile('/notes.txt');
    tabs.updateContent(tab.id, 'unsaved text');
    return { modified: tab.modified };
  )JS");
  ASSERT_TRUE(opened.is_object()) << json::serialize(opened);
  EXPECT_TRUE(opened.at("modified").as_bool());
  const fs::path folder = project_folder(root);
  ASSERT_FALSE(folder.empty());
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"tab-modified\"]') !== null"));

  // confirm() is modal and holds the main loop: click a little later, once this evaluation has
  // returned.
  ASSERT_TRUE(page().evaluate(
      "setTimeout(() => document.querySelector('[data-testid=\"tab-bar\"] .qvx-tab-close').click(), 500); return true;"));
  std::optional<::Window> box;
  ASSERT_TRUE(test_support::wait_until([&] {
    box = x_.find_property("_NET_WM_NAME", std::string(kConfirmTitle));
    return box && x_.viewable(*box);
  })) << "no native question box appeared";
  ASSERT_TRUE(test_support::activate(*box));
  ASSERT_TRUE(test_support::press("Escape"));

  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"tab-bar\"] .qvx-tab') === null"));
  std::ifstream in(folder / "notes.txt");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "saved text");
  ASSERT_TRUE(page().open("#/skills", "skills"));
}

}  // namespace
