// The storage client in the application's own web view: its worker under the app scheme's
// policy, the migration of WebKitGTK's own IndexedDB data, and the settings card's move and
// backup with the host's dialogs answered here.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "page_fixture.hpp"
#include "storage_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using page_test::click;
using page_test::count_rows;
using page_test::exec_sql;
using page_test::evaluate_json;
using page_test::js_string;
using page_test::kImportStorage;
using page_test::page;

std::string with_storage(std::string_view body) { return std::string(kImportStorage) + std::string(body); }

// A route whose view never touches the chat history, so the storage client starts only when
// a test makes its first call.
constexpr std::string_view kQuietRoute = "#/skills";
constexpr std::string_view kQuietView = "skills";

std::string choose_language(std::string_view language) {
  return "const select = document.querySelector('[data-setting=\"language\"]');"
         "select.value = " + js_string(language) + "; select.dispatchEvent(new Event('change'));";
}

std::string page_shows(std::string_view text) {
  return "document.body.textContent.includes(" + js_string(text) + ")";
}

TEST(StorageWorker, ThePackagedWorkerEncodesBatchesUnderThePolicyThatRefusesBlobWorkers) {
  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  const json::value answer = evaluate_json(with_storage(R"JS(
    const session = { id: 'worker-check', title: 'worker', time: '2024-01-01 00:00:00' };
    await storage.chatStorage.setSession(session);
    const stored = await storage.chatStorage.getSession('worker-check');
    const worker = storage.sqliteQueue().serializer.worker;
    const blob = await new Promise((resolve) => {
      const url = URL.createObjectURL(new Blob(['postMessage("ran")'], { type: 'text/javascript' }));
      let worker;
      try {
        worker = new Worker(url);
      } catch (error) {
        resolve('refused: ' + error.name);
        return;
      }
      worker.onmessage = () => resolve('ran');
      worker.onerror = () => resolve('refused');
      setTimeout(() => resolve('silent'), 3000);
    });
    return { title: stored?.title ?? null, isWorker: worker instanceof Worker, blob };
  )JS"));
  EXPECT_EQ(answer.at("title"), "worker");
  EXPECT_EQ(answer.at("isWorker"), true) << "the serializer does not run in a worker";
  EXPECT_NE(answer.at("blob"), "ran") << "a blob: worker ran: the policy is not in force, so this case proves nothing";
}

TEST(StorageMigration, ALegacyDatabaseInTheWebViewsIndexedDbIsMigratedOnFirstUse) {
  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  // The chat of the page loaded at start-up may already have made the first storage call,
  // which records the (then absent) legacy source as migrated. The test makes that call itself
  // so the state is known, and forgets the record once the legacy data is in place: the state
  // of a user whose legacy history predates the host database.
  const json::value known = evaluate_json(with_storage("return (await storage.getStorageInfo()).database;"));
  ASSERT_TRUE(known.is_string());
  const fs::path host_database(std::string(known.as_string()));
  // The legacy store as the browser backend left it: 3 sessions, 205 messages.
  const json::value seeded = evaluate_json(R"JS(
    const db = await new Promise((resolve, reject) => {
      const request = indexedDB.open('quorvane_ai', 2);
      request.onupgradeneeded = () => {
        request.result.createObjectStore('session', { keyPath: 'id' });
        request.result.createObjectStore('chat', { keyPath: 'id' }).createIndex('session_id', 'session_id');
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
    const tx = db.transaction(['session', 'chat'], 'readwrite');
    for (let i = 0; i < 3; i++) tx.objectStore('session').put({ id: 'legacy-' + i, title: 'old ' + i, time: '2023-01-0' + (i + 1) + ' 00:00:00' });
    for (let i = 0; i < 205; i++) {
      tx.objectStore('chat').put({ id: String(1000 + i) + '-' + i, session_id: 'legacy-0', text: 'old message ' + i, time: new Date(0) });
    }
    await new Promise((resolve, reject) => { tx.oncomplete = resolve; tx.onerror = () => reject(tx.error); });
    db.close();
    return (await indexedDB.databases()).map((info) => info.name);
  )JS");
  ASSERT_EQ(seeded, json::parse(R"(["quorvane_ai"])"));
  ASSERT_TRUE(exec_sql(host_database, "DELETE FROM migrations"));

  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  const json::value answer = evaluate_json(with_storage(R"JS(
    const sessions = await storage.chatStorage.getSessions();
    const messages = await storage.chatStorage.getMessages('legacy-0');
    const info = await storage.getStorageInfo();
    return {
      sessions: sessions.map((s) => s.id),
      messages: messages.length,
      first: messages[0],
      info,
      legacyKept: (await indexedDB.databases()).some((d) => d.name === 'quorvane_ai'),
    };
  )JS"));
  EXPECT_EQ(answer.at("sessions"), json::parse(R"(["legacy-2","legacy-1","legacy-0"])"));
  EXPECT_EQ(answer.at("messages"), 205);
  EXPECT_EQ(answer.at("first").at("time"), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(answer.at("info").at("sessions"), 3);
  EXPECT_EQ(answer.at("info").at("messages"), 205);
  EXPECT_EQ(answer.at("legacyKept"), true);
  const fs::path database(std::string(answer.at("info").at("database").as_string()));
  EXPECT_EQ(count_rows(database, "messages"), 205);
  EXPECT_EQ(count_rows(database, "migrations"), 1);

  // A later load finds the source migrated and copies nothing again.
  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  const json::value again = evaluate_json(with_storage("return (await storage.getStorageInfo()).messages;"));
  EXPECT_EQ(again, 205);
}

TEST(StorageCard, MoveAndBackupThroughTheSettingsCardWithTheDialogsAnswered) {
  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  ASSERT_TRUE(page().evaluate(with_storage(
      "await storage.chatStorage.setSession({ id: 'card-1', title: 'kept', time: '2024-01-01 00:00:00' });"
      "await storage.chatStorage.addMessage({ id: '1-0', session_id: 'card-1', text: 'hello' });")));

  ASSERT_TRUE(page().open("#/settings", "settings"));
  ASSERT_TRUE(page().wait_for("document.querySelector('[data-testid=\"storage-path\"]') !== null"));
  // The card's texts as written (the fixture's system language may be any).
  ASSERT_TRUE(page().evaluate(choose_language("zh-CN")));
  const fs::path target = page().home() / "Chat data";
  fs::create_directories(target);

  ASSERT_TRUE(page().evaluate(click("[data-testid=\"storage-card\"] [data-action=\"change\"]")));
  const auto folder = page().file_dialogs().answer(desktop::FileChoice(std::optional<std::string>(target.string())));
  EXPECT_EQ(folder.dialog.title, "选择聊天数据保存目录");
  ASSERT_TRUE(page().wait_for(page_shows("聊天数据库已复制、校验并切换，原目录数据已保留")))
      << *page().evaluate("return document.body.textContent;");
  EXPECT_EQ(*page().evaluate("return document.querySelector('[data-testid=\"storage-path\"]').textContent;"),
            js_string(target.string()));
  const json::value moved = evaluate_json(with_storage("return await storage.getStorageInfo();"));
  const fs::path moved_database(std::string(moved.at("database").as_string()));
  EXPECT_EQ(moved_database.parent_path(), target);
  EXPECT_EQ(count_rows(moved_database, "messages"), 1);

  const fs::path backup = page().home() / "chat-backup.sqlite3";
  ASSERT_TRUE(page().evaluate(click("[data-testid=\"storage-card\"] [data-action=\"backup\"]")));
  const auto save = page().file_dialogs().answer(desktop::FileChoice(std::optional<std::string>(backup.string())));
  EXPECT_EQ(save.dialog.title, "备份聊天数据库");
  EXPECT_EQ(save.dialog.suggested_name, "quorvane-backup.sqlite3");
  ASSERT_TRUE(page().wait_for(page_shows("聊天数据库备份完成")));
  EXPECT_EQ(count_rows(backup, "sessions"), 1);
  EXPECT_EQ(count_rows(backup, "messages"), 1);
  EXPECT_EQ(*page().evaluate("return document.getElementById('desktop-storage-error');"), "null");
  ASSERT_TRUE(page().evaluate(choose_language("system")));
}

TEST(StorageBanner, AHostErrorHoldingMarkupIsShownAsTextInTheBanner) {
  ASSERT_TRUE(page().open(kQuietRoute, kQuietView));
  // The host names an unknown kind in its error text, so the page's own input comes back in it.
  const json::value answer = evaluate_json(with_storage(R"JS(
    const kind = '<img src="x" onerror="window.__qvxOwned = true">';
    const error = await storage.sqliteQueue().enqueue({ kind, table: 'chat', id: 'x' }).then(() => null, (e) => e.message);
    await new Promise((resolve) => setTimeout(resolve, 200));
    const banner = document.getElementById('desktop-storage-error');
    return {
      error,
      role: banner?.getAttribute('role') ?? null,
      text: banner?.textContent ?? null,
      images: banner ? banner.querySelectorAll('img').length : -1,
      owned: window.__qvxOwned === true,
    };
  )JS"));
  const std::string kind = R"(<img src="x" onerror="window.__qvxOwned = true">)";
  EXPECT_EQ(std::string(answer.at("error").as_string()), "未知的存储操作 " + kind);
  EXPECT_EQ(answer.at("role"), "alert");
  EXPECT_TRUE(std::string(answer.at("text").as_string()).ends_with("\n未知的存储操作 " + kind)) << answer.at("text");
  EXPECT_EQ(answer.at("images"), 0);
  EXPECT_EQ(answer.at("owned"), false);
}

}  // namespace
