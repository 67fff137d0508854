/*
 * Finds, opens, checks, copies and moves the SQLite database. Opening reads the location file,
 * picks the stored or the default folder, may fill an empty default from the stored one, and only
 * then connects. Backup, move and migration all go through copy_database, which refuses an
 * existing target and compares the result with its source. The location file is rewritten only
 * after the database it will name has been opened and verified, so a failed step leaves the old
 * pointer in force.
 */
#include "storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/c_text.hpp"
#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"
#include "storage/file_manager.hpp"
#include "storage/record.hpp"

namespace storage {
namespace fs = std::filesystem;

namespace {

// Run at every connect, so each statement must be harmless on a database that already has its
// tables. The index on (session_id, id) finds the messages of one session already sorted by id.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY NOT NULL,"
    "data TEXT NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS messages ("
    "id TEXT PRIMARY KEY NOT NULL,"
    "session_id TEXT NOT NULL,"
    "data TEXT NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS messages_session ON messages(session_id, id);"
    "CREATE TABLE IF NOT EXISTS migrations ("
    "source TEXT PRIMARY KEY NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS migration_rows ("
    "source TEXT NOT NULL,"
    "kind TEXT NOT NULL,"
    "id TEXT NOT NULL,"
    "data TEXT NOT NULL,"
    "PRIMARY KEY(source, kind, id)"
    ");";

constexpr std::string_view kCountedTables[] = {"sessions", "messages", "migrations",
                                                "migration_rows"};

// The table name is joined into the SQL because SQLite cannot bind an identifier as a parameter;
// pass only fixed names, as the callers here do.
common::Result<std::int64_t> count_rows(sqlite::Connection& db, std::string_view table) {
  auto n = db.query_int("SELECT count(*) FROM " + std::string(table));
  if (!n) return common::fail(n.error());
  return n->value_or(0);
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Appends to the file name itself, "x.sqlite3" becoming "x.sqlite3-wal"; the / operator would add
// a path component instead.
fs::path with_suffix(const fs::path& file, std::string_view suffix) {
  fs::path out = file;
  out += std::string(suffix);
  return out;
}

}  // namespace

common::Result<Locations> Locations::resolve() {
  auto config = paths::app_paths::config_directory();
  if (!config) return common::fail(config.error());
  auto data = paths::app_paths::data_directory();
  if (!data) return common::fail(data.error());
  return Locations{std::move(*config), std::move(*data)};
}

namespace {

// The database file and SQLite's files beside it narrowed to their owner; the database file
// created owner-only when it is missing, so that SQLite, which gives the "-wal" and "-shm" files it
// creates the database file's mode, makes them owner-only too.
common::Status keep_private(const fs::path& file) {
  const fs::path parent = file.has_parent_path() ? file.parent_path() : ".";
  // Holding the folder open makes the creation and the narrowing below act on the same folder,
  // even if its path is renamed or replaced in between.
  const common::Fd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return common::fail(common::last_os_error());
  const std::string name = file.filename().string();
  const common::Fd created(::openat(dir.get(), name.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    paths::app_paths::kPrivateFileMode));
  // EEXIST is the normal case from the second opening on. The fchmod below applies only to a file
  // created here, because the umask may have taken bits from the mode given to openat; an existing
  // file is left to narrow_at.
  if (!created && errno != EEXIST) return common::fail(common::last_os_error());
  if (created && ::fchmod(created.get(), paths::app_paths::kPrivateFileMode) != 0) {
    return common::fail(common::last_os_error());
  }
  for (const std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    if (auto s = paths::app_paths::narrow_at(dir.get(), name + std::string(suffix)); !s) return s;
  }
  return {};
}

}  // namespace

common::Result<sqlite::Connection> connect(const fs::path& file) {
  if (auto s = keep_private(file); !s) return common::fail(s.error());
  auto db = sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!db) return db;
  db->set_busy_timeout(10'000);
  if (auto s = db->exec(kSchema); !s) return common::fail(s.error());
  return db;
}

common::Status verify(sqlite::Connection& db) {
  auto first = db.query_text("PRAGMA quick_check");
  if (!first) return common::fail(first.error());
  // A missing row becomes "", which is not "ok" and therefore fails too.
  const std::string row = first->value_or("");
  if (row == "ok") return {};
  // This engine joins every finding into one row, after a "*** in database main ***"
  // heading: report the first finding only.
  std::string_view line = row;
  // For "*** in database main ***\nfirst\nsecond" the heading goes up to and including its
  // newline, and the next cut leaves "first". A heading without a newline is kept, so the message
  // is not left bare.
  if (line.starts_with("*** ")) {
    if (const auto end = line.find('\n'); end != std::string_view::npos) line.remove_prefix(end + 1);
  }
  line = line.substr(0, line.find('\n'));
  return common::fail("数据库校验失败：" + std::string(line));
}

common::Status copy_database(sqlite::Connection& source, const fs::path& target) {
  if (!target.is_absolute()) return common::fail("备份路径必须是绝对路径");
  // Exclusive creation: no entry of any kind is ever replaced, and nothing can appear
  // between a check and the creation.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        paths::app_paths::kPrivateFileMode);
  if (fd < 0) {
    if (errno == EEXIST) return common::fail(std::string(kTargetExists));
    return common::fail(common::last_os_error());
  }
  const bool narrowed = ::fchmod(fd, paths::app_paths::kPrivateFileMode) == 0;
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (!narrowed) return common::fail(common::os_error(error));

  // No SQLITE_OPEN_CREATE: the file made above must still be there. SQLite takes its zero length
  // as an empty database.
  auto copy = sqlite::Connection::open(target, SQLITE_OPEN_READWRITE);
  if (!copy) return common::fail(copy.error());
  {
    sqlite3_backup* backup = sqlite3_backup_init(copy->get(), "main", source.get(), "main");
    // The backup interface records its errors on the destination connection, so the text is taken
    // from the copy.
    if (backup == nullptr) return common::fail(copy->error(sqlite3_errcode(copy->get())));
    int rc;
    for (;;) {
      // Copies up to 256 pages a step; 1000 pages take four steps, the last with 232. SQLITE_OK
      // means pages remain, and BUSY or LOCKED can be tried again, so these three pause 5 ms and
      // go on. Any other code ends the loop and fails below.
      rc = sqlite3_backup_step(backup, 256);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before the copy is used for anything else, and on failure as well, because it
    // releases the backup's hold on both connections.
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) return common::fail(copy->error(rc));
  }
  // The backup copies the database header too, and with it the source's write-ahead mode.
  // Switching to DELETE makes the copy complete in one file without a "-wal" beside it.
  if (auto s = copy->exec("PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL"); !s) {
    return s;
  }
  if (auto s = verify(*copy); !s) return s;
  // quick_check looks at structure, not at whether the rows arrived. The source is counted after
  // the backup, so it must not be written to in between or the numbers differ.
  for (const auto table : kCountedTables) {
    auto from = count_rows(source, table);
    if (!from) return common::fail(from.error());
    auto to = count_rows(*copy, table);
    if (!to) return common::fail(to.error());
    if (*from != *to) return common::fail("数据库复制数量校验失败");
  }
  // Closed before returning because callers go on to reopen the file, or to publish and remove it
  // by name.
  copy->close();
  return {};
}

common::Result<Database> Database::open() {
  auto locations = Locations::resolve();
  if (!locations) return common::fail(locations.error());
  return open(*locations);
}

common::Result<Database> Database::open(const Locations& locations) {
  const fs::path config_file = locations.config_directory / kLocationFile;
  std::error_code ec;

  std::optional<fs::path> stored;
  bool marked_default = false;
  // Two layers: an error means the file could not be read or parsed and stops the open; an empty
  // optional means there is no location file.
  auto pointer_file = paths::files::read_json(config_file);
  if (!pointer_file) return common::fail(pointer_file.error());
  const bool config_exists = pointer_file->has_value();
  if (config_exists) {
    if (const auto* object = (*pointer_file)->if_object()) {
      // Only an absolute path names a folder; a relative one would depend on the
      // working directory of the process, and one holding a NUL byte would be cut short.
      if (const auto* d = object->if_contains("directory"); d && d->is_string()) {
        const std::string text(d->get_string());
        if (fs::path candidate(text); candidate.is_absolute() && !common::has_nul(text)) {
          stored = std::move(candidate);
        }
      }
      if (const auto* m = object->if_contains("default"); m && m->is_bool()) {
        marked_default = m->get_bool();
      }
    }
  }

  // A pointer marked default is not followed even if its folder holds a database, but `stored`
  // stays set and can still serve as the source of a migration below.
  const bool use_stored =
      stored && !marked_default && fs::is_regular_file(*stored / kDatabaseFile, ec);
  fs::path location = use_stored ? *stored : locations.default_directory;
  // With no location file nothing is written, and a pointer already marked default is left alone.
  // A file without a usable directory, such as one naming a relative path, is replaced.
  bool rewrite = !use_stored && config_exists && !marked_default;
  if (rewrite && stored) {
    // The chosen folder is gone for now (an unmounted disk, a network share): keep the
    // pointer so that the next start finds the database there again.
    std::error_code missing;
    if (!fs::exists(*stored, missing) || missing) rewrite = false;
  }

  if (use_stored) {
    fs::create_directories(location, ec);
    if (ec) return common::fail(common::err(ec));
  } else if (auto s = paths::app_paths::private_folder(location); !s) {
    return common::fail(s.error());
  }
  // Canonical only now, because the folder has to exist for it. The resolved form is what later
  // comparisons with other folders rely on.
  location = fs::canonical(location, ec);
  if (ec) return common::fail(common::err(ec));
  const fs::path file = location / kDatabaseFile;

  if (!use_stored) {
    // Empty means no file, or a readable one without sessions and messages. A file that cannot be
    // read counts as not empty and is therefore never replaced.
    const bool default_empty = !fs::exists(file, ec) || is_empty_database(file);
    std::optional<fs::path> source;
    if (default_empty && stored && fs::is_regular_file(*stored / kDatabaseFile, ec) &&
        !is_empty_database(*stored / kDatabaseFile)) {
      std::error_code cec;
      auto canonical = fs::canonical(*stored, cec);
      // The stored path may lead to the default folder through a link. Comparing resolved paths
      // keeps the removal below away from the source itself.
      if (!cec && canonical != location) source = std::move(canonical);
    }
    if (source) {
      // Clears the name, since migrate_default publishes only to a free one. A failure here can be
      // ignored: the name then stays taken and publishing fails.
      remove_quietly(file);
      // A log or journal left beside a missing or empty database belongs to some
      // other database: SQLite would replay it into the migrated copy when it opens it.
      for (const auto suffix : {"-wal", "-shm", "-journal"}) {
        std::error_code rec;
        if (!fs::remove(with_suffix(file, suffix), rec) && rec) {
          return common::fail(common::err(rec));
        }
      }
      if (auto s = migrate_default(*source, location, config_file); !s) {
        return common::fail(s.error());
      }
    }
  }

  auto db = connect(file);
  if (!db) return common::fail(db.error());
  if (auto s = verify(*db); !s) return common::fail(s.error());
  if (rewrite) {
    boost::json::object pointer;
    pointer["default"] = true;
    pointer["directory"] = location.string();
    if (auto s = paths::files::write_json(config_file, pointer); !s) return common::fail(s.error());
  }
  return Database(std::move(*db), std::move(location), config_file);
}

common::Result<boost::json::object> Database::info() {
  auto sessions = count_rows(connection_, "sessions");
  if (!sessions) return common::fail(sessions.error());
  auto messages = count_rows(connection_, "messages");
  if (!messages) return common::fail(messages.error());
  boost::json::object out;
  out["database"] = (directory_ / kDatabaseFile).string();
  out["directory"] = directory_.string();
  out["messages"] = *messages;
  out["sessions"] = *sessions;
  return out;
}

common::Status Database::copy_to(const fs::path& target) {
  return copy_database(connection_, target);
}

// Works in an order that keeps the old database in use until the end: copy, open, verify, record,
// switch. Every failure returns before the two members are assigned, so the object still serves
// the previous folder.
common::Result<boost::json::object> Database::move_directory(std::string_view directory) {
  if (auto checked = common::path_without_nul(directory); !checked) return common::fail(checked.error());
  const fs::path requested{std::string(directory)};
  std::error_code ec;
  if (!requested.is_absolute() || !fs::is_directory(requested, ec)) {
    return common::fail(std::string(kInvalidDirectory));
  }
  fs::path target = fs::canonical(requested, ec);
  if (ec) return common::fail(common::err(ec));
  // Without this the copy would meet the open database at its own target and fail as already
  // existing.
  if (target == directory_) return info();

  if (auto s = copy_to(target / kDatabaseFile); !s) return common::fail(s.error());
  auto db = connect(target / kDatabaseFile);
  if (!db) return common::fail(db.error());
  if (auto s = verify(*db); !s) return common::fail(s.error());
  boost::json::object pointer;
  // No "default" member is written, so the next open() takes the folder as chosen by the user.
  pointer["directory"] = target.string();
  if (auto s = paths::files::write_json(config_file_, pointer); !s) return common::fail(s.error());
  connection_ = std::move(*db);
  directory_ = std::move(target);
  return info();
}

common::Status Database::migrate_default(const fs::path& source_directory,
                                         const fs::path& target_directory,
                                         const fs::path& /*config_file*/) {
  auto source = sqlite::Connection::open(source_directory / kDatabaseFile, SQLITE_OPEN_READONLY);
  if (!source) return common::fail(source.error());
  if (auto s = verify(*source); !s) return s;
  // The copy grows under a random name in the target folder, so the final name appears only once
  // the copy has passed its checks. The removal below runs after success and failure alike.
  const fs::path temporary =
      target_directory / (".quorvane-migration-" + common::uuid_v4() + ".sqlite3");
  common::Status result = copy_database(*source, temporary);
  if (result) result = paths::files::publish_new(temporary, target_directory / kDatabaseFile);
  remove_quietly(temporary);
  return result;
}

// Every failure answers false, because true allows open() to delete the file.
bool Database::is_empty_database(const fs::path& file) {
  auto db = sqlite::Connection::open(file, SQLITE_OPEN_READONLY);
  if (!db) return false;
  auto sessions = count_rows(*db, "sessions");
  if (!sessions) return false;
  auto messages = count_rows(*db, "messages");
  if (!messages) return false;
  return *sessions == 0 && *messages == 0;
}

}  // namespace storage
