// Saving a file and searching in a project of 20,000 files: the page's own ProjectContainer in
// the application's real WebKitGTK view opens the project (its folder copied into the browser
// cache), then
//  - saves one file again and again, each time from the save call until the promise resolves
//    (the bytes are in the cache and on disk), beside the floor of a save: one cache write and
//    then the bridge's own "write" of the same bytes, measured in turns with it. After each save
//    the bench waits for the watcher to report the file and counts how often the cache was
//    written for it then (the echo of the save carries the bytes the cache already holds);
//  - runs the search box's query (file names, then content) over the cache, beside `rg` over
//    the same folder in the same run: after another page changed the cache (a file of this
//    project and one of another), repeated on the unchanged cache, and after this page changed it.
// Prints the medians, their ratios and one table row for each. It runs the whole application, so
// it needs its own network namespace (port 17860) and a display:
//   tests/gui-run.sh build/release/bench/workspace/bench_workspace_save_search
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "../../tests/page/page_fixture.hpp"
#include "bench_project.hpp"
#include "../support/table.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::page;

constexpr int kSaves = 12;
constexpr int kSearches = 7;
constexpr std::string_view kProject =
    "5a7e5ea4c4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f";
// Searches stop repeating after a minute (at least two); rg runs as often as the page did.
// Found in the content of exactly one file (dir199/file99.txt) and in no name: every file is read.
constexpr std::string_view kQuery = "199:99";
constexpr std::string_view kSaved = "/dir123/file45.txt";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

std::vector<double> numbers(const json::value& list) {
  std::vector<double> out;
  for (const auto& item : list.as_array()) out.push_back(item.to_number<double>());
  return out;
}

// `script` with each "$name" of `values` replaced by its text.
std::string filled(std::string script,
                   std::initializer_list<std::pair<std::string, std::string>> values) {
  for (const auto& [name, text] : values) {
    for (auto at = script.find(name); at != std::string::npos;
         at = script.find(name, at + text.size())) {
      script.replace(at, name.size(), text);
    }
  }
  return script;
}

// Opens the project in a container that stays on the window for the next scripts.
std::string open_script(std::string_view project) {
  return filled(R"js(
    const ws = await import(new URL('./assets/workspace.js', location.href).href);
    globalThis.__qvxBench?.destroy();
    const c = new ws.ProjectContainer($project, 'Bench');
    globalThis.__qvxBench = c;
    const start = performance.now();
    await c.startRuntime();
    const ready = performance.now() - start;
    const listed = JSON.stringify(c.files).split('"type":"file"').length - 1;
    return { ready, listed, cache: c.fileSystem.kind };
  )js",
                {{"$project", js_string(project)}});
}

// The search box's query, as it runs it: file names, then content, one listing shared. Each
// round runs it three times: after another page (a second cache on the same store) wrote a file
// of another project and one of this project, so the search must learn what changed from the
// store; again on the unchanged cache (as
// the search box repeats a query while the user types); and after this page wrote a file of the
// project into the cache (as a save or a watcher event does).
std::string search_script() {
  return filled(R"js(
    const ws = await import(new URL('./assets/workspace.js', location.href).href);
    const c = globalThis.__qvxBench;
    const otherPage = await ws.ProjectFileCache.open();
    const nameExcludes = ['**/node_modules', '**/.git', '**/dist', '**/build'];
    const contentExcludes = [...nameExcludes, '**/.next'];
    const other = '/' + c.projectName + '-bench-other';
    const touched = '/' + c.projectName + '/dir0/touched.txt';
    const touchedByOther = '/' + c.projectName + '/dir1/other-page.txt';
    const total = [], names = [], changed = [], changedNames = [], own = [], ownNames = [];
    let foundNames = [], found = [];
    const query = async (times, nameTimes) => {
      const start = performance.now();
      const listing = {};
      foundNames = await c.searchFiles($query,
        { exclude: nameExcludes, resultLimit: 100, listing });
      nameTimes.push(performance.now() - start);
      found = await c.searchText($query, { exclude: contentExcludes, resultLimit: 100,
        matchCase: false, wholeWord: false, isRegex: false, listing }, () => {});
      times.push(performance.now() - start);
    };
    const began = performance.now();
    for (let i = 0; i < $runs && (i < 2 || performance.now() - began < 60000); i++) {
      await otherPage.writeFile(other + '/touch.txt', String(i));
      await otherPage.writeFile(touchedByOther, 'other page ' + i);
      await query(changed, changedNames);
      await query(total, names);
      await c.fileSystem.writeFile(touched, 'touched ' + i);
      await query(own, ownNames);
    }
    await c.fileSystem.remove(touched);
    await otherPage.remove(touchedByOther);
    await otherPage.remove(other);
    const matches = found.flatMap((r) => r.lines.flatMap((l) => l.ranges.map((g) =>
      `${r.path}:${g.startLineNumber}:${g.startColumn}-${g.endColumn}`)));
    // Where the time goes: the cache's listing, its reads, decoding and matching, each alone; and
    // what reading the store itself costs (a search reads it when this page holds no copy, or
    // when another page's changes cannot be followed: too many or too large).
    const parts = {};
    const timed = async (name, work) => {
      const start = performance.now();
      const value = await work();
      parts[name] = performance.now() - start;
      return value;
    };
    const root = '/' + c.projectName;
    const listed = await timed('listing', () => c.fileSystem.listing(root));
    await timed('readInOrder', () => c.fileSystem.readInOrder?.(root,
      listed.filter((e) => e.type === 'file').map((e) => e.path).sort(), () => true));
    const paths = listed.filter((e) => e.type === 'file').map((e) => e.path).sort();
    const contents = await timed('readMany256', async () => {
      const all = [];
      for (let i = 0; i < paths.length; i += 256) all.push(...await c.fileSystem.readMany(paths.slice(i, i + 256)));
      return all;
    });
    const db = c.fileSystem.backend.db;
    if (db) {
      const range = IDBKeyRange.bound(root + '/', root + '/\uffff');
      const request = (make) => new Promise((resolve, reject) => {
        const r = make(db.transaction('files', 'readonly').objectStore('files'));
        r.onsuccess = () => resolve(r.result);
        r.onerror = () => reject(r.error);
      });
      await timed('getAllKeys', () => request((s) => s.getAllKeys(range)));
      await timed('getAllOne', () => request((s) => s.getAll(range)));
      await timed('getAll2048', () => {
        const runs = [];
        for (let i = 0; i < paths.length; i += 2048) {
          const last = paths[Math.min(i + 2048, paths.length) - 1];
          runs.push(request((s) => s.getAll(IDBKeyRange.bound(paths[i], last))));
        }
        return Promise.all(runs);
      });
    }
    const texts = await timed('decodeEach', () => contents.map((b) => new TextDecoder('utf-8', { fatal: true }).decode(b ?? new Uint8Array(0))));
    const one = new TextDecoder('utf-8', { fatal: true });
    await timed('decodeOne', () => contents.map((b) => one.decode(b ?? new Uint8Array(0))));
    await timed('controls', () => texts.map((t) => /[\u0000-\u0008\u000e-\u001f]/.test(t)));
    const expression = /199:99/i;
    await timed('regex', () => texts.map((t) => expression.test(t)));
    const listMs = parts.listing, readMs = parts.readMany256;
    console.log('search parts', JSON.stringify(parts));
    return { total, names, changed, changedNames, own, ownNames, foundNames, matches, listMs, readMs, parts };
  )js",
                {{"$runs", std::to_string(kSearches)}, {"$query", js_string(kQuery)}});
}

// Saves in turns with the floor, each followed by the watcher's report of it.
std::string save_script() {
  return filled(R"js(
    const c = globalThis.__qvxBench;
    const runtime = c.webContainer;
    const path = $path;
    const peerPath = '/dir123/peer.txt';
    const cached = '/' + c.projectName + path;
    const cache = c.fileSystem;
    let cacheWrites = 0;
    const writeFile = cache.writeFile, writeMany = cache.writeMany;
    cache.writeFile = function (at, data) {
      if (at === cached) cacheWrites++;
      return writeFile.call(this, at, data);
    };
    cache.writeMany = function (files) {
      for (const file of files) if (file.path === cached) cacheWrites++;
      return writeMany.call(this, files);
    };
    const echoOf = (rel) => new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off();
        reject(new Error('no watcher event for ' + rel));
      }, 60000);
      const off = c.on('file-change', (kind, at) => {
        if (at !== rel || (kind !== 'add' && kind !== 'change')) return;
        clearTimeout(timer);
        off();
        resolve();
      });
    });
    const saves = [], peers = [], floors = [], echoWrites = [], saveWrites = [];
    let text = '';
    for (let i = 0; i < $saves; i++) {
      text = `saved ${i} ` + 'y'.repeat(1000);
      let echo = echoOf(peerPath);
      const start = performance.now();
      await cache.writeFile('/' + c.projectName + peerPath, text);
      const bridge = performance.now();
      await runtime.fs.writeFile('/workspace' + peerPath, text);
      const peer = performance.now() - bridge, floor = performance.now() - start;
      await echo;
      await c.settled();
      echo = echoOf(path);
      const before = cacheWrites;
      const saving = performance.now();
      await c.writeTextFile(path, text);
      const save = performance.now() - saving;
      const during = cacheWrites - before;
      await echo;
      await c.settled();
      if (i > 0) {
        peers.push(peer); floors.push(floor); saves.push(save); saveWrites.push(during);
        echoWrites.push(cacheWrites - before - during);
      }
    }
    cache.writeFile = writeFile;
    cache.writeMany = writeMany;
    const inCache = new TextDecoder().decode(await c.fileSystem.readFile(cached));
    return { saves, peers, floors, saveWrites, echoWrites, text, inCache };
  )js",
                {{"$path", js_string(kSaved)}, {"$saves", std::to_string(kSaves)}});
}

TEST(WorkspaceSaveSearchBench, SavingAndSearchingInTwentyThousandFiles) {
  fs::path folder;
  ASSERT_NO_FATAL_FAILURE(bench_project::make(open_script(kProject), folder));
  constexpr int kFiles = bench_project::kFiles;
  const json::value opened = evaluate_json(open_script(kProject), 1800s);
  ASSERT_TRUE(opened.is_object()) << json::serialize(opened);
  ASSERT_EQ(opened.at("listed").to_number<int>(), kFiles);
  std::printf("project         : %d files, cache %s, opened in %.3f s\n", kFiles,
              json::serialize(opened.at("cache")).c_str(),
              opened.at("ready").to_number<double>() / 1000.0);

  // Search: the search box's query beside rg over the folder, taken in turns.
  const json::value searched = evaluate_json(search_script(), 600s);
  ASSERT_TRUE(searched.is_object()) << json::serialize(searched);
  EXPECT_EQ(json::serialize(searched.at("foundNames")), "[]");
  EXPECT_EQ(json::serialize(searched.at("matches")), R"(["/dir199/file99.txt:0:900-906"])");
  const std::string rg = "rg --fixed-strings --line-number -- " + std::string(kQuery) + " " +
                         folder.string() + " > /dev/null";
  std::vector<double> rg_ms;
  const auto runs = searched.at("total").as_array().size();
  for (std::size_t i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(rg.c_str()), 0);
    rg_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  const double search_ms = median(numbers(searched.at("total")));
  const double names_ms = median(numbers(searched.at("names")));
  const double changed_ms = median(numbers(searched.at("changed")));
  const double changed_names_ms = median(numbers(searched.at("changedNames")));
  const double rg_median = median(rg_ms);
  std::printf("search box     : %.1f ms (file names alone %.1f ms), query repeated, median of %zu\n",
              search_ms, names_ms, runs);
  std::printf("               : %.1f ms (file names alone %.1f ms) after another page's change\n",
              changed_ms, changed_names_ms);
  const double own_ms = median(numbers(searched.at("own")));
  std::printf("               : %.1f ms (file names alone %.1f ms) after this page's change\n",
              own_ms, median(numbers(searched.at("ownNames"))));
  std::printf("rg             : %.1f ms, median of %zu\n", rg_median, runs);
  std::printf("ratio search / rg: %.2f repeated, %.2f after another page's change, %.2f after "
              "this page's\n",
              search_ms / rg_median, changed_ms / rg_median, own_ms / rg_median);
  std::printf("search parts (ms): %s\n", json::serialize(searched.at("parts")).c_str());
  if (searched.at("listMs").is_number()) {
    std::printf(
        "of which       : listing the cache %.1f ms, reading every file 256 at a time %.1f ms\n",
        searched.at("listMs").to_number<double>(), searched.at("readMs").to_number<double>());
  }
  bench_table::row("workspace: search of a 20,000-file project (names + content), query repeated",
                   bench_table::format("%.0f ms", search_ms),
                   bench_table::format("rg: %.0f ms", rg_median), search_ms / rg_median, "≤ 3×",
                   search_ms <= 3.0 * rg_median);
  bench_table::row(
      "workspace: search of a 20,000-file project (names + content), after this page's change",
      bench_table::format("%.0f ms", own_ms), bench_table::format("rg: %.0f ms", rg_median),
      own_ms / rg_median, "≤ 3×", own_ms <= 3.0 * rg_median);
  bench_table::row(
      "workspace: search of a 20,000-file project (names + content), after another page's change",
      bench_table::format("%.0f ms", changed_ms), bench_table::format("rg: %.0f ms", rg_median),
      changed_ms / rg_median, "≤ 3×", changed_ms <= 3.0 * rg_median);

  // Saving: the save call beside the bridge's own "write" of the same bytes.
  const json::value saved = evaluate_json(save_script(), 1200s);
  ASSERT_TRUE(saved.is_object()) << json::serialize(saved);
  const std::string last = std::string(saved.at("text").as_string());
  EXPECT_EQ(page_test::read_file(folder / std::string(kSaved).substr(1)), last);
  EXPECT_EQ(std::string(saved.at("inCache").as_string()), last);
  const double save_ms = median(numbers(saved.at("saves")));
  const double peer_ms = median(numbers(saved.at("peers")));
  const double floor_ms = median(numbers(saved.at("floors")));
  const double save_writes = median(numbers(saved.at("saveWrites")));
  const double echo_writes = median(numbers(saved.at("echoWrites")));
  std::printf(
      "save           : %.1f ms, %.0f cache write(s), then %.0f for the watcher's echo (median of "
      "%d)\n",
      save_ms, save_writes, echo_writes, kSaves - 1);
  std::printf("bridge write   : %.1f ms; a cache write and then the bridge write: %.1f ms\n",
              peer_ms, floor_ms);
  std::printf("ratio save / bridge write: %.2f; save / (cache write + bridge write): %.2f\n",
              save_ms / peer_ms, save_ms / floor_ms);
  bench_table::row("workspace: saving one file of a 20,000-file project",
                   bench_table::format("%.1f ms", save_ms),
                   bench_table::format("cache write + bridge write: %.1f ms", floor_ms),
                   save_ms / floor_ms, "≤ 1.5×", save_ms <= 1.5 * floor_ms);
  bench_table::row("workspace: cache writes of a save's watcher echo",
                   bench_table::format("%.0f", echo_writes), "none needed", std::nan(""), "0",
                   echo_writes == 0);

  evaluate_json("globalThis.__qvxBench?.destroy(); delete globalThis.__qvxBench; return true;",
                60s);
}

}  // namespace
