/*
 * Validates a record's JSON text and writes it unchanged into the table its word selects.
 * write_record goes through check_record, which uses read_identity and table_name, so a record is
 * checked by the same code whether or not it is then written. The checks finish before any
 * statement is prepared.
 */
#include "storage/record.hpp"

#include "storage/struct_reader.hpp"

namespace storage {

common::Result<Identity> read_identity(std::string_view record) {
  // The order of these names fixes the indexes used below: 0 is id, 1 is session_id.
  StructReader reader(record, "Identity", {"id", "session_id"});
  if (auto s = reader.read(); !s) return common::fail(s.error());
  Identity identity;
  if (!reader.raw(0)) return common::fail(reader.missing(0));
  auto id = reader.parse(0);
  if (!id.is_string()) return common::fail(reader.invalid_type(0, "a string"));
  identity.id = id.get_string();
  if (reader.raw(1)) {
    auto session = reader.parse(1);
    if (session.is_string()) {
      identity.session_id = std::string(session.get_string());
    } else if (!session.is_null()) {
      return common::fail(reader.invalid_type(1, "a string"));
    }
  }
  return identity;
}

common::Result<std::string_view> table_name(std::string_view word) {
  if (word == "chat") return std::string_view("messages");
  if (word == "session") return std::string_view("sessions");
  return common::fail("未知的数据表");
}

common::Result<Identity> check_record(std::string_view table, std::string_view record) {
  auto identity = read_identity(record);
  if (!identity) return identity;
  if (identity->id.empty()) return common::fail("记录 ID 不能为空");
  // Runs after the identity checks, so a record with an empty id under an unknown table word
  // reports the id.
  auto name = table_name(table);
  if (!name) return common::fail(name.error());
  if (*name == "messages" && !identity->session_id) return common::fail("缺少 session_id");
  return identity;
}

common::Result<std::string> write_record(sqlite::Connection& db, std::string_view table,
                                         std::string_view record, bool insert) {
  auto identity = check_record(table, record);
  if (!identity) return common::fail(identity.error());
  // check_record has let only "chat" and "session" through, so false means the session table; for
  // "chat" it also guarantees the session_id dereferenced below.
  const bool message = table == "chat";
  const std::string_view sql =
      message ? (insert ? "INSERT INTO messages(id,session_id,data) VALUES(?1,?2,?3)"
                        : "INSERT OR REPLACE INTO messages(id,session_id,data) VALUES(?1,?2,?3)")
              : (insert ? "INSERT INTO sessions(id,data) VALUES(?1,?2)"
                        : "INSERT OR REPLACE INTO sessions(id,data) VALUES(?1,?2)");
  auto stmt = db.cached(sql);
  if (!stmt) return common::fail(stmt.error());
  if (auto s = (*stmt)->bind(1, identity->id); !s) return common::fail(s.error());
  if (message) {
    if (auto s = (*stmt)->bind(2, *identity->session_id); !s) return common::fail(s.error());
    if (auto s = (*stmt)->bind(3, record); !s) return common::fail(s.error());
  } else {
    if (auto s = (*stmt)->bind(2, record); !s) return common::fail(s.error());
  }
  auto done = (*stmt)->run();
  // The bound texts belong to the caller: leave no pointer to them behind.
  (*stmt)->clear();
  // Tested only after the clear, so a failed run releases its bindings too, and identity->id is no
  // longer bound when it is moved out.
  if (!done) return common::fail(done.error());
  return std::move(identity->id);
}

}  // namespace storage
