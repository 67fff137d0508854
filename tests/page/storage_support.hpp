// Helpers of the storage page suites: the page's own storage module, and reading the host's
// SQLite files directly.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace page_test {

// Script prefix that binds `storage` to the page's storage module (assets/storage.js, the
// module instance the page itself uses).
inline constexpr std::string_view kImportStorage =
    "const storage = await import(new URL('./assets/storage.js', location.href).href);\n";

// The host's chat database below the temporary HOME `home`, once the host has created it.
inline std::optional<std::filesystem::path> find_database(const std::filesystem::path& home) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           home, std::filesystem::directory_options::skip_permission_denied)) {
    if (entry.path().filename() == "quorvane.sqlite3") return entry.path();
  }
  return std::nullopt;
}

// The number of rows of `table` in the SQLite file `file`, read through a connection of its
// own; -1 when the file cannot be read.
inline long long count_rows(const std::filesystem::path& file, std::string_view table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  long long count = -1;
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

// Runs `sql` on the SQLite file `file` through a connection of its own; false when it fails.
inline bool exec_sql(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool done = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_busy_timeout(db, 5000) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return done;
}

}  // namespace page_test
