// The storage operation language: Database::execute_batch and the operations it runs.
#include <optional>
#include <string>

#include "common/c_text.hpp"
#include "storage/database.hpp"
#include "storage/file_manager.hpp"
#include "storage/record.hpp"

namespace storage {
namespace {

using common::fail;
using common::Result;
using common::Status;
namespace json = boost::json;

// Reads one text column of every row of a prepared statement.
Result<json::array> read_texts(sqlite::Statement& stmt) {
  json::array out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.emplace_back(json::string(stmt.column_text(0)));
  }
}

Result<json::value> run_get(sqlite::Connection& db, std::string_view table,
                            std::string_view id) {
  auto stmt = db.prepare("SELECT data FROM " + std::string(table) + " WHERE id=?1");
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind(1, id); !s) return fail(s.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  if (!*row) return json::value(nullptr);
  return json::value(json::string(stmt->column_text(0)));
}

Result<json::value> run_list(sqlite::Connection& db, std::string_view table,
                             const json::object& op) {
  const json::value* session = op.if_contains("session");
  const bool filtered = session != nullptr && session->is_string();
  const json::value* reverse = op.if_contains("reverse");
  const bool descending = reverse != nullptr && reverse->is_bool() && reverse->get_bool();
  std::string sql = "SELECT data FROM " + std::string(table) + " ";
  sql += filtered ? "WHERE session_id=?1" : "";
  sql += descending ? " ORDER BY id DESC" : " ORDER BY id ASC";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (filtered) {
    if (auto s = stmt->bind(1, std::string_view(session->get_string())); !s) {
      return fail(s.error());
    }
  }
  auto rows = read_texts(*stmt);
  if (!rows) return fail(rows.error());
  return json::value(std::move(*rows));
}

Result<json::value> run_delete(sqlite::Connection& db, std::string sql, std::string_view key) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind(1, key); !s) return fail(s.error());
  if (auto s = stmt->run(); !s) return fail(s.error());
  return json::value(nullptr);
}

Result<bool> row_exists(sqlite::Connection& db, std::string sql, std::string_view a) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (auto s = stmt->bind(1, a); !s) return fail(s.error());
  auto row = stmt->step();
  if (!row) return fail(row.error());
  return *row;
}

Result<json::value> migration_status(sqlite::Connection& db, std::string_view source) {
  auto found = row_exists(db, "SELECT 1 FROM migrations WHERE source=?1", source);
  if (!found) return fail(found.error());
  return json::value(*found);
}

Result<json::value> migration_reset(sqlite::Connection& db, std::string_view source) {
  if (auto s = run_delete(db, "DELETE FROM migration_rows WHERE source=?1", source); !s) return s;
  return json::value(true);
}

Result<json::value> migration_chunk(sqlite::Connection& db, std::string_view source,
                                    const json::value& op) {
  auto table = text(op, "table");
  if (!table) return fail(table.error());
  if (auto name = table_name(*table); !name) return fail(name.error());
  const json::value* records = op.get_object().if_contains("records");
  if (records == nullptr || !records->is_array()) return fail("迁移数据无效");
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO migration_rows(source,kind,id,data) VALUES(?1,?2,?3,?4)");
  if (!stmt) return fail(stmt.error());
  for (const auto& element : records->get_array()) {
    if (!element.is_string()) return fail("迁移记录无效");
    const std::string_view record = element.get_string();
    // The same check as the final write: a record staged here can always be copied later.
    auto identity = check_record(*table, record);
    if (!identity) return fail(identity.error());
    if (auto s = stmt->bind(1, source); !s) return fail(s.error());
    if (auto s = stmt->bind(2, *table); !s) return fail(s.error());
    if (auto s = stmt->bind(3, identity->id); !s) return fail(s.error());
    if (auto s = stmt->bind(4, record); !s) return fail(s.error());
    if (auto s = stmt->run(); !s) return fail(s.error());
    stmt->reset();
  }
  return json::value(true);
}

Result<json::value> migration_finish(sqlite::Connection& db, std::string_view source,
                                     const json::object& op) {
  auto done = row_exists(db, "SELECT 1 FROM migrations WHERE source=?1", source);
  if (!done) return fail(done.error());
  if (*done) return json::value(true);

  for (const std::string_view word : {"session", "chat"}) {
    auto stmt = db.prepare("SELECT count(*) FROM migration_rows WHERE source=?1 AND kind=?2");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, source); !s) return fail(s.error());
    if (auto s = stmt->bind(2, word); !s) return fail(s.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    const std::int64_t staged = *row ? stmt->column_int(0) : 0;
    const json::value* expected = op.if_contains(word);
    bool equal = false;
    if (expected != nullptr) {
      if (expected->is_int64()) equal = expected->get_int64() == staged;
      if (expected->is_uint64()) {
        equal = expected->get_uint64() == static_cast<std::uint64_t>(staged);
      }
    }
    if (!equal) return fail(std::string(word) + " 迁移数量不一致，原 IndexedDB 数据已保留");
  }

  for (const std::string_view word : {"session", "chat"}) {
    const std::string_view table = word == "chat" ? "messages" : "sessions";
    auto stmt = db.prepare(
        "SELECT data FROM migration_rows WHERE source=?1 AND kind=?2 ORDER BY id");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, source); !s) return fail(s.error());
    if (auto s = stmt->bind(2, word); !s) return fail(s.error());
    auto exists =
        db.prepare("SELECT EXISTS(SELECT 1 FROM " + std::string(table) + " WHERE id=?1)");
    if (!exists) return fail(exists.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      const std::string record(stmt->column_text(0));
      auto identity = read_identity(record);
      if (!identity) return fail(identity.error());
      if (auto s = exists->bind(1, identity->id); !s) return fail(s.error());
      auto hit = exists->step();
      if (!hit) return fail(hit.error());
      const bool present = *hit && exists->column_int(0) != 0;
      exists->reset();
      if (present) continue;
      if (auto id = write_record(db, word, record, true); !id) return fail(id.error());
    }
  }

  auto mark = db.prepare("INSERT INTO migrations(source) VALUES(?1)");
  if (!mark) return fail(mark.error());
  if (auto s = mark->bind(1, source); !s) return fail(s.error());
  if (auto s = mark->run(); !s) return fail(s.error());
  if (auto s = run_delete(db, "DELETE FROM migration_rows WHERE source=?1", source); !s) return s;
  return json::value(true);
}

// Operations that write with at most one statement, after every check: they need no
// savepoint of their own.
bool single_statement(const json::value& operation) {
  auto kind = text(operation, "kind");
  return kind && (*kind == "put" || *kind == "add" || *kind == "get" || *kind == "delete");
}

}  // namespace

Result<json::value> Database::execute(const json::value& operation) {
  auto& db = connection_;
  auto kind = text(operation, "kind");
  if (!kind) return fail(kind.error());

  if (kind->starts_with("migration_")) {
    const bool known = *kind == "migration_status" || *kind == "migration_reset" ||
                       *kind == "migration_chunk" || *kind == "migration_finish";
    if (known) {
      auto source = text(operation, "source");
      if (!source) return fail(source.error());
      if (*kind == "migration_status") return migration_status(db, *source);
      if (*kind == "migration_reset") return migration_reset(db, *source);
      if (*kind == "migration_chunk") return migration_chunk(db, *source, operation);
      return migration_finish(db, *source, operation.get_object());
    }
  }

  auto word = text(operation, "table");
  if (!word) return fail(word.error());
  auto table = table_name(*word);
  if (!table) return fail(table.error());
  const auto& op = operation.get_object();

  if (*kind == "get") {
    auto id = text(operation, "id");
    if (!id) return fail(id.error());
    return run_get(db, *table, *id);
  }
  if (*kind == "put" || *kind == "add") {
    auto data = text(operation, "data");
    if (!data) return fail(data.error());
    auto id = write_record(db, *word, *data, *kind == "add");
    if (!id) return fail(id.error());
    return json::value(json::string(*id));
  }
  if (*kind == "bulk_add") {
    const json::value* records = op.if_contains("records");
    if (records == nullptr || !records->is_array()) return fail("批量数据无效");
    std::string last;
    for (const auto& element : records->get_array()) {
      if (!element.is_string()) return fail("记录无效");
      auto id = write_record(db, *word, element.get_string(), true);
      if (!id) return fail(id.error());
      last = std::move(*id);
    }
    return json::value(json::string(last));
  }
  if (*kind == "list") {
    const json::value* session = op.if_contains("session");
    if (*word == "session" && session != nullptr && session->is_string()) {
      return fail("不支持的查询");
    }
    return run_list(db, *table, op);
  }
  if (*kind == "clear") {
    if (auto s = db.exec(("DELETE FROM " + std::string(*table)).c_str()); !s) {
      return fail(s.error());
    }
    return json::value(nullptr);
  }
  if (*kind == "delete") {
    auto id = text(operation, "id");
    if (!id) return fail(id.error());
    return run_delete(db, "DELETE FROM " + std::string(*table) + " WHERE id=?1", *id);
  }
  if (*kind == "delete_session" && *word == "chat") {
    auto session = text(operation, "session");
    if (!session) return fail(session.error());
    auto deleted = run_delete(db, "DELETE FROM messages WHERE session_id=?1", *session);
    if (!deleted) return deleted;
    return json::value(db.changes());
  }
  return fail("未知的存储操作 " + std::string(*kind));
}

BatchResult Database::execute_control(std::string_view kind, const json::value& operation) {
  std::vector<Reply> replies;
  auto answer = [&](Result<json::value> value) -> BatchResult {
    replies.push_back(value ? Reply::success(std::move(*value))
                            : Reply::failure(std::move(value.error())));
    return std::move(replies);
  };
  if (kind == "info") {
    auto info_object = info();
    if (!info_object) return answer(fail(info_object.error()));
    return answer(json::value(std::move(*info_object)));
  }
  if (kind == "move") {
    auto directory = text(operation, "directory");
    if (!directory) return fail(directory.error());
    auto moved = move_directory(*directory);
    if (!moved) return answer(fail(moved.error()));
    return answer(json::value(std::move(*moved)));
  }
  if (kind == "flush") {
    if (auto s = connection_.exec("PRAGMA wal_checkpoint(FULL)"); !s) {
      return answer(fail(s.error()));
    }
    return answer(json::value(true));
  }
  if (kind == "backup") {
    auto path = text(operation, "path");
    if (!path) return fail(path.error());
    if (auto s = common::path_without_nul(*path); !s) return answer(fail(s.error()));
    if (auto s = copy_to(std::filesystem::path(std::string(*path))); !s) {
      return answer(fail(s.error()));
    }
    return answer(json::value(true));
  }
  // open_directory
  const Status opened = launcher_ ? launcher_(directory_) : open_in_file_manager(directory_);
  if (!opened) return answer(fail(opened.error()));
  return answer(json::value(true));
}

BatchResult Database::execute_batch(const json::array& operations) {
  if (operations.size() == 1) {
    auto kind = text(operations.front(), "kind");
    if (!kind) return fail(kind.error());
    if (is_control_kind(*kind)) return execute_control(*kind, operations.front());
  }

  auto& db = connection_;
  if (auto s = db.exec("BEGIN DEFERRED"); !s) return fail(s.error());
  auto abandon = [&db](std::string text) -> BatchResult {
    if (sqlite3_get_autocommit(db.get()) == 0) (void)db.exec("ROLLBACK");
    return fail(std::move(text));
  };
  // The savepoint statements are prepared once per batch and reused for every operation.
  auto savepoint = db.prepare("SAVEPOINT storage_operation");
  if (!savepoint) return abandon(savepoint.error());
  auto release = db.prepare("RELEASE storage_operation");
  if (!release) return abandon(release.error());
  auto rollback_to = db.prepare("ROLLBACK TO storage_operation");
  if (!rollback_to) return abandon(rollback_to.error());
  auto run = [](sqlite::Statement& stmt) {
    auto s = stmt.run();
    stmt.reset();
    return s;
  };

  std::vector<Reply> replies;
  replies.reserve(operations.size());
  for (const auto& operation : operations) {
    if (single_statement(operation)) {
      // One statement undoes its own changes when it fails; the transaction stays open
      // unless SQLite had to roll it back (a full disk, an I/O error), which ends the batch.
      auto value = execute(operation);
      if (!value && sqlite3_get_autocommit(db.get()) != 0) return abandon(value.error());
      replies.push_back(value ? Reply::success(std::move(*value))
                              : Reply::failure(std::move(value.error())));
      continue;
    }
    if (auto s = run(*savepoint); !s) return abandon(s.error());
    auto value = execute(operation);
    if (value) {
      if (auto s = run(*release); !s) return abandon(s.error());
      replies.push_back(Reply::success(std::move(*value)));
    } else {
      if (auto s = run(*rollback_to); !s) return abandon(s.error());
      if (auto s = run(*release); !s) return abandon(s.error());
      replies.push_back(Reply::failure(std::move(value.error())));
    }
  }
  savepoint->finalize();
  release->finalize();
  rollback_to->finalize();
  if (auto s = db.exec("COMMIT"); !s) return abandon(s.error());
  return replies;
}

}  // namespace storage
