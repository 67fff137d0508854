/*
 * Wraps SQLite calls so that destructors release handles and failures come back as text. A
 * Connection compiles SQL into Statements, which are bound, stepped and then read by column. A
 * Statement keeps a plain copy of the connection's handle to look up error text, so it must not be
 * used once its Connection is closed. Statements from prepare() belong to the caller, those from
 * cached() to the connection.
 */
#include "storage/sqlite.hpp"

namespace storage::sqlite {
namespace {

// The handle's message describes its latest call, so it is used only while the handle's code still
// equals rc; otherwise the generic text for rc is returned. Both are primary codes, since open()
// turns extended codes off.
std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') return msg;
  }
  return sqlite3_errstr(rc);
}

}  // namespace

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalized first, because sqlite3_close_v2 keeps a handle with live
  // statements open until the last one is gone.
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

common::Result<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  // Ownership is taken before rc is checked: a failed open can still yield a handle, and conn
  // closes it on return, after its message has been copied.
  Connection conn(db);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? std::string(sqlite3_errmsg(db)) : sqlite3_errstr(rc);
    return common::fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 0);
  return conn;
}

std::string Connection::error(int rc) const { return message_of(db_, rc); }

common::Status Connection::exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return common::fail(error(rc));
  return {};
}

common::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return common::fail(error(rc));
  }
  return Statement(stmt, db_);
}

common::Result<Statement*> Connection::cached(std::string_view sql) {
  if (const auto it = cache_.find(sql); it != cache_.end()) {
    // Callers with the same SQL share this one statement, so asking for it again ends an iteration
    // still in progress on it.
    it->second->clear();
    return it->second.get();
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return common::fail(error(rc));
  }
  auto owned = std::unique_ptr<Statement>(new Statement(stmt, db_));
  Statement* out = owned.get();
  cache_.emplace(std::string(sql), std::move(owned));
  return out;
}

common::Result<std::optional<std::int64_t>> Connection::query_int(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return common::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return common::fail(row.error());
  // No row gives nullopt, but a row whose column is NULL gives 0, SQLite's integer for NULL.
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int(0));
}

common::Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return common::fail(stmt.error());
  auto row = stmt->step();
  if (!row) return common::fail(row.error());
  if (!*row) return std::optional<std::string>();
  // The text is copied because the view points into memory of stmt, which is finalized on return.
  return std::optional<std::string>(std::string(stmt->column_text(0)));
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = other.db_;
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::string Statement::error(int rc) const { return message_of(db_, rc); }

common::Status Statement::bind(int index, std::string_view text) {
  // A view with a null data pointer binds NULL, while an empty view with a real pointer binds
  // empty text.
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK) return common::fail(error(rc));
  return {};
}

common::Status Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return common::fail(error(rc));
  return {};
}

common::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::fail(error(rc));
}

common::Status Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return common::fail(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

void Statement::finalize() { sqlite3_finalize(std::exchange(stmt_, nullptr)); }

std::string_view Statement::column_text(int column) const {
  // The text is fetched before its length because the first call may convert the value to UTF-8,
  // which changes the byte count. The view lasts no longer than the next step, reset or finalize.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  return p == nullptr ? std::string_view() : std::string_view(p, static_cast<std::size_t>(n));
}

std::int64_t Statement::column_int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

bool Statement::column_is_null(int column) const {
  // Ask this before reading the column as another type: after a conversion the reported type is
  // undefined.
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

}  // namespace storage::sqlite
