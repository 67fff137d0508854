// A small RAII layer over the SQLite C API.
//
// Connection owns one sqlite3 handle and closes it when destroyed; Statement owns one
// prepared statement. Errors are returned as SQLite's message for the failed call, or the
// description of the result code when the handle has no message. Neither type is
// thread-safe: a connection and its statements are used by one thread at a time (the
// connections are opened in no-mutex mode).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace storage::sqlite {

class Statement;

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Opens `path` with `flags` (SQLITE_OPEN_*; SQLITE_OPEN_NOMUTEX is always added). The
  // path is a plain file name: no flag makes it a URI, and callers pass absolute paths so a
  // global URI setting cannot reinterpret them either.
  static common::Result<Connection> open(const std::filesystem::path& path, int flags);

  // Runs every statement of `sql` in order, discarding result rows.
  common::Status exec(const char* sql);

  common::Result<Statement> prepare(std::string_view sql);

  // A statement for `sql` that the connection keeps for its life (for the statements run for
  // every record): prepared on first use, reset with no bindings on every later one. The
  // pointer stays valid until the connection is closed.
  common::Result<Statement*> cached(std::string_view sql);

  // Runs `sql` (parameters bound by `bind`), steps to its first row and returns column 0.
  // A statement without a result row yields std::nullopt.
  common::Result<std::optional<std::int64_t>> query_int(std::string_view sql);
  common::Result<std::optional<std::string>> query_text(std::string_view sql);

  // The text of the last error on this connection for result code `rc`.
  std::string error(int rc) const;

  void set_busy_timeout(int milliseconds);
  std::int64_t changes() const;
  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }
  // Closes the handle now (unfinished statements must be gone already).
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept
      : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text is bound without a copy: it must stay alive
  // until the statement is stepped to its end or reset.
  common::Status bind(int index, std::string_view text);
  common::Status bind(int index, std::int64_t value);

  // Steps once: true when a row is ready, false when the statement is done.
  common::Result<bool> step();
  // Steps until done (for statements without result rows).
  common::Status run();
  // Makes the statement ready to run again; bindings stay.
  void reset();
  // reset() and drops every binding.
  void clear();
  // Releases the statement now (before COMMIT, so that no statement is pending).
  void finalize();

  std::string_view column_text(int column) const;
  std::int64_t column_int(int column) const;
  bool column_is_null(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::string error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

}  // namespace storage::sqlite
