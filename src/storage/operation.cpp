/*
 * Turns the page's JSON operations into typed values in one pass, so running them needs no JSON.
 * read_batch first looks for a lone control kind, which becomes a Control or a Failed; everything
 * else goes through read_step, one element at a time, into a Transaction. Within a step the first
 * check that fails decides the error text. A bad operation becomes a Refused in its own place, so
 * the steps stay aligned one to one with the input and its neighbours are still read.
 */
#include "storage/operation.hpp"

#include <limits>

#include "storage/reply.hpp"

namespace storage {
namespace {

namespace json = boost::json;

// Evaluated at compile time: row i must hold the kind with value i, and no name may repeat, since
// find_kind returns the first match. The closing size test relies on migration_finish being the
// last enumerator, so a kind appended after it needs that line changed as well.
consteval bool rows_follow_kinds() {
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (static_cast<std::size_t>(kKinds[i].kind) != i) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kKinds[j].name == kKinds[i].name) return false;
    }
  }
  return std::size(kKinds) == static_cast<std::size_t>(Kind::migration_finish) + 1;
}
static_assert(rows_follow_kinds(), "kKinds holds one row per Kind, in its order, names unique");

Refused refuse(std::string error) { return Refused{std::move(error)}; }

// Reads "table": a missing member or an unknown word refuses the operation.
std::variant<Table, Refused> read_table(const json::value& operation) {
  auto word = text(operation, "table");
  if (!word) return refuse(std::move(word.error()));
  if (*word == "chat") return Table::chat;
  if (*word == "session") return Table::session;
  return refuse("未知的数据表");
}

// The texts of the array member `key`, or nullopt when it is missing or no array.
std::optional<Records> read_records(const json::object& operation, std::string_view key) {
  // An empty array is accepted and yields empty records; nullopt is left for a missing or
  // non-array member, which the callers refuse.
  const json::value* member = operation.if_contains(key);
  if (member == nullptr || !member->is_array()) return std::nullopt;
  Records out;
  out.texts.reserve(member->get_array().size());
  for (const auto& element : member->get_array()) {
    if (!element.is_string()) {
      // Keeps what came before the bad element: ["a", 5, "b"] gives texts {"a"} with broken set,
      // and "b" is never read.
      out.broken = true;
      break;
    }
    out.texts.emplace_back(element.get_string());
  }
  return out;
}

// Accepts integers only, so 3.0 gives nullopt, while a negative integer passes through unchanged.
std::optional<std::int64_t> read_count(const json::object& operation, std::string_view key) {
  const json::value* member = operation.if_contains(key);
  if (member == nullptr) return std::nullopt;
  if (member->is_int64()) return member->get_int64();
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The bound is tested before the cast, which would otherwise wrap to a negative count:
  // 9223372036854775808 is one above kMax and gives nullopt.
  if (member->is_uint64() && member->get_uint64() <= kMax) {
    return static_cast<std::int64_t>(member->get_uint64());
  }
  return std::nullopt;
}

Operation read_migration(Kind kind, const json::value& operation) {
  auto source = text(operation, "source");
  if (!source) return refuse(std::move(source.error()));
  std::string from(*source);
  // get_object() requires an object; the successful text() call above has already proved that.
  const auto& object = operation.get_object();
  switch (kind) {
    case Kind::migration_status:
      return MigrationStatus{std::move(from)};
    case Kind::migration_reset:
      return MigrationReset{std::move(from)};
    case Kind::migration_chunk: {
      auto table = read_table(operation);
      if (auto* refused = std::get_if<Refused>(&table)) return std::move(*refused);
      auto records = read_records(object, "records");
      if (!records) return refuse("迁移数据无效");
      return MigrationChunk{std::move(from), std::get<Table>(table), std::move(*records)};
    }
    // Stands for migration_finish. Unreadable counts are not refused here but carried on as
    // nullopt.
    default:
      return MigrationFinish{std::move(from), read_count(object, "session"),
                             read_count(object, "chat")};
  }
}

// Expects only get or remove; whatever is not get becomes a Delete.
Operation read_id_operation(Kind kind, Table table, const json::value& operation) {
  auto id = text(operation, "id");
  if (!id) return refuse(std::move(id.error()));
  if (kind == Kind::get) return Get{table, std::string(*id)};
  return Delete{table, std::string(*id)};
}

Operation read_list(Table table, const json::object& operation) {
  List list{table, std::nullopt, false};
  const json::value* session = operation.if_contains("session");
  // A session that is null or not a string counts as absent and lists without a filter. Any
  // string, even an empty one, is refused for the session table.
  if (session != nullptr && session->is_string()) {
    if (table == Table::session) return refuse("不支持的查询");
    list.session = std::string(session->get_string());
  }
  const json::value* reverse = operation.if_contains("reverse");
  // Only a JSON true reverses the order; 1 or "true" leaves it ascending.
  list.descending = reverse != nullptr && reverse->is_bool() && reverse->get_bool();
  return list;
}

Operation read_table_operation(const KindSpec& kind, Table table, const json::value& operation) {
  const auto& object = operation.get_object();
  switch (kind.kind) {
    case Kind::get:
    case Kind::remove:
      return read_id_operation(kind.kind, table, operation);
    case Kind::put:
    case Kind::add: {
      auto data = text(operation, "data");
      if (!data) return refuse(std::move(data.error()));
      return Write{table, std::string(*data), kind.kind == Kind::add};
    }
    case Kind::bulk_add: {
      auto records = read_records(object, "records");
      if (!records) return refuse("批量数据无效");
      return BulkAdd{table, std::move(*records)};
    }
    case Kind::list:
      return read_list(table, object);
    case Kind::clear:
      return Clear{table};
    case Kind::delete_session: {
      // Leaves the switch for the refusal at the end, so with the session table this kind answers
      // like an unknown name, before its "session" member is looked at.
      if (table != Table::chat) break;
      auto session = text(operation, "session");
      if (!session) return refuse(std::move(session.error()));
      return DeleteSession{std::string(*session)};
    }
    default:
      break;
  }
  return refuse("未知的存储操作 " + std::string(kind.name));
}

Step read_step(const json::value& operation) {
  auto name = text(operation, "kind");
  if (!name) return Step{refuse(std::move(name.error())), true};
  const KindSpec* kind = find_kind(*name);
  // An unknown name has no row to vouch for it, so it gets a savepoint by default.
  const bool savepoint = kind == nullptr || !kind->single_statement;
  // Must come before read_table: migration kinds are not required to name a table and would be
  // refused there.
  if (kind != nullptr && kind->group == Group::migration) {
    return Step{read_migration(kind->kind, operation), savepoint};
  }
  auto table = read_table(operation);
  if (auto* refused = std::get_if<Refused>(&table)) return Step{std::move(*refused), savepoint};
  // Tested after the table on purpose of order: {"kind":"foo"} answers that "table" is missing,
  // and only {"kind":"foo","table":"chat"} answers with the unknown operation foo. Control kinds
  // get here when they share a batch with other operations.
  if (kind == nullptr || kind->group == Group::control) {
    return Step{refuse("未知的存储操作 " + std::string(*name)), savepoint};
  }
  return Step{read_table_operation(*kind, std::get<Table>(table), operation), savepoint};
}

Batch read_control(Kind kind, const json::value& operation) {
  switch (kind) {
    case Kind::info:
      return Control{Info{}};
    case Kind::flush:
      return Control{Flush{}};
    case Kind::backup: {
      auto path = text(operation, "path");
      if (!path) return Failed{std::move(path.error())};
      return Control{Backup{std::string(*path)}};
    }
    case Kind::move: {
      // Answered as a failed operation, not a failed batch; the directory itself is checked
      // where the database moves.
      auto directory = text(operation, "directory");
      if (!directory) return Control{refuse(std::move(directory.error()))};
      return Control{Move{std::string(*directory)}};
    }
    default:
      return Control{OpenDirectory{}};
  }
}

}  // namespace

// The returned pointer refers to the constant table, so it stays valid for the whole run and is
// never owned by the caller.
const KindSpec* find_kind(std::string_view name) {
  for (const auto& row : kKinds) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string_view table_word(Table table) { return table == Table::chat ? "chat" : "session"; }

std::string_view table_sql(Table table) {
  return table == Table::chat ? "messages" : "sessions";
}

// Batch size changes the outcome. A lone flush becomes a Control, but a flush sent together with a
// get goes through read_step and, having no "table", is refused there while the get is still read.
// Likewise a missing "kind" fails a lone operation as a whole batch, yet only its own step in a
// longer one. An empty list gives a Transaction without steps.
Batch read_batch(std::span<const json::value> operations) {
  if (operations.size() == 1) {
    const auto& operation = operations.front();
    auto name = text(operation, "kind");
    if (!name) return Failed{std::move(name.error())};
    const KindSpec* kind = find_kind(*name);
    if (kind != nullptr && kind->group == Group::control) return read_control(kind->kind, operation);
  }
  Transaction transaction;
  transaction.steps.reserve(operations.size());
  for (const auto& operation : operations) transaction.steps.push_back(read_step(operation));
  return transaction;
}

Batch flush_batch() { return Control{Flush{}}; }

}  // namespace storage
