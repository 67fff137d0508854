// The storage operation language: Database::execute_batch and the operations it runs.
#include <optional>
#include <string>
#include <variant>

#include "common/c_text.hpp"
#include "storage/database.hpp"
#include "storage/file_manager.hpp"
#include "storage/operation.hpp"
#include "storage/record.hpp"

namespace storage {
namespace {

using common::fail;
using common::Result;
using common::Status;
namespace json = boost::json;

// Reads one text column of every row of a prepared statement.
Result<json::array> read_texts(sqlite::Statement& stmt) {
  // No rows gives an empty array. An error midway discards the rows already read, so a caller gets
  // the whole list or a failure.
  json::array out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return fail(row.error());
    if (!*row) return out;
    out.emplace_back(json::string(stmt.column_text(0)));
  }
}

// The table name is joined into the SQL text because SQLite can bind values but not identifiers,
// so it must come from table_sql and not from a client's text. An id without a row is a success
// that answers null.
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

Result<json::value> run_list(sqlite::Connection& db, const List& list) {
  std::string sql = "SELECT data FROM " + std::string(table_sql(list.table)) + " ";
  // With a session and descending set, the text ends in "WHERE session_id=?1 ORDER BY id DESC".
  // Without a session there is no ?1 at all, which is why the bind below is made under the same
  // condition.
  sql += list.session ? "WHERE session_id=?1" : "";
  sql += list.descending ? " ORDER BY id DESC" : " ORDER BY id ASC";
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(stmt.error());
  if (list.session) {
    if (auto s = stmt->bind(1, *list.session); !s) return fail(s.error());
  }
  auto rows = read_texts(*stmt);
  if (!rows) return fail(rows.error());
  return json::value(std::move(*rows));
}

// The statement must have exactly one parameter, the key. Deleting nothing also succeeds with
// null, so a caller that needs the number of rows reads db.changes() straight afterwards.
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

// Drops only the staged rows. The mark in migrations stays, so a source that has finished still
// counts as finished after a reset.
Result<json::value> migration_reset(sqlite::Connection& db, std::string_view source) {
  if (auto s = run_delete(db, "DELETE FROM migration_rows WHERE source=?1", source); !s) return s;
  return json::value(true);
}

// Stages records in migration_rows without touching the live tables; migration_finish copies them
// later. OR REPLACE lets a record that conflicts with a staged row take its place instead of
// failing the chunk.
Result<json::value> migration_chunk(sqlite::Connection& db, const MigrationChunk& chunk) {
  const std::string_view table = table_word(chunk.table);
  auto stmt = db.prepare(
      "INSERT OR REPLACE INTO migration_rows(source,kind,id,data) VALUES(?1,?2,?3,?4)");
  if (!stmt) return fail(stmt.error());
  for (const std::string& record : chunk.records.texts) {
    // The same check as the final write: a record staged here can always be copied later.
    auto identity = check_record(table, record);
    if (!identity) return fail(identity.error());
    if (auto s = stmt->bind(1, chunk.source); !s) return fail(s.error());
    if (auto s = stmt->bind(2, table); !s) return fail(s.error());
    if (auto s = stmt->bind(3, identity->id); !s) return fail(s.error());
    if (auto s = stmt->bind(4, record); !s) return fail(s.error());
    if (auto s = stmt->run(); !s) return fail(s.error());
    // SQLite rejects new bindings on a statement that has been stepped and not reset, so the next
    // record's binds depend on this.
    stmt->reset();
  }
  // Tested after the loop, so an error in one of the readable records is reported first. The rows
  // staged by then are not undone here: that is left to the savepoint execute_batch sets around a
  // step that asks for one.
  if (chunk.records.broken) return fail("迁移记录无效");
  return json::value(true);
}

// Turns the staged rows of a source into live ones: compare both counts, copy, mark the source as
// done, then empty the staging rows. The order matters, since a count mismatch has to stop the
// work before the first live row is written.
Result<json::value> migration_finish(sqlite::Connection& db, const MigrationFinish& finish) {
  const std::string_view source = finish.source;
  auto done = row_exists(db, "SELECT 1 FROM migrations WHERE source=?1", source);
  if (!done) return fail(done.error());
  // Makes a repeated call harmless. The staging rows are gone after the first success, so without
  // this exit a retry would compare its expected counts with 0 and fail.
  if (*done) return json::value(true);

  for (const std::string_view word : {"session", "chat"}) {
    auto stmt = db.prepare("SELECT count(*) FROM migration_rows WHERE source=?1 AND kind=?2");
    if (!stmt) return fail(stmt.error());
    if (auto s = stmt->bind(1, source); !s) return fail(s.error());
    if (auto s = stmt->bind(2, word); !s) return fail(s.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    const std::int64_t staged = *row ? stmt->column_int(0) : 0;
    // An absent count never equals a number, so leaving it out fails even when nothing is staged.
    // With 3 sessions expected and 2 staged the comparison fails as well; 0 expected and 0 staged
    // passes.
    const std::optional<std::int64_t>& expected =
        word == "chat" ? finish.messages : finish.sessions;
    if (expected != staged) return fail(std::string(word) + " 迁移数量不一致，原 IndexedDB 数据已保留");
  }

  // The staged kinds "session" and "chat" go to the tables sessions and messages. The SQL here
  // needs the table name, while write_record takes the kind.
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
      // Reset before the branch, so that the next record can bind again whether this one is
      // skipped or written.
      exists->reset();
      // A live row wins over the staged one with the same id. With a, b and c staged and b already
      // live, only a and c are written, and the migration still succeeds because the counts above
      // are of staged rows.
      if (present) continue;
      if (auto id = write_record(db, word, record, true); !id) return fail(id.error());
    }
  }

  // Written only after every staged record was copied or skipped, because this row alone makes
  // later calls return early.
  auto mark = db.prepare("INSERT INTO migrations(source) VALUES(?1)");
  if (!mark) return fail(mark.error());
  if (auto s = mark->bind(1, source); !s) return fail(s.error());
  if (auto s = mark->run(); !s) return fail(s.error());
  if (auto s = run_delete(db, "DELETE FROM migration_rows WHERE source=?1", source); !s) return s;
  return json::value(true);
}

// Writes the records in order and answers the id of the last one, or an empty string for an empty
// list. The first failure ends the loop, and the records before it are undone only by the caller's
// savepoint or rollback.
Result<json::value> bulk_add(sqlite::Connection& db, const BulkAdd& bulk) {
  std::string last;
  for (const std::string& record : bulk.records.texts) {
    auto id = write_record(db, table_word(bulk.table), record, true);
    if (!id) return fail(id.error());
    last = std::move(*id);
  }
  if (bulk.records.broken) return fail("记录无效");
  return json::value(json::string(last));
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

// Runs one operation on the connection without opening a transaction or savepoint; execute_batch
// provides both. std::visit needs one return type from all the lambdas, hence the spelled-out
// Result where a body returns different types. A new alternative of Operation does not compile
// until it has a lambda here.
Result<json::value> Database::execute(const Operation& operation) {
  auto& db = connection_;
  return std::visit(
      Overloaded{
          [](const Refused& refused) -> Result<json::value> { return fail(refused.error); },
          [&](const Get& get) { return run_get(db, table_sql(get.table), get.id); },
          [&](const Write& write) -> Result<json::value> {
            auto id = write_record(db, table_word(write.table), write.record, write.insert);
            if (!id) return fail(id.error());
            return json::value(json::string(*id));
          },
          [&](const BulkAdd& bulk) { return bulk_add(db, bulk); },
          [&](const List& list) { return run_list(db, list); },
          [&](const Clear& clear) -> Result<json::value> {
            const std::string sql = "DELETE FROM " + std::string(table_sql(clear.table));
            if (auto s = db.exec(sql.c_str()); !s) return fail(s.error());
            return json::value(nullptr);
          },
          [&](const Delete& remove) {
            return run_delete(db, "DELETE FROM " + std::string(table_sql(remove.table)) +
                                      " WHERE id=?1",
                              remove.id);
          },
          [&](const DeleteSession& session) -> Result<json::value> {
            auto deleted =
                run_delete(db, "DELETE FROM messages WHERE session_id=?1", session.session);
            if (!deleted) return deleted;
            // Must directly follow the delete, since another data change on this connection would
            // replace the count. It counts messages; the row in sessions is not deleted here.
            return json::value(db.changes());
          },
          [&](const MigrationStatus& status) { return migration_status(db, status.source); },
          [&](const MigrationReset& reset) { return migration_reset(db, reset.source); },
          [&](const MigrationChunk& chunk) { return migration_chunk(db, chunk); },
          [&](const MigrationFinish& finish) { return migration_finish(db, finish); },
      },
      operation);
}

// Called by execute_batch before any BEGIN. Flush relies on that, because SQLite cannot checkpoint
// the log from inside the connection's own write transaction.
Result<json::value> Database::execute_control(const Control& control) {
  return std::visit(
      Overloaded{
          [](const Refused& refused) -> Result<json::value> { return fail(refused.error); },
          [&](const Info&) -> Result<json::value> {
            auto info_object = info();
            if (!info_object) return fail(info_object.error());
            return json::value(std::move(*info_object));
          },
          [&](const Move& move) -> Result<json::value> {
            auto moved = move_directory(move.directory);
            if (!moved) return fail(moved.error());
            return json::value(std::move(*moved));
          },
          [&](const Flush&) -> Result<json::value> {
            if (auto s = connection_.exec("PRAGMA wal_checkpoint(FULL)"); !s) {
              return fail(s.error());
            }
            return json::value(true);
          },
          [&](const Backup& backup) -> Result<json::value> {
            // Checked before the path is used, since system calls end a path at its first NUL: a
            // name of "a", NUL, "b" would otherwise write to "a".
            if (auto s = common::path_without_nul(backup.path); !s) return fail(s.error());
            if (auto s = copy_to(std::filesystem::path(backup.path)); !s) return fail(s.error());
            return json::value(true);
          },
          [&](const OpenDirectory&) -> Result<json::value> {
            // A launcher_ that is set replaces the platform's file manager.
            const Status opened =
                launcher_ ? launcher_(directory_) : open_in_file_manager(directory_);
            if (!opened) return fail(opened.error());
            return json::value(true);
          },
      },
      control);
}

// Failures come at two levels. A failed result means the batch as a whole has no answers, while a
// step that fails on its own becomes a failure Reply among the others. A control operation gives
// exactly one Reply, even when it fails.
BatchResult Database::execute_batch(const Batch& batch) {
  if (const auto* failed = std::get_if<Failed>(&batch)) return fail(failed->error);
  if (const auto* control = std::get_if<Control>(&batch)) {
    auto value = execute_control(*control);
    std::vector<Reply> replies;
    replies.push_back(value ? Reply::success(std::move(*value))
                            : Reply::failure(std::move(value.error())));
    return replies;
  }
  const auto& steps = std::get<Transaction>(batch).steps;

  auto& db = connection_;
  // DEFERRED takes no lock until a statement needs one, so a batch that only reads does not block
  // writers at its start.
  if (auto s = db.exec("BEGIN DEFERRED"); !s) return fail(s.error());
  // Ends the batch with a single error and drops the replies gathered so far, as their changes are
  // gone too. Autocommit is 0 only while a transaction is open; after SQLite's own rollback a
  // second ROLLBACK would be an error.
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
  replies.reserve(steps.size());
  for (const auto& step : steps) {
    if (!step.savepoint) {
      // One statement undoes its own changes when it fails; the transaction stays open
      // unless SQLite had to roll it back (a full disk, an I/O error), which ends the batch.
      auto value = execute(step.operation);
      if (!value && sqlite3_get_autocommit(db.get()) != 0) return abandon(value.error());
      // A failed step does not stop the ones after it. If the second of three fails, the replies
      // are success, failure, success, and the COMMIT keeps the first and third.
      replies.push_back(value ? Reply::success(std::move(*value))
                              : Reply::failure(std::move(value.error())));
      continue;
    }
    if (auto s = run(*savepoint); !s) return abandon(s.error());
    auto value = execute(step.operation);
    if (value) {
      // Releasing merges the step's changes into the outer transaction; they are not permanent
      // until the COMMIT.
      if (auto s = run(*release); !s) return abandon(s.error());
      replies.push_back(Reply::success(std::move(*value)));
    } else {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so the RELEASE must follow
      // or each failed step would nest the next one deeper. If SQLite has already ended the
      // transaction, the savepoint no longer exists and this error abandons the batch.
      if (auto s = run(*rollback_to); !s) return abandon(s.error());
      if (auto s = run(*release); !s) return abandon(s.error());
      replies.push_back(Reply::failure(std::move(value.error())));
    }
  }
  savepoint->finalize();
  release->finalize();
  rollback_to->finalize();
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open, so it is
  // rolled back and no step is reported as done.
  if (auto s = db.exec("COMMIT"); !s) return abandon(s.error());
  return replies;
}

}  // namespace storage
