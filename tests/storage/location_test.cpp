/*
 * Exercises how the storage layer chooses, checks, migrates, backs up and moves its database file,
 * using real files in temporary folders. A test lays out a "data" folder, an optional stored
 * folder and a config/storage.json, then opens the database, and reads the outcome from the
 * directory in use, the row counts and the bytes left on disk. Layout has to come first, because
 * the choice between stored and default folder is made during the open. The fixture tests start
 * from an open database instead and send backup and move commands through the same batch path as
 * other operations, comparing the replies as exact JSON text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "../support/private_modes.hpp"
#include "helpers.hpp"
#include "storage/record.hpp"

namespace {

using namespace storage_test;
using storage::Database;

// Makes a database in `dir` holding `sessions` session rows.
void make_database(const fs::path& dir, int sessions) {
  fs::create_directories(dir);
  auto db = storage::connect(dir / storage::kDatabaseFile);
  // ASSERT macros expand to a plain return, so this helper must return void; a failure here ends
  // the helper but not the test that called it.
  ASSERT_TRUE(db) << db.error();
  for (int i = 0; i < sessions; ++i) {
    // Ids run s0, s1 and so on, so they stay distinct: with the last argument true a repeated id
    // is refused rather than replaced.
    auto id = storage::write_record(*db, "session",
                                    R"({"id":"s)" + std::to_string(i) + R"("})", true);
    ASSERT_TRUE(id) << id.error();
  }
}

std::int64_t sessions_in(Database& db) {
  return db.info()->at("sessions").as_int64();
}

// `none` and `absent` both create nothing on disk. They differ in the table: an `absent` row has a
// storage.json naming the stored folder, while no `none` row mentions it.
enum class Stored { none, populated, empty_database, no_database, absent };
enum class Default { none, empty, populated };

// One row of the table: what lies on disk before the open, and what must hold after it.
// `uses_stored` picks the folder the open database must report: the stored one when true, the
// default one when false.
struct LocationCase {
  const char* name;
  const char* config;  // text of storage.json, nullptr: no file; "$S" stands for the stored dir
  Stored stored;
  Default default_db;
  bool uses_stored;
  std::int64_t sessions;       // rows seen after the open
  const char* config_after;    // expected storage.json text, nullptr: no file, "=" unchanged
};

// Row counts reveal which data was opened, since a populated stored database has 3 sessions and a
// populated default has 1. So `false, 3` means the stored rows were copied into the default
// folder, and `false, 1` means the default was used as it stood. A stored folder that exists
// without its database gets storage.json rewritten to the default, while a folder that is missing
// altogether leaves the file alone, so that it can be found again later.
const LocationCase kLocationCases[] = {
    {"nothing yet", nullptr, Stored::none, Default::none, false, 0, nullptr},
    {"moved database in use", R"({"directory":"$S"})", Stored::populated, Default::populated,
     true, 3, "="},
    {"moved database file gone", R"({"directory":"$S"})", Stored::no_database,
     Default::populated, false, 1, R"({"default":true,"directory":"$D"})"},
    {"moved database folder absent", R"({"directory":"$S"})", Stored::absent, Default::populated,
     false, 1, "="},
    {"marked default: migrates into an absent default", R"({"default":true,"directory":"$S"})",
     Stored::populated, Default::none, false, 3, "="},
    {"marked default: replaces an empty default", R"({"default":true,"directory":"$S"})",
     Stored::populated, Default::empty, false, 3, "="},
    {"marked default: keeps a populated default", R"({"default":true,"directory":"$S"})",
     Stored::populated, Default::populated, false, 1, "="},
    {"marked default: an empty source is not copied", R"({"default":true,"directory":"$S"})",
     Stored::empty_database, Default::none, false, 0, "="},
    {"default false and no directory", R"({"default":false})", Stored::none, Default::none, false,
     0, R"({"default":true,"directory":"$D"})"},
    {"a relative directory names nothing", R"({"directory":"data"})", Stored::none,
     Default::populated, false, 1, R"({"default":true,"directory":"$D"})"},
    {"an empty array", "[]", Stored::none, Default::none, false, 0,
     R"({"default":true,"directory":"$D"})"},
    {"default not the boolean true", R"({"default":"true","directory":"$S"})", Stored::populated,
     Default::none, true, 3, "="},
};

std::string substitute(std::string text, const fs::path& stored, const fs::path& def) {
  for (auto [key, value] : {std::pair{"$S", stored.string()}, std::pair{"$D", def.string()}}) {
    // The search restarts at the front after a replacement, so the inserted path must not contain
    // the key itself, or the loop would not end. Both keys are two characters long, which is the 2
    // passed to replace.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
      text.replace(at, 2, value);
    }
  }
  return text;
}

TEST(Location, DecisionTable) {
  for (const auto& c : kLocationCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that a row starts from a new folder and cannot see the databases
    // or the storage.json of the row before.
    TempDir root;
    const auto stored = root / "chosen";
    const auto def = root / "data";
    const auto config = root / "config" / "storage.json";
    switch (c.stored) {
      case Stored::populated: make_database(stored, 3); break;
      case Stored::empty_database: make_database(stored, 0); break;
      case Stored::no_database: fs::create_directories(stored); break;
      case Stored::none:
      case Stored::absent: break;
    }
    switch (c.default_db) {
      case Default::empty: make_database(def, 0); break;
      case Default::populated: make_database(def, 1); break;
      case Default::none: break;
    }
    std::string before;
    if (c.config != nullptr) {
      // The substituted text is kept because an "=" row compares the file with it after the open,
      // not with the raw table text that still holds "$S".
      before = substitute(c.config, stored, def);
      write_file(config, before);
    }

    auto db = Database::open(locations_in(root.path()));
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->directory(), c.uses_stored ? stored : def);
    EXPECT_EQ(sessions_in(*db), c.sessions);
    // With no file beforehand, opening the default must not create one.
    if (c.config_after == nullptr) {
      EXPECT_FALSE(fs::exists(config));
    } else if (std::string_view(c.config_after) == "=") {
      EXPECT_EQ(read_file(config), before);
    } else {
      EXPECT_EQ(read_file(config), substitute(c.config_after, stored, def));
    }
    auto mode = db->connection().query_text("PRAGMA journal_mode");
    EXPECT_EQ(mode->value_or(""), "wal");
    // No migration leftovers.
    for (const auto& entry : fs::directory_iterator(db->directory())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".quorvane-migration-"));
    }
  }
}

// Rows of a table as one text, in key order, to compare two databases exactly.
std::string rows_of(storage::sqlite::Connection& db, std::string_view table) {
  // The inner ORDER BY fixes the order in which rows are joined, so two databases with the same
  // rows give the same text whatever their insertion order. For an empty table group_concat yields
  // NULL, which becomes "" below.
  auto text = db.query_text("SELECT group_concat(id || '=' || data, ';') FROM (SELECT * FROM " +
                            std::string(table) + " ORDER BY id)");
  EXPECT_TRUE(text) << text.error();
  return text ? text->value_or("") : "";
}

// The default folder holds the log of some other database, but no database file: a
// migrated copy published there must not have that log replayed into it.
TEST(Location, MigrationIgnoresAStaleLogInTheDefaultFolder) {
  for (const bool with_index : {false, true}) {
    SCOPED_TRACE(with_index ? "-wal and -shm" : "-wal only");
    TempDir root;
    const auto stored = root / "chosen";
    const auto def = root / "data";
    make_database(stored, 3);
    {
      fs::create_directories(root / "other");
      auto other = storage::connect(root / "other" / storage::kDatabaseFile);
      ASSERT_TRUE(other) << other.error();
      // Without automatic checkpoints the five inserts stay in the -wal file instead of being
      // folded into the main database.
      ASSERT_TRUE(other->exec("PRAGMA wal_autocheckpoint=0"));
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(storage::write_record(*other, "session",
                                          R"({"id":"x)" + std::to_string(i) + R"("})", true));
      }
      const auto log = root / "other" / "quorvane.sqlite3-wal";
      // `other` must still be open here: SQLite checkpoints and deletes the log when the last
      // connection closes. An empty log would leave nothing to replay, and the test would pass
      // without proving anything.
      ASSERT_GT(fs::file_size(log), 0u);
      fs::create_directories(def);
      fs::copy_file(log, def / "quorvane.sqlite3-wal");
      if (with_index) {
        fs::copy_file(root / "other" / "quorvane.sqlite3-shm", def / "quorvane.sqlite3-shm");
      }
    }
    // Marked default with no database file in the default folder, this takes the migrating path,
    // so the copy is published right next to the foreign log.
    write_file(root / "config" / "storage.json",
               R"({"default":true,"directory":")" + stored.string() + R"("})");

    auto db = Database::open(locations_in(root.path()));
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->directory(), def);
    EXPECT_TRUE(storage::verify(db->connection()));
    auto source = storage::sqlite::Connection::open(stored / storage::kDatabaseFile,
                                                    SQLITE_OPEN_READONLY);
    ASSERT_TRUE(source);
    // The two migration tables are compared by row count, the other two by full content.
    for (const auto table : {"sessions", "messages", "migrations", "migration_rows"}) {
      SCOPED_TRACE(table);
      if (std::string_view(table).starts_with("migration")) {
        // The fallbacks differ on purpose: if both counts came back without a value, -1 and -2
        // would still compare unequal.
        EXPECT_EQ(db->connection().query_int(std::string("SELECT count(*) FROM ") + table)
                      ->value_or(-1),
                  source->query_int(std::string("SELECT count(*) FROM ") + table)->value_or(-2));
      } else {
        EXPECT_EQ(rows_of(db->connection(), table), rows_of(*source, table));
      }
    }
    // Comparing with the source cannot show that the source itself is right, so the rows are also
    // spelled out. A replayed log would bring in ids x0 to x4 or damage the file.
    EXPECT_EQ(rows_of(db->connection(), "sessions"),
              R"(s0={"id":"s0"};s1={"id":"s1"};s2={"id":"s2"})");
  }
}

// A sidecar name that cannot be cleared stops the migration before anything is published.
TEST(Location, MigrationRefusesASidecarItCannotRemove) {
  TempDir root;
  const auto stored = root / "chosen";
  make_database(stored, 2);
  // write_file creates parent folders, so the -wal name becomes a directory with a file inside.
  // Removing a single name fails on a directory that is not empty, which is error 39 on Linux.
  write_file(root / "data" / "quorvane.sqlite3-wal" / "inside", "x");
  write_file(root / "config" / "storage.json",
             R"({"default":true,"directory":")" + stored.string() + R"("})");
  auto db = Database::open(locations_in(root.path()));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "Directory not empty (os error 39)");
  EXPECT_FALSE(fs::exists(root / "data" / "quorvane.sqlite3"));
}

TEST(Location, AbsentFolderIsFoundAgainLater) {
  TempDir root;
  const auto stored = root / "disk" / "chats";
  make_database(stored, 2);
  // Renaming the parent makes the whole stored path vanish, as when a disk is unplugged, while its
  // contents stay intact for the rename back.
  fs::rename(root / "disk", root / "unplugged");
  write_file(root / "config" / "storage.json", R"({"directory":")" + stored.string() + R"("})");
  {
    auto db = Database::open(locations_in(root.path()));
    ASSERT_TRUE(db) << db.error();
    // Falling back must leave storage.json as it is; if this open rewrote it to the default, the
    // second open below could not find the stored folder again. The scope closes the fallback
    // database before that.
    EXPECT_EQ(db->directory(), root / "data");
  }
  fs::rename(root / "unplugged", root / "disk");
  auto db = Database::open(locations_in(root.path()));
  ASSERT_TRUE(db) << db.error();
  EXPECT_EQ(db->directory(), stored);
  EXPECT_EQ(sessions_in(*db), 2);
}

// Text that does not parse fails the open, unlike the "[]" row of the table, which parses, names
// no directory and is replaced. The broken file is kept byte for byte.
TEST(Location, BadLocationFileFailsAndStays) {
  TempDir root;
  write_file(root / "config" / "storage.json", "{");
  auto db = Database::open(locations_in(root.path()));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(read_file(root / "config" / "storage.json"), "{");
}

TEST(Location, FailedIntegrityCheckFailsTheOpen) {
  TempDir root;
  // A full page of 'x' lacks the header that SQLite files start with, so SQLite refuses it with
  // the text expected below.
  write_file(root / "data" / "quorvane.sqlite3", std::string(4096, 'x'));
  auto db = Database::open(locations_in(root.path()));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error(), "file is not a database");
}

TEST(Location, QuickCheckReportsOnlyTheFirstRow) {
  TempDir root;
  const auto file = root / "x.sqlite3";
  {
    auto db = storage::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    // The page size has to be set before the first table is created, because the offsets used
    // below depend on it. 500 rows of 200 characters spread over many leaf pages.
    ASSERT_TRUE(db->exec("PRAGMA page_size=4096; CREATE TABLE t(a TEXT);"
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500)"
                         " INSERT INTO t SELECT printf('%0200d', i) FROM n;"));
  }
  // Break the cell pointers of one leaf page: the check then reports one row per cell.
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Pages count from 1, so page 5 starts at 4 * 4096 = 16384, and the cell pointers of a leaf
    // follow its 8-byte header, at 16392. Pointers are two bytes, big-endian: ff f0 reads as
    // 65520, far beyond the page. The stream must close before the reopen so that its buffered
    // bytes reach the file.
    f.seekp(4096 * 4 + 8);
    for (int i = 0; i < 20; ++i) f.write("\xff\xf0", 2);
  }
  auto db = storage::sqlite::Connection::open(file, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db);
  auto s = storage::verify(*db);
  ASSERT_FALSE(s);
  // A cell takes 206 bytes here, so 19 fit and the content starts at 4096 - 19 * 206 = 182, the
  // lower bound in the message. Cell 18 is the last of them, counting from 0; the other broken
  // cells must not appear in the error.
  EXPECT_EQ(s.error(),
            "数据库校验失败：On tree page 5 cell 18: Offset 65520 out of "
            "range 182..4092");
}

TEST(Location, IsEmptyDatabase) {
  TempDir root;
  make_database(root / "empty", 0);
  make_database(root / "full", 1);
  write_file(root / "junk" / "quorvane.sqlite3", "not a database at all, not at all");
  {
    auto other = storage::sqlite::Connection::open(root / "other.sqlite3",
                                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(other->exec("CREATE TABLE messages(id TEXT)"));
  }
  // True needs a readable database with the expected tables and no rows. A false therefore does
  // not mean that rows exist: junk, a missing file and a database with just one unrelated
  // `messages` table give false as well.
  EXPECT_TRUE(Database::is_empty_database(root / "empty" / "quorvane.sqlite3"));
  EXPECT_FALSE(Database::is_empty_database(root / "full" / "quorvane.sqlite3"));
  EXPECT_FALSE(Database::is_empty_database(root / "junk" / "quorvane.sqlite3"));
  EXPECT_FALSE(Database::is_empty_database(root / "other.sqlite3"));
  EXPECT_FALSE(Database::is_empty_database(root / "missing.sqlite3"));
}

// The chat database is the user's alone, whatever the umask (022 here, under a folder of 0755):
// a new default folder is 0700 and the database with its "-wal" and "-shm" files 0600, and so is
// a backup; what an older version left 0755 and 0644 is narrowed at the next open; a moved
// database's folder is the user's choice and keeps its mode, the database files in it do not.
TEST(Location, DatabaseFilesAreTheUsersAlone) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::permissions(root, fs::perms(0755));
  // The umask belongs to the whole process, so the old value is kept and put back at the end for
  // the tests that follow.
  const mode_t mask = ::umask(022);
  const std::map<std::string, std::string> private_files = {{"quorvane.sqlite3", "0600"},
                                                            {"quorvane.sqlite3-shm", "0600"},
                                                            {"quorvane.sqlite3-wal", "0600"}};
  // The mask drops the file type bits and keeps the permission bits. A failed stat gives 0, which
  // matches none of the expected modes.
  const auto folder_mode = [](const fs::path& folder) {
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  const auto widen = [](const fs::path& folder) {
    fs::permissions(folder, fs::perms(0755));
    for (const auto& entry : fs::directory_iterator(folder)) {
      fs::permissions(entry.path(), fs::perms(0644));
    }
  };
  {
    Database db = open_in(root);
    EXPECT_EQ(folder_mode(root / "data"), 0700u);
    // Checked while the database is open, since the -wal and -shm files exist then. The map
    // comparison also fails on an unexpected extra file.
    EXPECT_EQ(test_support::modes_under(root / "data"), private_files);
    ASSERT_TRUE(db.copy_to(root / "backup.sqlite3"));
    EXPECT_EQ(test_support::modes_under(root).at("backup.sqlite3"), "0600");
    const auto foreign = test_support::read_as_nobody(
        {root / "data/quorvane.sqlite3", root / "backup.sqlite3", root / "data"});
    if (foreign.tried) {
      EXPECT_EQ(foreign.readable, std::vector<std::string>());
    }
  }
  // A log left by a killed run, and the database, as an older version made them.
  write_file(root / "data/quorvane.sqlite3-wal", std::string(100, 'x'));
  // Widening comes after the stale log is written, so the log is also 0644 when the next open has
  // to narrow it.
  widen(root / "data");
  {
    Database db = open_in(root);
    EXPECT_EQ(folder_mode(root / "data"), 0700u);
    EXPECT_EQ(test_support::modes_under(root / "data"), private_files);
  }
  const fs::path chosen = root / "chosen";
  fs::create_directories(chosen);
  // The scope above has closed the database, so its log is already folded into the main file and
  // copying that one file is enough.
  fs::copy_file(root / "data/quorvane.sqlite3", chosen / "quorvane.sqlite3");
  widen(chosen);
  write_file(root / "config/storage.json", R"({"directory":")" + chosen.string() + R"("})");
  {
    Database db = open_in(root);
    EXPECT_EQ(db.directory(), chosen);
    EXPECT_EQ(folder_mode(chosen), 0755u);
    EXPECT_EQ(test_support::modes_under(chosen), private_files);
  }
  ::umask(mask);
}

class Copy : public ::testing::Test {
 protected:
  TempDir root;
  // Declared after `root`, so the folder exists before the database opens in it and the database
  // is destroyed before the folder.
  Database db = open_in(root.path());

  // Puts m0 to m(n-1) in one batch. Ids restart at 0 on each call, so a later call replaces
  // earlier messages instead of adding to them. The replies are dropped, which leaves it to the
  // tests to check the counts.
  void add_messages(int n) {
    std::string batch = "[";
    for (int i = 0; i < n; ++i) {
      // The record travels as a JSON string inside the JSON batch, so json_text has to escape its
      // quotes.
      batch += (i ? "," : "") + std::string(R"({"kind":"put","table":"chat","data":)") +
               json_text(R"({"id":"m)" + std::to_string(i) + R"(","session_id":"s"})") + "}";
    }
    run(db, batch + "]");
  }
};

TEST_F(Copy, BackupContainsPagesStillInTheLog) {
  ASSERT_TRUE(db.connection().exec("PRAGMA wal_autocheckpoint=0"));
  add_messages(50);
  // Proves that pages are really waiting in the log; copying just the main file would then lose
  // messages.
  ASSERT_GT(fs::file_size(db.directory() / "quorvane.sqlite3-wal"), 0u);
  const auto target = root / "backup.sqlite3";
  EXPECT_EQ(run(db, R"([{"kind":"backup","path":)" + json_text(target.string()) + "}]"),
            R"([{"ok":true,"value":true,"error":null}])");
  EXPECT_FALSE(fs::exists(root / "backup.sqlite3-wal"));
  auto copy = storage::sqlite::Connection::open(target, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(copy);
  // The backup must be one self-contained file: in "delete" mode and without a -wal beside it, it
  // can be carried elsewhere alone.
  EXPECT_EQ(copy->query_text("PRAGMA journal_mode")->value_or(""), "delete");
  EXPECT_TRUE(storage::verify(*copy));
  EXPECT_EQ(copy->query_int("SELECT count(*) FROM messages")->value_or(0), 50);
}

TEST_F(Copy, BackupNeverOverwrites) {
  write_file(root / "empty.sqlite3", "");
  write_file(root / "kept.sqlite3", "precious");
  // A dangling link counts as a taken name although fs::exists, which follows links, reports it as
  // missing. Writing through it would create nowhere.sqlite3, which is checked at the end.
  fs::create_symlink(root / "nowhere.sqlite3", root / "link.sqlite3");
  fs::create_directories(root / "folder");
  for (const char* name : {"empty.sqlite3", "kept.sqlite3", "link.sqlite3", "folder"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run(db, R"([{"kind":"backup","path":)" + json_text((root / name).string()) + "}]"),
              R"([{"ok":false,"value":null,"error":"目标数据库已存在，已停止操作以避免覆盖"}])");
  }
  EXPECT_EQ(read_file(root / "kept.sqlite3"), "precious");
  EXPECT_EQ(read_file(root / "empty.sqlite3"), "");
  EXPECT_FALSE(fs::exists(root / "nowhere.sqlite3"));
}

TEST_F(Copy, BackupPathMustBeAPlainAbsoluteFile) {
  // SQLite can read names starting with "file:" as URIs with options. They are refused here simply
  // because they do not begin with a slash, so they get the same error as a relative name.
  const char* refused[] = {"relative.sqlite3", "file:backup.sqlite3?mode=memory",
                           "file:///tmp/x.sqlite3"};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(run(db, R"([{"kind":"backup","path":)" + json_text(path) + "}]"),
              R"([{"ok":false,"value":null,"error":"备份路径必须是绝对路径"}])");
  }
  // A NUL byte would cut the name short on its way to the system: "b.sqlite3\0/x" is not
  // "b.sqlite3".
  EXPECT_EQ(run(db, R"([{"kind":"backup","path":)" + json_text((root / "b.sqlite3").string() + '\0' + "/x") + "}]"),
            R"([{"ok":false,"value":null,"error":"路径包含空字符"}])");
  EXPECT_FALSE(fs::exists(root / "b.sqlite3"));
  // An absolute name that looks like a URI query is an ordinary file name.
  const auto odd = root / "file:x.sqlite3?mode=memory";
  EXPECT_EQ(run(db, R"([{"kind":"backup","path":)" + json_text(odd.string()) + "}]"),
            R"([{"ok":true,"value":true,"error":null}])");
  EXPECT_TRUE(fs::is_regular_file(odd));
}

TEST_F(Copy, MoveSwitchesAndKeepsTheOldFile) {
  add_messages(3);
  const auto old_dir = db.directory();
  fs::create_directories(root / "elsewhere");
  // The trailing "/." checks that the path is normalised: the reply, the open database and
  // storage.json must all show it without the suffix.
  auto moved = db.execute_batch(ops(R"([{"kind":"move","directory":)" +
                                    json_text((root / "elsewhere").string() + "/.") + "}]"));
  ASSERT_TRUE(moved) << moved.error();
  // Two levels can fail: the batch as a whole, tested above, and this one operation, whose error
  // sits in its own reply.
  ASSERT_TRUE((*moved)[0].ok) << *(*moved)[0].error;
  EXPECT_EQ((*moved)[0].value.at("directory").as_string(), (root / "elsewhere").string());
  EXPECT_EQ((*moved)[0].value.at("messages").as_int64(), 3);
  EXPECT_EQ(db.directory(), root / "elsewhere");
  // There is no "default" key here. With "default":true the next open would migrate the data back
  // into the default folder instead of using this one.
  EXPECT_EQ(read_file(root / "config" / "storage.json"),
            R"({"directory":")" + (root / "elsewhere").string() + R"("})");
  EXPECT_TRUE(fs::exists(old_dir / "quorvane.sqlite3"));
  EXPECT_EQ(db.connection().query_text("PRAGMA journal_mode")->value_or(""), "wal");
  add_messages(5);
  // Five, not eight: m0 to m2 came along with the move and are replaced by the second call. The
  // total also shows that writes now go to the new file.
  EXPECT_EQ(db.info()->at("messages").as_int64(), 5);

  // The next start finds the moved database.
  auto reopened = Database::open(locations_in(root.path()));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->directory(), root / "elsewhere");
}

TEST_F(Copy, MoveRefusals) {
  // Even a database without rows blocks a move, unlike the default folder at open time, where an
  // empty database may be replaced.
  make_database(root / "taken", 0);
  write_file(root / "file", "x");
  struct Case {
    std::string directory;
    std::string error;
  } cases[] = {
      {(root / "taken").string(), "目标数据库已存在，已停止操作以避免覆盖"},
      {"relative", "请选择有效的本地目录"},
      {(root / "file").string(), "请选择有效的本地目录"},
      {(root / "missing").string(), "请选择有效的本地目录"},
      {(root / "data").string() + '\0' + "/../taken", "路径包含空字符"},
      {(root / "elsewhere").string() + '\0', "路径包含空字符"},
  };
  // With this folder present, both NUL cases would name usable folders if cut at the NUL, the
  // current one and this one. Their refusal thus shows that the byte itself is noticed.
  fs::create_directories(root / "elsewhere");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_EQ(run(db, R"([{"kind":"move","directory":)" + json_text(c.directory) + "}]"),
              R"([{"ok":false,"value":null,"error":")" + c.error + R"("}])");
  }
  EXPECT_FALSE(fs::exists(root / "config" / "storage.json"));
  EXPECT_EQ(db.directory(), root / "data");
}

TEST_F(Copy, MoveToTheCurrentFolderWritesNothing) {
  auto moved = db.execute_batch(ops(R"([{"kind":"move","directory":)" +
                                    json_text(db.directory().string()) + "}]"));
  ASSERT_TRUE(moved);
  EXPECT_TRUE((*moved)[0].ok);
  EXPECT_EQ((*moved)[0].value.at("directory").as_string(), db.directory().string());
  // Moving to the current folder succeeds as a no-op; a storage.json here would turn the default
  // into an explicitly chosen folder.
  EXPECT_FALSE(fs::exists(root / "config" / "storage.json"));
}

TEST(Migration, FailedCopyLeavesNothing) {
  TempDir root;
  make_database(root / "source", 2);
  fs::create_directories(root / "target");
  // The name is taken at publication time: the copy is checked, then refused.
  write_file(root / "target" / "quorvane.sqlite3", "occupied");
  // Called directly, because an open would not migrate over a file that is already there. Error 17
  // is EEXIST: publishing must fail on a taken name rather than replace it.
  auto s = Database::migrate_default(root / "source", root / "target", root / "storage.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(root / "target" / "quorvane.sqlite3"), "occupied");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "target")) left.push_back(e.path().filename());
  // The temporary copy must be gone as well, leaving just the file that was there before.
  EXPECT_EQ(left, std::vector<std::string>{"quorvane.sqlite3"});

  // A source that fails its check is left alone and nothing is created.
  write_file(root / "bad" / "quorvane.sqlite3", std::string(4096, 'x'));
  fs::create_directories(root / "target2");
  EXPECT_FALSE(Database::migrate_default(root / "bad", root / "target2", root / "storage.json"));
  EXPECT_TRUE(fs::is_empty(root / "target2"));
}

}  // namespace
