// The chat database: where it lives, how it is opened, and what it can do as a whole.
//
// One SQLite file, "quorvane.sqlite3", in a storage directory the user may move. The
// location file "storage.json" in the application configuration directory names that
// directory ({"directory": …} after a move; {"default": true, "directory": …} after a
// fall-back to the default directory). Every member function runs on the storage thread,
// which owns the only read-write connection; nothing here is thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "storage/operation.hpp"
#include "storage/reply.hpp"
#include "storage/sqlite.hpp"

namespace storage {

inline constexpr std::string_view kDatabaseFile = "quorvane.sqlite3";
inline constexpr std::string_view kLocationFile = "storage.json";

// Where the location file and the default storage directory are.
struct Locations {
  std::filesystem::path config_directory;   // holds "storage.json"
  std::filesystem::path default_directory;  // the default storage directory

  // The application's own: paths::app_paths::config_directory() and
  // paths::app_paths::data_directory().
  static common::Result<Locations> resolve();
};

// Opens `file` read-write (created when missing), sets a 10-second busy time-out, the
// write-ahead journal, full synchronous writes and the schema (tables sessions, messages,
// migrations, migration_rows and the index messages_session). Fails with SQLite's text.
// The database is the user's alone: before SQLite opens it, a missing `file` is created 0600
// whatever the umask, and `file` and its "-wal", "-shm" and "-journal" files are narrowed to
// their owner (paths::app_paths::narrow_at(): a link or a special file at a name is neither
// followed nor changed); SQLite gives the files it creates beside it the database file's mode.
common::Result<sqlite::Connection> connect(const std::filesystem::path& file);

// "PRAGMA quick_check": passes on "ok"; any other first row fails with
// "数据库校验失败：" and that row; an engine error fails with its text.
common::Status verify(sqlite::Connection& db);

// Copies the database behind `source` into the new file `target` with the online backup
// interface and proves the copy (integrity check, equal row counts of sessions, messages,
// migrations and migration_rows: "数据库复制数量校验失败"). The target must be an absolute
// path ("备份路径必须是绝对路径"); it is created exclusively, so an existing entry of any
// kind, even an empty file or a dangling link, fails with "目标数据库已存在，已停止操作以避免覆盖"
// and is left untouched; the new file is 0600 whatever the umask. The copy is a standalone file
// in rollback-journal mode. A failure after the file was created leaves it in place.
common::Status copy_database(sqlite::Connection& source, const std::filesystem::path& target);

class Database {
 public:
  // Runs the open-directory operation: shows `directory` in the file manager. The storage
  // thread never calls it on its own thread (see StorageState); this hook only serves
  // direct callers of execute_batch.
  using DirectoryLauncher = std::function<common::Status(const std::filesystem::path&)>;

  // Decides the storage directory from "storage.json" and the default directory, fills an
  // empty default database from a previously chosen directory when there is one, opens the
  // connection and checks it. Fails with the text of the first failing step; an unreadable
  // or malformed "storage.json" fails the open and is left as it is. The default directory is
  // created 0700, or narrowed to it (paths::app_paths::private_folder()); a stored directory is
  // the user's choice and keeps its mode (only the database files in it are narrowed).
  //
  // A stored directory (not marked default) whose folder does not exist, such as a removed
  // disk, is used as absent for this run only: the default directory serves, and
  // "storage.json" keeps naming the stored directory so that the next start finds the
  // database there again. A stored folder that exists without a database file is given up:
  // the location file is rewritten as {"default": true, "directory": <default>}.
  static common::Result<Database> open(const Locations& locations);
  // open(Locations::resolve()).
  static common::Result<Database> open();

  Database(Database&&) = default;
  Database& operator=(Database&&) = default;

  // {"database", "directory", "messages", "sessions"}.
  common::Result<boost::json::object> info();

  // Runs one batch of storage operations (see docs/storage.md and read_batch): a lone control
  // operation outside any transaction, a transaction batch in one deferred transaction with a
  // savepoint around each operation that needs one. Returns one reply per operation, or one
  // error text when the batch failed as a whole; then nothing of it took effect.
  BatchResult execute_batch(const Batch& batch);

  // copy_database() from this database's connection.
  common::Status copy_to(const std::filesystem::path& target);

  // Copies the database into the existing absolute directory `directory` ("路径包含空字符"
  // when it holds a NUL byte, before anything is looked at), checks the copy, records the new
  // place in "storage.json" and switches the connection to it; returns info() of the new
  // place. The old file stays where it was. The current directory answers info() at once
  // without writing anything.
  common::Result<boost::json::object> move_directory(std::string_view directory);

  // Fills `target_directory` (canonical) with a checked copy of the database in
  // `source_directory`, published as "quorvane.sqlite3" only if that name is free. The
  // temporary ".quorvane-migration-<uuid>.sqlite3" is always removed; the source is only
  // read. `config_file` is carried for the caller's records and not used.
  static common::Status migrate_default(const std::filesystem::path& source_directory,
                                        const std::filesystem::path& target_directory,
                                        const std::filesystem::path& config_file);

  // True only when `file` opens read-only and both sessions and messages hold no row. A
  // file that is not a database, or lacks a table, is not empty.
  static bool is_empty_database(const std::filesystem::path& file);

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& config_file() const { return config_file_; }
  sqlite::Connection& connection() { return connection_; }
  void set_directory_launcher(DirectoryLauncher launcher) { launcher_ = std::move(launcher); }

 private:
  Database(sqlite::Connection connection, std::filesystem::path directory,
           std::filesystem::path config_file)
      : connection_(std::move(connection)),
        directory_(std::move(directory)),
        config_file_(std::move(config_file)) {}

  common::Result<boost::json::value> execute_control(const Control& control);
  common::Result<boost::json::value> execute(const Operation& operation);

  sqlite::Connection connection_;
  std::filesystem::path directory_;
  std::filesystem::path config_file_;
  DirectoryLauncher launcher_;
};

}  // namespace storage
