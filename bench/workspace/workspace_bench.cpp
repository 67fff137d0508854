// Opening a project of 20,000 files: the page's own ProjectContainer in the application's real
// WebKitGTK view boots the project and copies its initialised folder into the browser cache
// (first sync: the cache is empty), then opens it again (warm start: the cached tree shows at
// once, then the folder is compared with the cache and only what changed is written). Beside it,
// in the same run, `tar -cf /dev/null` walks the same tree. Prints the times, their ratios and
// three rows of the benchmark table, with the floors of the two sides: the browser's own store
// (store_floor_script) and the folder's reads (open_script). It runs the whole application, so the port lock
// applies (or run it under tests/private-net.sh):
//   flock /tmp/port17860.lock tests/gui-run.sh build/release/bench/workspace/bench_workspace
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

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

constexpr std::string_view kProject = "be4c0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7";

// Opens the project and measures it. With `reads_alone`, the ready runtime then reads every file
// of the project once more the way the warm start reads them (its own connection and the
// readers, 24 requests in flight on each) and keeps nothing: the floor of the folder's side.
std::string open_script(std::string_view project, bool reads_alone = false) {
  return "const ws = await import(new URL('./assets/workspace.js', location.href).href);"
         "const c = new ws.ProjectContainer(" + js_string(project) + ", 'Bench');"
         "const start = performance.now();"
         "await c.whenCacheLoaded();"
         "const tree = performance.now() - start;"
         "const cached = JSON.stringify(c.files).split('\"type\":\"file\"').length - 1;"
         "await c.startRuntime();"
         "const ready = performance.now() - start;"
         "const listed = JSON.stringify(c.files).split('\"type\":\"file\"').length - 1;"
         "let readsAlone = null;"
         "if (" + std::string(reads_alone ? "true" : "false") + ") {"
         "  const runtime = c.link.runtime;"
         "  const paths = [];"
         "  for (let d = 0; d < " + std::to_string(bench_project::kFolders) + "; d++)"
         "    for (let f = 0; f < " + std::to_string(bench_project::kFilesPerFolder) + "; f++) paths.push('/workspace/dir' + d + '/file' + f + '.txt');"
         "  paths.sort();"
         "  const readers = (await Promise.all(runtime.openReaders(3))).filter((reader) => reader !== null);"
         "  const readStart = performance.now();"
         "  let next = 0;"
         "  const worker = async (read) => { while (next < paths.length) await read(paths[next++]) };"
         "  const workers = [];"
         "  for (const read of [(path) => runtime.fs.readFile(path), ...readers.map((reader) => (path) => reader.read(path))])"
         "    for (let i = 0; i < 24; i++) workers.push(worker(read));"
         "  await Promise.all(workers);"
         "  readsAlone = performance.now() - readStart;"
         "  for (const reader of readers) reader.close();"
         "}"
         "c.destroy();"
         "await new Promise((resolve) => setTimeout(resolve, 500));"
         "return { tree, ready, cached, listed, readsAlone };";
}


// The floor the browser's store sets: 20,000 records of the cache's shape (its keys, indexes and
// ~1 KB of bytes each) written in transactions of the size the sync uses, then read back whole
// with one request. A database of its own, removed afterwards.
std::string store_floor_script(int files) {
  return "const files = " + std::to_string(files) + ";"
         "const name = 'bench-store-floor';"
         "const request = (r) => new Promise((resolve, reject) => { r.onsuccess = () => resolve(r.result); r.onerror = () => reject(r.error) });"
         "const done = (tx) => new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onerror = () => reject(tx.error); tx.onabort = () => reject(tx.error) });"
         "await request(indexedDB.deleteDatabase(name));"
         "const opening = indexedDB.open(name, 1);"
         "opening.onupgradeneeded = () => { const store = opening.result.createObjectStore('files', { keyPath: 'path' });"
         "  store.createIndex('type', 'type'); store.createIndex('lastModified', 'lastModified') };"
         "const db = await request(opening);"
         "const bytes = new Uint8Array(1000).map((_, i) => 97 + (i % 26));"
         "const start = performance.now();"
         "for (let first = 0; first < files; first += 512) {"
         "  const tx = db.transaction('files', 'readwrite'); const store = tx.objectStore('files');"
         "  for (let i = first; i < Math.min(first + 512, files); i++) {"
         "    store.put({ path: '/bench/dir' + (i % 200) + '/file' + i + '.txt', content: new Uint8Array(bytes), type: 'file', size: bytes.length, lastModified: Date.now() });"
         "  }"
         "  await done(tx);"
         "}"
         "const write = performance.now() - start;"
         "const readStart = performance.now();"
         "const all = await request(db.transaction('files', 'readonly').objectStore('files').getAll());"
         "const read = performance.now() - readStart;"
         "db.close();"
         "await request(indexedDB.deleteDatabase(name));"
         "return { write, read, records: all.length };";
}

TEST(WorkspaceBench, OpeningAProjectOfTwentyThousandFilesBesideTar) {
  fs::path folder;
  ASSERT_NO_FATAL_FAILURE(bench_project::make(open_script(kProject), folder));
  constexpr int kFiles = bench_project::kFiles;

  const json::value first = evaluate_json(open_script(kProject), 1800s);
  ASSERT_TRUE(first.is_object()) << json::serialize(first);
  EXPECT_EQ(first.at("listed").to_number<int>(), kFiles);
  const json::value warm = evaluate_json(open_script(kProject, true), 1800s);
  ASSERT_TRUE(warm.is_object()) << json::serialize(warm);
  EXPECT_EQ(warm.at("cached").to_number<int>(), kFiles);
  EXPECT_EQ(warm.at("listed").to_number<int>(), kFiles);

  const json::value store = evaluate_json(store_floor_script(kFiles), 600s);
  ASSERT_TRUE(store.is_object()) << json::serialize(store);
  EXPECT_EQ(store.at("records").to_number<int>(), kFiles);

  // The peer: the fastest of three walks, so that one slow turn of a loaded machine does not
  // flatter the ratios.
  const std::string tar = "tar -cf /dev/null -C " + folder.string() + " .";
  double tar_s = 0;
  for (int run = 0; run < 3; ++run) {
    const auto tar_start = std::chrono::steady_clock::now();
    ASSERT_EQ(std::system(tar.c_str()), 0);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - tar_start;
    tar_s = run == 0 ? took.count() : std::min(tar_s, took.count());
  }

  const double first_s = first.at("ready").to_number<double>() / 1000.0;
  const double warm_tree_s = warm.at("tree").to_number<double>() / 1000.0;
  const double warm_s = warm.at("ready").to_number<double>() / 1000.0;
  std::printf("first sync      : %d files in %.3f s\n", kFiles, first_s);
  std::printf("warm start      : cached tree shown in %.3f s, ready in %.3f s\n", warm_tree_s, warm_s);
  std::printf("tar -cf /dev/null: %.3f s\n", tar_s);
  const double store_write_s = store.at("write").to_number<double>() / 1000.0;
  const double store_read_s = store.at("read").to_number<double>() / 1000.0;
  std::printf("the cache's store alone: %d records written in %.3f s (%.1f× tar), read back whole in %.3f s (%.1f× tar)\n",
              kFiles, store_write_s, store_write_s / tar_s, store_read_s, store_read_s / tar_s);
  const double reads_s = warm.at("readsAlone").to_number<double>() / 1000.0;
  std::printf("the folder's reads alone, as a warm start makes them: %.3f s (%.1f× tar)\n", reads_s, reads_s / tar_s);
  std::printf("ratio first sync / tar: %.1f\n", first_s / tar_s);
  std::printf("ratio warm tree / tar: %.1f\n", warm_tree_s / tar_s);
  std::printf("ratio warm start / tar: %.1f\n", warm_s / tar_s);

  const std::string peer = bench_table::format("tar -cf /dev/null: %.3f s", tar_s);
  // The store's own time rides with the rows it bounds: the first sync writes every record, the
  // warm start reads every cached copy to compare.
  const std::string write_floor = bench_table::format("; the store's writes alone %.2f s (%.1f×)", store_write_s, store_write_s / tar_s);
  const std::string read_floor = bench_table::format("; the store's whole read alone %.2f s (%.1f×), the folder's reads alone %.2f s (%.1f×)",
                                                     store_read_s, store_read_s / tar_s, reads_s, reads_s / tar_s);
  const auto row = [&](std::string_view path, double seconds, double goal, std::string_view goal_text, const std::string& floor) {
    const double ratio = seconds / tar_s;
    bench_table::row(path, bench_table::format("%.2f s", seconds), peer + floor, ratio, goal_text, ratio <= goal);
  };
  row("opening a 20,000-file project (bench/workspace), first sync", first_s, 15, "≤ 15×", write_floor);
  row("opening a 20,000-file project, warm start: cached tree shown", warm_tree_s, 2, "≤ 2×", "");
  row("opening a 20,000-file project, warm start: ready", warm_s, 15, "≤ 15×", read_floor);
}

}  // namespace
