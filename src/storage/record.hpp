// Writing one chat record (a session or a message) into the chat database.
//
// The page sends every record as a JSON text. The database stores that text byte for byte
// in the column `data` and reads only what its keys need: "id" and, for a message,
// "session_id".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "storage/sqlite.hpp"

namespace storage {

// The identifying members of a record text.
struct Identity {
  std::string id;
  std::optional<std::string> session_id;  // absent or null: none
};

// Reads the identity of a record text strictly: the text must be one JSON object (or an
// array of exactly two elements [id, session_id]) with nothing but white space after it;
// "id" must be a string; "session_id" a string or null; neither may occur twice. Every
// other member is checked for syntax only. Errors are the reader's texts, which name the
// member and the position ("missing field `id` at line 1 column 2",
// "duplicate field `id` at line 1 column 18", "invalid type: integer `5`, expected a
// string at line 1 column 8", "invalid type: string \"x\", expected struct Identity at
// line 1 column 1").
common::Result<Identity> read_identity(std::string_view record);

// The table name for a table word: "chat" → "messages", "session" → "sessions"; any other
// word fails with "未知的数据表".
common::Result<std::string_view> table_name(std::string_view word);

// Checks that `record` can be written under the table word `table`, exactly as
// write_record would check it, without writing: the identity as above, then
// "记录 ID 不能为空" for an empty id, "未知的数据表" for an unknown word, and
// "缺少 session_id" for a "chat" record without a session id.
common::Result<Identity> check_record(std::string_view table, std::string_view record);

// Writes `record` into the table named by `table` inside the caller's open transaction and
// returns its id. Insert mode ("INSERT") fails with the engine's unique-constraint text when
// the id exists; replace mode ("INSERT OR REPLACE") replaces that row whole. A session
// record's "session_id" is ignored. A failure writes nothing. Storage thread only.
common::Result<std::string> write_record(sqlite::Connection& db, std::string_view table,
                                         std::string_view record, bool insert);

}  // namespace storage
