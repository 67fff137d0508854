// The project workspace in the application's own web view: the file cache that WebKitGTK gives
// the app origin keeps bytes and folders across loads and follows another page's changes of the
// same store, a warm start compares the folder over
// extra connections to the bridge and closes them, and closing a modified tab asks through
// the host's native question box (openbox on the suite's Xvfb, keys through xdotool).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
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

// Two caches on the app origin's one store, as two pages of it have: what the other one changes,
// a search of the first sees, taken from the store's record of the changes (the folder is not
// read again while they can be followed) or read again when they cannot.
TEST(WorkspaceCache, ASearchSeesAnotherCachesChangesOfTheSameStore) {
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const json::value result = evaluate_json(std::string(kImportWorkspace) + R"JS(
    const mine = await ws.ProjectFileCache.open();
    const other = await ws.ProjectFileCache.open();
    if (mine.kind !== 'indexeddb') return { kind: mine.kind };
    await mine.remove('/two-pages');
    for (let i = 0; i < 40; i++) await mine.writeFile(`/two-pages/d/f${i}.txt`, `line\nvalue ${i}`);
    const getAll = IDBObjectStore.prototype.getAll;
    let folderReads = 0;
    IDBObjectStore.prototype.getAll = function (range, ...rest) {
      if (String(range?.lower ?? '').startsWith('/two-pages')) folderReads++;
      return getAll.call(this, range, ...rest);
    };
    const search = async (query) => {
      const listing = {};
      const names = await ws.searchFiles(mine, '/two-pages', query, { listing });
      const found = await ws.searchText(mine, '/two-pages', query, { listing });
      return [...names, ...found.map((r) => r.path + ':' + r.lines.map((l) => l.preview.text).join('|'))].join(', ');
    };
    const many = Array.from({ length: 300 }, (_, i) => ({ path: `/two-pages/big/${i}.txt`, bytes: new TextEncoder().encode('big') }));
    const changes = [
      ['writes a file', () => other.writeFile('/two-pages/d/f7.txt', 'value 7 changed'), 'value 7'],
      ['adds a file', () => other.writeFile('/two-pages/d/value 7.txt', 'none'), 'value 7'],
      ['changes another project', () => other.writeFile('/two-pages-elsewhere/x.txt', 'value 7'), 'value 7'],
      ['removes a file', () => other.remove('/two-pages/d/f7.txt'), 'value 7'],
      ['renames a folder', () => other.rename('/two-pages/d', '/two-pages/e'), 'value 13'],
      ['writes 300 files at once', () => other.commit({ files: many }), 'value 13'],
    ];
    const seen = [];
    try {
      await search('value 7');
      for (const [name, change, query] of changes) {
        await search(query);
        await change();
        folderReads = 0;
        seen.push({ name, found: await search(query), folderReads });
      }
    } finally {
      IDBObjectStore.prototype.getAll = getAll;
      await mine.remove('/two-pages');
      await mine.remove('/two-pages-elsewhere');
    }
    return { kind: mine.kind, seen };
  )JS");
  ASSERT_TRUE(result.is_object()) << json::serialize(result);
  if (result.at("kind") != "indexeddb") GTEST_SKIP() << "the app origin's cache is " << result.at("kind");
  struct Expected {
    const char* name;
    const char* found;
    bool reads_folder;
  };
  const Expected expected[] = {
      {"writes a file", "/d/f7.txt:value 7 changed", false},
      {"adds a file", "/d/value 7.txt, /d/f7.txt:value 7 changed", false},
      {"changes another project", "/d/value 7.txt, /d/f7.txt:value 7 changed", false},
      {"removes a file", "/d/value 7.txt", false},
      {"renames a folder", "/e/f13.txt:value 13", false},
      {"writes 300 files at once", "/e/f13.txt:value 13", true},
  };
  const auto& seen = result.at("seen").as_array();
  ASSERT_EQ(seen.size(), std::size(expected)) << json::serialize(result);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(seen[i].at("name"), expected[i].name);
    EXPECT_EQ(seen[i].at("found"), expected[i].found);
    EXPECT_EQ(seen[i].at("folderReads").to_number<int>() > 0, expected[i].reads_folder);
  }
}

// Makes the folder `name` in the page's home and records it as the projects root.
fs::path projects_root(const std::string& name) {
  const fs::path root = page().home() / name;
  fs::create_directories(root);
  fs::create_directories(page().config_directory());
  std::ofstream(page().config_directory() / "projects.json")
      << R"({"default":false,"directory":)" << js_string(root.string()) << "}";
  return root;
}

// The one project folder that appears in the projects root `root` (empty when there is none).
fs::path project_folder(const fs::path& root) {
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) return entry.path();
  }
  return {};
}

// Client sockets of this network namespace connected to the bridge's port (the suite runs in a
// namespace of its own, so they are the page's).
int bridge_client_connections() {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    // "  0: 0100007F:A1B2 0100007F:45C4 01 ...": local, remote, state (01 established).
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(":45C4") && state == "01") ++count;
  }
  return count;
}

TEST(WorkspaceCache, AWarmStartComparesOverReadersBesideThePagesConnectionAndClosesThem) {
  const fs::path root = projects_root("ReaderProjects");
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const std::string open = std::string(kImportWorkspace) + R"JS(
    const client = window.__QVX_BRIDGE_CLIENT__;
    const sibling = client.sibling.bind(client);
    let readerReads = 0;
    client.sibling = () => {
      const connection = sibling();
      const call = connection.call.bind(connection);
      connection.call = async (...args) => {
        const answer = await call(...args);
        if (args[1]?.action === 'read') readerReads++;
        return answer;
      };
      return connection;
    };
    const c = new ws.ProjectContainer('reader-probe', 'Reader probe');
    try {
      await c.startRuntime();
      const files = JSON.stringify(c.files).split('"type":"file"').length - 1;
      const cache = await ws.ProjectFileCache.open();
      const text = await cache.readTextFile('/reader-probe/d1/f7.txt').catch(() => null);
      const bytes = await cache.readFile('/reader-probe/every.bin').catch(() => null);
      const every = bytes !== null && bytes.length === 256 && bytes.every((value, index) => value === index);
      return { files, text, every, readerReads };
    } finally {
      c.destroy();
      client.sibling = sibling;
    }
  )JS";
  // The first start finds the folder empty: it is the project's, and the cache is still empty.
  const json::value first = evaluate_json(open, 120s);
  ASSERT_TRUE(first.is_object()) << json::serialize(first);
  const fs::path folder = project_folder(root);
  ASSERT_FALSE(folder.empty());
  for (int d = 0; d < 3; ++d) {
    fs::create_directories(folder / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) std::ofstream(folder / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt")) << d << ':' << f;
  }
  // The second start fills the cache (its writes bound it: the page's connection alone).
  const json::value filled = evaluate_json(open, 120s);
  ASSERT_TRUE(filled.is_object()) << json::serialize(filled);
  EXPECT_EQ(filled.at("files").to_number<int>(), 300);
  EXPECT_EQ(filled.at("readerReads").to_number<int>(), 0);

  {
    std::ofstream(folder / "d1" / "f7.txt") << "changed on disk";
    std::ofstream every(folder / "every.bin", std::ios::binary);
    for (int i = 0; i < 256; ++i) every.put(static_cast<char>(i));
  }
  const json::value warm = evaluate_json(open, 120s);
  ASSERT_TRUE(warm.is_object()) << json::serialize(warm);
  EXPECT_EQ(warm.at("files").to_number<int>(), 301);
  EXPECT_GT(warm.at("readerReads").to_number<int>(), 0);
  EXPECT_EQ(warm.at("text").as_string(), "changed on disk");
  EXPECT_TRUE(warm.at("every").as_bool());
  // The readers' connections end with the start; the page keeps its own.
  EXPECT_TRUE(test_support::wait_until([] { return bridge_client_connections() == 1; }))
      << bridge_client_connections() << " connections to the bridge";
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


TEST_F(WorkspacePanel, ClosingAModifiedTabAsksThroughTheNativeBoxAndDecliningLeavesTheFile) {
  const fs::path root = projects_root("WorkspaceProjects");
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
