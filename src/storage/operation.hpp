// The storage operation language as the storage thread runs it: the kinds with their traits,
// and one typed value per operation, read once from the page's JSON where a batch enters the
// host (read_batch). Nothing after read_batch looks at JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace storage {

enum class Kind : std::uint8_t {
  get,
  put,
  add,
  bulk_add,
  list,
  clear,
  remove,  // "delete"
  delete_session,
  info,
  flush,
  backup,
  move,
  open_directory,
  migration_status,
  migration_reset,
  migration_chunk,
  migration_finish,
};

// What a kind acts on; it decides how a batch runs the kind.
enum class Group : std::uint8_t {
  read,       // reads the records of one table
  write,      // changes the records of one table
  control,    // acts on the database as a whole: runs only alone, outside any transaction
  migration,  // the copy of the legacy history: names a "source" instead of a "table"
};

struct KindSpec {
  std::string_view name;
  Kind kind;
  Group group;
  // Writes with at most one statement after all its checks, so a failure undoes itself and
  // the operation needs no savepoint of its own.
  bool single_statement;
};

// Every kind the page may send, in the order of Kind. The page's table
// (web/src/storage/kinds.ts) is checked against these rows, one row per line.
inline constexpr KindSpec kKinds[] = {
    {"get", Kind::get, Group::read, true},
    {"put", Kind::put, Group::write, true},
    {"add", Kind::add, Group::write, true},
    {"bulk_add", Kind::bulk_add, Group::write, false},
    {"list", Kind::list, Group::read, false},
    {"clear", Kind::clear, Group::write, false},
    {"delete", Kind::remove, Group::write, true},
    {"delete_session", Kind::delete_session, Group::write, false},
    {"info", Kind::info, Group::control, false},
    {"flush", Kind::flush, Group::control, false},
    {"backup", Kind::backup, Group::control, false},
    {"move", Kind::move, Group::control, false},
    {"open_directory", Kind::open_directory, Group::control, false},
    {"migration_status", Kind::migration_status, Group::migration, false},
    {"migration_reset", Kind::migration_reset, Group::migration, false},
    {"migration_chunk", Kind::migration_chunk, Group::migration, false},
    {"migration_finish", Kind::migration_finish, Group::migration, false},
};

// The row of `name`, or nullptr for a name that is no kind.
const KindSpec* find_kind(std::string_view name);

// The two record tables: "session" (SQL table sessions) and "chat" (messages).
enum class Table : std::uint8_t { session, chat };

// The table's word as the page names it: "session" or "chat".
std::string_view table_word(Table table);
// The table's SQL name: "sessions" or "messages".
std::string_view table_sql(Table table);

// An operation whose checks failed: it answers `error` and changes nothing.
struct Refused {
  std::string error;
};

struct Get {
  Table table;
  std::string id;
};

// "put" (insert = false: replaces a row of the same id) and "add" (insert = true).
struct Write {
  Table table;
  std::string record;
  bool insert = false;
};

// Record lists ("bulk_add", "migration_chunk") keep the records in order up to the first
// element that is not a text; `broken` tells that such an element followed them, which fails
// the operation once the records before it were handled.
struct Records {
  std::vector<std::string> texts;
  bool broken = false;
};

struct BulkAdd {
  Table table;
  Records records;
};

struct List {
  Table table;
  std::optional<std::string> session;  // only the messages of this session
  bool descending = false;
};

struct Clear {
  Table table;
};

struct Delete {
  Table table;
  std::string id;
};

// The messages of one session.
struct DeleteSession {
  std::string session;
};

struct MigrationStatus {
  std::string source;
};

struct MigrationReset {
  std::string source;
};

struct MigrationChunk {
  std::string source;
  Table table;
  Records records;
};

// The counts the page read from the legacy store; nullopt when the member is missing or is
// no integer that a count can equal.
struct MigrationFinish {
  std::string source;
  std::optional<std::int64_t> sessions;
  std::optional<std::int64_t> messages;
};

using Operation = std::variant<Refused, Get, Write, BulkAdd, List, Clear, Delete, DeleteSession,
                               MigrationStatus, MigrationReset, MigrationChunk, MigrationFinish>;

// One operation of a transaction batch and whether it runs inside its own savepoint.
struct Step {
  Operation operation;
  bool savepoint = true;
};

struct Info {};
struct Flush {};
struct Backup {
  std::string path;
};
struct Move {
  std::string directory;
};
struct OpenDirectory {};

// A lone control operation; Refused answers its one failed reply without touching the database.
using Control = std::variant<Refused, Info, Flush, Backup, Move, OpenDirectory>;

// Operations run in one deferred transaction, each checked and answered on its own.
struct Transaction {
  std::vector<Step> steps;
};

// A batch that fails as a whole with `error` before anything runs.
struct Failed {
  std::string error;
};

// One batch as the storage thread runs it. The default is the empty transaction.
using Batch = std::variant<Transaction, Control, Failed>;

// Reads the page's list of operation objects. Never fails as such: what the storage thread
// would answer for a malformed operation is kept in the batch, with the texts of the checks in
// the order "kind", "table" (except the migration kinds), then the kind's own members:
//   - a lone operation without a text "kind": Failed "缺少存储参数 kind";
//   - a lone control kind: Control; "backup" without a text "path": Failed
//     "缺少存储参数 path"; "move" without a text "directory": Refused "缺少存储参数 directory";
//   - everything else: a Transaction, where a control kind, a name that is no kind, and
//     "delete_session" of the "session" table are Refused "未知的存储操作 <kind>" once the
//     table was checked.
Batch read_batch(std::span<const boost::json::value> operations);

// The batch of one lone "flush".
Batch flush_batch();

}  // namespace storage
