// Chat message writes from the page: 10,000 addMessage calls through the page's own storage
// client (queue, worker, storage_batch_raw, the storage thread) in the application's real
// WebKitGTK view, timed in the page from the first call until every write has settled. Beside
// it, in the same run, a plain sqlite3 loop inserts the same rows (read back from the host's
// file) into a fresh file with the host's schema and settings, 64 rows per transaction like the
// queue's batches. Prints both and their ratio. It runs the whole application, so the port lock
// applies:
//   flock /tmp/port17860.lock tests/gui-run.sh build/release/bench/page_storage/bench_page_storage
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "../../tests/page/page_fixture.hpp"
#include "../../tests/page/storage_support.hpp"
#include "../support/table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using page_test::page;

constexpr int kMessages = 10'000;
constexpr int kBatch = 64;

struct Row {
  std::string id;
  std::string session_id;
  std::string data;
};

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

std::vector<Row> read_rows(const fs::path& file) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, session_id, data FROM messages ORDER BY id", -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    auto column = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))); };
    rows.push_back({column(0), column(1), column(2)});
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

// Seconds the plain loop takes to insert `rows` into a fresh file.
double plain_loop(const std::vector<Row>& rows, const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  exec(db,
       "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
       "CREATE TABLE messages (id TEXT PRIMARY KEY NOT NULL, session_id TEXT NOT NULL, data TEXT NOT NULL);"
       "CREATE INDEX messages_session ON messages(session_id, id);");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages (id, session_id, data) VALUES (?, ?, ?)", -1, &insert, nullptr);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kBatch == 0) exec(db, "BEGIN");
    sqlite3_bind_text(insert, 1, rows[i].id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, rows[i].session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, rows[i].data.c_str(), -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (i % kBatch == kBatch - 1 || i + 1 == rows.size()) exec(db, "COMMIT");
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return took.count();
}

TEST(PageStorageBench, TenThousandMessageWritesThroughThePageQueueBesideAPlainSqliteLoop) {
  ASSERT_TRUE(page().open("#/skills", "skills"));
  const auto answer = page().evaluate(std::string(page_test::kImportStorage) + R"JS(
    const { database } = await storage.getStorageInfo();
    const text = '这是一条基准测试消息，'.repeat(20);
    const start = performance.now();
    const writes = [];
    for (let i = 0; i < )JS" + std::to_string(kMessages) + R"JS(; i++) {
      writes.push(storage.chatStorage.addMessage({
        id: storage.createMessageId(i), session_id: 'bench', text: text + i, inversion: i % 2 === 0,
        time: new Date().toISOString(), utime: Date.now(), is_loading: false,
      }));
    }
    await Promise.all(writes);
    return { database, ms: performance.now() - start };
  )JS", 300s);
  ASSERT_TRUE(answer) << answer.error();
  const auto result = boost::json::parse(*answer);
  const fs::path database(std::string(result.at("database").as_string()));
  const double page_seconds = result.at("ms").to_number<double>() / 1000.0;

  const std::vector<Row> rows = read_rows(database);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kMessages));
  const fs::path plain_file = page().home() / "plain-loop.sqlite3";
  const double plain_seconds = plain_loop(rows, plain_file);

  std::printf("page queue  : %d message writes in %.3f s (%.0f writes/s)\n", kMessages, page_seconds,
              kMessages / page_seconds);
  std::printf("plain sqlite: %d inserts in %.3f s (%.0f inserts/s), %d per transaction\n", kMessages,
              plain_seconds, kMessages / plain_seconds, kBatch);
  std::printf("ratio page queue / plain sqlite3 loop: %.2f\n", page_seconds / plain_seconds);
  // A row without a goal: the queue's cost over the plain loop is recorded, not bounded.
  bench_table::row("chat message writes from the page, 10,000 through the storage queue",
                   bench_table::format("%.3f s", page_seconds),
                   bench_table::format("plain sqlite3 loop %.3f s", plain_seconds),
                   page_seconds / plain_seconds, "", true);
}

}  // namespace
