/*
 * Runs batches of storage operations, written as JSON array text, against a real database and
 * compares the text of the replies with an expected list rendered by the same writer. The fixture
 * opens a database in a temporary folder and seeds two sessions and three messages through the
 * batch path itself, so the tests start from known rows and counts. A failure of one operation
 * stays inside its reply, while a failure of the batch as a whole comes back as text beginning
 * with "batch error: "; many tests turn on that difference. State carries over between runs within
 * a test, so the order of its batches matters.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"

namespace {

using namespace storage_test;

const std::string kS1 = R"({"id":"s1","title":"one"})";
const std::string kS2 = R"({"id":"s2","title":"two"})";
// m1 and m2 belong to s1 and m3 to s2. Listing by s1 therefore gives two records, and deleting the
// messages of s1 answers 2.
const std::string kM1 = R"({"id":"m1","session_id":"s1","text":"hi"})";
// The space after the comma matters: the list cases expect this record back character for
// character, so a store that parsed and rewrote its records would fail them.
const std::string kM2 = R"({"id":"m2", "session_id":"s1"})";
const std::string kM3 = R"({"id":"m3","session_id":"s2"})";

// Expected reply: ok with a value (JSON text), or an error text.
struct Expect {
  bool ok;
  // For a success this is JSON text and carries its own quotes, as in "s1" with the quotes
  // included; for a failure it is the bare message.
  std::string value_or_error;
};
Expect ok(std::string value) { return {true, std::move(value)}; }
// A stored record is answered as a JSON string holding its text, so the record is quoted here.
// Passing kM1 to ok() would expect an object instead.
Expect ok_text(const std::string& record) { return {true, json_text(record)}; }
Expect error(std::string text) { return {false, std::move(text)}; }

// Builds real replies and sends them through write_replies, so the tests depend on the content and
// order of the replies and not on how the writer lays them out.
std::string expected_json(const std::vector<Expect>& replies) {
  std::vector<storage::Reply> out;
  for (const auto& r : replies) {
    if (r.ok) {
      // The parse result is dereferenced directly, so a success value in a test has to be valid
      // JSON: null, "m1" in quotes, or an array.
      out.push_back(storage::Reply::success(*common::json::parse(r.value_or_error)));
    } else {
      out.push_back(storage::Reply::failure(r.value_or_error));
    }
  }
  std::string text;
  storage::write_replies(text, out);
  return text;
}

struct Case {
  const char* name;
  std::string batch;  // JSON array text
  // One entry for each operation of the batch, in the same order.
  std::vector<Expect> replies;
};

class Batch : public ::testing::Test {
 protected:
  // Works on whatever database db holds at the moment, which lets OperationTable call it again
  // after putting a new one in place.
  void SetUp() override {
    const std::string seed = "[" + put("session", kS1) + "," + put("session", kS2) + "," +
                             put("chat", kM1) + "," + put("chat", kM2) + "," +
                             put("chat", kM3) + "]";
    // A put answers the id of its record as a JSON string, so the seed gives five ids in the order
    // of the operations.
    ASSERT_EQ(run(db, seed), expected_json({ok(R"("s1")"), ok(R"("s2")"), ok(R"("m1")"),
                                            ok(R"("m2")"), ok(R"("m3")")}));
  }
  // The record goes in as a JSON string, not as a nested object; an object under "data" is
  // answered as missing data. With "add" as the kind the same text inserts and refuses an id that
  // exists, where "put" replaces the row.
  static std::string put(const char* table, const std::string& record,
                         const char* kind = "put") {
    return std::string(R"({"kind":")") + kind + R"(","table":")" + table +
           R"(","data":)" + json_text(record) + "}";
  }

  // Declared before db, because the database is opened inside this folder and members are
  // destroyed in reverse order: the database closes first, then the folder goes.
  TempDir dir;
  storage::Database db = open_in(dir.path());
};

// Checks of an operation run in a fixed order: a missing kind, a missing table, an unknown table,
// an unknown kind. So {"kind":"nope"} is answered with the missing table and not with the unknown
// kind. The cases without a kind hold two or three operations, since a lone one would fail the
// whole batch instead of giving replies.
TEST_F(Batch, OperationTable) {
  // A list is answered as one array whose elements are record texts in quotes. This is the whole
  // seed in list order, for the cases where no session narrows the list.
  const std::string all_messages = "[" + json_text(kM1) + "," + json_text(kM2) + "," + json_text(kM3) + "]";
  // A bulk_add succeeds or fails as one operation. With b1 and b2 good and b3 given as an object,
  // the list that follows is empty, so the two good records were not kept. When b1 lacks its
  // session and the next element is 5, the error is that of b1, the earlier one. A success answers
  // the last id, b2 after b1 and b2, and an empty string for no records.
  const std::vector<Case> cases = {
      {"get", R"([{"kind":"get","table":"chat","id":"m1"},{"kind":"get","table":"session","id":"s2"}])",
       {ok_text(kM1), ok_text(kS2)}},
      {"get missing id row", R"([{"kind":"get","table":"chat","id":"zz"}])", {ok("null")}},
      {"get without id", R"([{"kind":"get","table":"chat","id":5}])", {error("缺少存储参数 id")}},
      {"check order: kind first", R"([{"table":"nope"},{"kind":5}])",
       {error("缺少存储参数 kind"), error("缺少存储参数 kind")}},
      {"check order: then table", R"([{"kind":"nope"},{"kind":"get","table":"nope"}])",
       {error("缺少存储参数 table"), error("未知的数据表")}},
      {"check order: then kind", R"([{"kind":"nope","table":"chat"}])",
       {error("未知的存储操作 nope")}},
      {"not an object", R"([5,"get",null])",
       {error("缺少存储参数 kind"), error("缺少存储参数 kind"), error("缺少存储参数 kind")}},
      {"control kinds inside a batch",
       R"([{"kind":"flush"},{"kind":"flush","table":"chat"},{"kind":"info","table":"session"}])",
       {error("缺少存储参数 table"), error("未知的存储操作 flush"), error("未知的存储操作 info")}},
      {"put then get sees the new text",
       "[" + put("chat", R"({"id":"m1","session_id":"s1","text":"new"})") +
           R"(,{"kind":"get","table":"chat","id":"m1"}])",
       {ok(R"("m1")"), ok_text(R"({"id":"m1","session_id":"s1","text":"new"})")}},
      {"add of an existing id fails alone",
       "[" + put("chat", kM1, "add") + "," + put("chat", R"({"id":"m4","session_id":"s1"})", "add") + "]",
       {error("UNIQUE constraint failed: messages.id"), ok(R"("m4")")}},
      {"put without data", R"([{"kind":"put","table":"chat","data":{"id":"x"}}])",
       {error("缺少存储参数 data")}},
      {"put of a bad record", "[" + put("chat", R"({"id":"x"})") + "," + put("chat", R"({"id":""})") + "]",
       {error("缺少 session_id"), error("记录 ID 不能为空")}},
      {"bulk_add stores none when an element is bad",
       R"([{"kind":"bulk_add","table":"chat","records":[)" + json_text(R"({"id":"b1","session_id":"s"})") +
           "," + json_text(R"({"id":"b2","session_id":"s"})") + R"(,{"id":"b3"}]},)" +
           R"({"kind":"list","table":"chat","session":"s"}])",
       {error("记录无效"), ok("[]")}},
      {"bulk_add answers the first failure in the order of its records",
       R"([{"kind":"bulk_add","table":"chat","records":[)" + json_text(R"({"id":"b1"})") + R"(,5]}])",
       {error("缺少 session_id")}},
      {"bulk_add answers the last id",
       R"([{"kind":"bulk_add","table":"session","records":[)" + json_text(R"({"id":"b1"})") + "," +
           json_text(R"({"id":"b2"})") + "]}]",
       {ok(R"("b2")")}},
      {"bulk_add of nothing", R"([{"kind":"bulk_add","table":"chat","records":[]}])", {ok(R"("")")}},
      {"bulk_add without an array", R"([{"kind":"bulk_add","table":"chat","records":"x"}])",
       {error("批量数据无效")}},
      {"list by session, both orders",
       R"([{"kind":"list","table":"chat","session":"s1"},{"kind":"list","table":"chat","session":"s1","reverse":true}])",
       {ok("[" + json_text(kM1) + "," + json_text(kM2) + "]"), ok("[" + json_text(kM2) + "," + json_text(kM1) + "]")}},
      {"list: reverse must be the boolean true",
       R"([{"kind":"list","table":"chat","session":"s1","reverse":"yes"}])",
       {ok("[" + json_text(kM1) + "," + json_text(kM2) + "]")}},
      {"list: a session that is not a string lists everything",
       R"([{"kind":"list","table":"chat","session":5}])", {ok(all_messages)}},
      {"list of sessions by session", R"([{"kind":"list","table":"session","session":"s1"}])",
       {error("不支持的查询")}},
      {"clear sessions keeps messages",
       R"([{"kind":"clear","table":"session"},{"kind":"list","table":"session"},{"kind":"list","table":"chat"}])",
       {ok("null"), ok("[]"), ok(all_messages)}},
      {"clear messages", R"([{"kind":"clear","table":"chat"},{"kind":"list","table":"chat"}])",
       {ok("null"), ok("[]")}},
      {"delete", R"([{"kind":"delete","table":"chat","id":"zz"},{"kind":"delete","table":"chat","id":"m1"},{"kind":"get","table":"chat","id":"m1"}])",
       {ok("null"), ok("null"), ok("null")}},
      {"delete_session",
       R"([{"kind":"delete_session","table":"chat","session":"s1"},{"kind":"delete_session","table":"chat","session":"none"},{"kind":"delete_session","table":"session","session":"s1"}])",
       {ok("2"), ok("0"), error("未知的存储操作 delete_session")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder and database for each case, so rows that one case clears, deletes or adds
    // cannot change the replies of the next.
    TempDir fresh;
    db = open_in(fresh.path());
    // The framework seeded the fixture's first database only; the one just opened is empty until
    // this call.
    SetUp();
    EXPECT_EQ(run(db, c.batch), expected_json(c.replies));
  }
}

// Every kind of the table is run by its own code: alone, and beside another operation,
// where the control kinds are unknown.
TEST_F(Batch, EveryKindOfTheTableRuns) {
  // Lets open_directory succeed without starting a file manager.
  db.set_directory_launcher([](const std::filesystem::path&) -> common::Status { return {}; });
  // Walks the program's own table of kinds, so a kind added there is tried here too and fails
  // until the object below holds the members it needs.
  for (const auto& kind : storage::kKinds) {
    SCOPED_TRACE(kind.name);
    const std::string name(kind.name);
    // Members enough for every kind to succeed alone ("session" is a count to the finish).
    const bool finish = kind.kind == storage::Kind::migration_finish;
    // One object serves all kinds, each taking the members it needs. The record id contains the
    // kind's name, so for "add" it becomes k-add, which is not yet stored when the operation runs
    // alone. The directory is the one already in use.
    const std::string operation =
        R"({"kind":")" + name + R"(","table":"chat","source":"s","id":"m1","records":[],)" +
        R"("session":)" + (finish ? std::string("0,\"chat\":0") : std::string(R"("s1")")) +
        R"(,"data":)" + json_text(R"({"id":"k-)" + name + R"(","session_id":"s1"})") +
        R"(,"path":)" + json_text((dir / "backup.sqlite3").string()) +
        R"(,"directory":)" + json_text(db.directory().string()) + "}";
    const std::string unknown = "未知的存储操作 " + name;
    const std::string alone = run(db, "[" + operation + "]");
    EXPECT_TRUE(alone.starts_with(R"([{"ok":true,)")) << alone;
    // The second run repeats the operation and may fail for other reasons, such as k-add existing
    // by now. Only the "unknown operation" text is looked for.
    const std::string paired = run(db, "[" + operation + R"(,{"kind":"list","table":"session"}])");
    const bool control = kind.group == storage::Group::control;
    // Compared with the group in both directions: a control kind must be refused as unknown beside
    // another operation, and an ordinary kind must not be.
    EXPECT_EQ(paired.find(unknown) != std::string::npos, control) << paired;
  }
}

// No operations give an empty reply array, not an error.
TEST_F(Batch, EmptyBatchCommitsNothing) { EXPECT_EQ(run(db, "[]"), "[]"); }

// The add in the middle collides with the id stored just before it. Its failure must undo neither
// the a written earlier in the same transaction nor stop the b that follows.
TEST_F(Batch, SavepointsIsolateOperations) {
  const std::string a = R"({"id":"a","session_id":"s"})";
  const std::string b = R"({"id":"b","session_id":"s"})";
  EXPECT_EQ(run(db, "[" + put("chat", a) + "," + put("chat", a, "add") + "," + put("chat", b) + "]"),
            expected_json({ok(R"("a")"), error("UNIQUE constraint failed: messages.id"), ok(R"("b")")}));
  // Read back in a second batch, which shows that both rows were committed and not merely
  // answered.
  EXPECT_EQ(run(db, R"([{"kind":"list","table":"chat","session":"s"}])"),
            expected_json({ok("[" + json_text(a) + "," + json_text(b) + "]")}));
}

// For a lone operation, a missing kind fails the batch as a whole. The same fault among several
// operations is an ordinary error reply, as OperationTable shows.
TEST_F(Batch, LoneOperationWithoutKindFailsTheBatch) {
  EXPECT_EQ(run(db, R"([{"table":"chat"}])"), "batch error: 缺少存储参数 kind");
  EXPECT_EQ(run(db, R"([7])"), "batch error: 缺少存储参数 kind");
  // A path of the wrong type counts as missing, and for a lone backup this too fails the batch.
  EXPECT_EQ(run(db, R"([{"kind":"backup","path":5}])"), "batch error: 缺少存储参数 path");
  // A lone ordinary operation, and a lone "move" without a directory, only fail themselves.
  EXPECT_EQ(run(db, R"([{"kind":"move"}])"), expected_json({error("缺少存储参数 directory")}));
  EXPECT_EQ(run(db, R"([{"kind":"get","table":"x"}])"), expected_json({error("未知的数据表")}));
}

TEST_F(Batch, FailedCommitKeepsNothing) {
  // SQLite turns a commit into a rollback when this hook returns a nonzero value, so both
  // operations run normally and the transaction fails at its very end.
  sqlite3_commit_hook(db.connection().get(), [](void*) { return 1; }, nullptr);
  const auto result = run(db, "[" + put("chat", R"({"id":"new","session_id":"s"})") +
                                  R"(,{"kind":"delete","table":"chat","id":"m1"}])");
  // One error replaces both replies: an operation that succeeded must not be reported as stored
  // when the commit was refused.
  EXPECT_EQ(result, "batch error: constraint failed");
  // Removed before the next batches, whose writes would otherwise be rolled back as well.
  sqlite3_commit_hook(db.connection().get(), nullptr, nullptr);
  // Both changes are gone: the new row is absent and the deleted m1 is back with its text.
  EXPECT_EQ(run(db, R"([{"kind":"get","table":"chat","id":"new"},{"kind":"get","table":"chat","id":"m1"}])"),
            expected_json({ok("null"), ok_text(kM1)}));
  // The connection is usable again afterwards.
  EXPECT_EQ(run(db, "[" + put("chat", R"({"id":"new","session_id":"s"})") + "]"),
            expected_json({ok(R"("new")")}));
}

TEST_F(Batch, BusyWriteFailsOnlyItsOperation) {
  // Another connection holding the write lock makes the write wait, then fail alone.
  auto other = storage::sqlite::Connection::open(db.directory() / storage::kDatabaseFile,
                                                 SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other);
  // IMMEDIATE takes the write lock at once, without the other connection having to write anything.
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  // Waits 50 ms for the lock before giving up, which keeps the test short.
  db.connection().set_busy_timeout(50);
  EXPECT_EQ(run(db, "[" + put("chat", R"({"id":"x","session_id":"s"})") + "]"),
            expected_json({error("database is locked")}));
  ASSERT_TRUE(other->exec("ROLLBACK"));
  // With the lock released, the row is still absent: the refused write was not kept for later.
  EXPECT_EQ(run(db, R"([{"kind":"get","table":"chat","id":"x"}])"), expected_json({ok("null")}));
}

TEST_F(Batch, LoneControlOperations) {
  EXPECT_EQ(run(db, R"([{"kind":"flush"}])"), expected_json({ok("true")}));
  // Called directly and not through run, so that single members of the answer can be read. The
  // extra member shows that unknown ones are ignored.
  auto info = db.execute_batch(ops(R"([{"kind":"info","ignored":1}])"));
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 1u);
  // A reference into info, which has to stay alive while v is used.
  const auto& v = info->front().value.as_object();
  EXPECT_EQ(v.at("sessions").as_int64(), 2);
  EXPECT_EQ(v.at("messages").as_int64(), 3);
  EXPECT_EQ(v.at("directory").as_string(), (dir / "data").string());
  EXPECT_EQ(v.at("database").as_string(), (dir / "data" / "quorvane.sqlite3").string());
  // The first twelve characters are exactly the opening brace, the quoted name and its colon, so
  // this fixes "database" as the first member written.
  EXPECT_EQ(common::json::write(info->front().value).substr(0, 12), R"({"database":)");
}

TEST_F(Batch, FlushSucceedsWhileAnotherConnectionReads) {
  auto reader = storage::sqlite::Connection::open(db.directory() / storage::kDatabaseFile,
                                                  SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->exec("BEGIN"));
  // BEGIN alone takes no lock in SQLite; this first read starts the snapshot that is then open
  // during the flush.
  ASSERT_TRUE(reader->query_int("SELECT count(*) FROM messages"));
  EXPECT_EQ(run(db, R"([{"kind":"flush"}])"), expected_json({ok("true")}));
  ASSERT_TRUE(reader->exec("COMMIT"));
}

TEST_F(Batch, OpenDirectoryUsesTheLauncher) {
  std::filesystem::path opened;
  // Captures the local variable by reference. The launcher set further down replaces this one
  // before the variable goes out of scope.
  db.set_directory_launcher([&](const std::filesystem::path& p) -> common::Status {
    opened = p;
    return {};
  });
  EXPECT_EQ(run(db, R"([{"kind":"open_directory"}])"), expected_json({ok("true")}));
  EXPECT_EQ(opened, db.directory());
  // The launcher's own error text becomes the reply of the operation, and the batch itself still
  // succeeds.
  db.set_directory_launcher([](const std::filesystem::path&) -> common::Status {
    return common::fail("no file manager");
  });
  EXPECT_EQ(run(db, R"([{"kind":"open_directory"}])"), expected_json({error("no file manager")}));
}

// Follows one source through its steps: not migrated, reset, chunks staged, finish refused for
// wrong counts, finish accepted, migrated. Staged rows stay apart from the real tables until a
// finish succeeds, and the refused finishes leave them ready for another try.
TEST_F(Batch, Migration) {
  const std::string src = R"("source":"quorvane_ai:qvxapp://localhost")";
  // Builds a chunk with its records as JSON strings, the same form that put uses. Elements that
  // are not strings are therefore written by hand below.
  auto staged = [&](const char* table, std::vector<std::string> records) {
    std::string out = R"({"kind":"migration_chunk",)" + src + R"(,"table":")" + table + R"(","records":[)";
    for (std::size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + json_text(records[i]);
    return out + "]}";
  };
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_status\"," + src + "}]"), expected_json({ok("false")}));
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_reset\"," + src + "}]"), expected_json({ok("true")}));
  // s1 is in the seed already and s9 is new, so the finish meets one existing row and one to copy.
  // The chat chunk does the same with m1 and m8.
  EXPECT_EQ(run(db, "[" + staged("session", {kS1, R"({"id":"s9","title":"old"})"}) + "]"),
            expected_json({ok("true")}));
  EXPECT_EQ(run(db, "[" + staged("chat", {R"({"id":"m1","session_id":"s1","text":"old"})",
                                          R"({"id":"m8","session_id":"s9"})"}) + "]"),
            expected_json({ok("true")}));

  // What the final copy would refuse is refused when staged.
  EXPECT_EQ(run(db, "[" + staged("chat", {R"({"id":"m7"})"}) + "," +
                    staged("chat", {R"({"id":""})"}) + "," + staged("chat", {R"({"id":5})"}) + "," +
                    staged("chat", {"nope"}) + "," + R"({"kind":"migration_chunk",)" + src +
                    R"(,"table":"chat","records":[1]},)" + R"({"kind":"migration_chunk",)" + src +
                    R"(,"table":"chat","records":{}},)" + R"({"kind":"migration_chunk",)" + src +
                    R"(,"table":"x","records":[]},)" + R"({"kind":"migration_chunk","table":"chat"}])"),
            expected_json({error("缺少 session_id"), error("记录 ID 不能为空"),
                           error("invalid type: integer `5`, expected a string at line 1 column 7"),
                           error("expected value at line 1 column 2"), error("迁移记录无效"),
                           error("迁移数据无效"), error("未知的数据表"), error("缺少存储参数 source")}));

  // A wrong count keeps everything as it was, the session copies of the same operation too.
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_finish\"," + src + ",\"session\":2,\"chat\":3}]"),
            expected_json({error("chat 迁移数量不一致，原 IndexedDB 数据已保留")}));
  // A count must be a whole number: 2.5 is refused for the session table although two rows are
  // staged.
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_finish\"," + src + ",\"session\":2.5,\"chat\":2}]"),
            expected_json({error("session 迁移数量不一致，原 IndexedDB 数据已保留")}));
  // s9 was staged and its count was right in the first attempt, so its absence shows that the
  // session copy was undone when the chat count failed.
  EXPECT_EQ(run(db, R"([{"kind":"get","table":"session","id":"s9"}])"), expected_json({ok("null")}));

  // The counts are of staged rows, not of rows copied: s1 and m1 count although their stored
  // versions stay. The chunks refused above added nothing, so both are still 2.
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_finish\"," + src + ",\"session\":2,\"chat\":2}]"),
            expected_json({ok("true")}));
  // Rows the page wrote itself are never replaced by staged ones.
  EXPECT_EQ(run(db, R"([{"kind":"get","table":"chat","id":"m1"},{"kind":"get","table":"session","id":"s9"},{"kind":"get","table":"chat","id":"m8"}])"),
            expected_json({ok_text(kM1), ok_text(R"({"id":"s9","title":"old"})"),
                           ok_text(R"({"id":"m8","session_id":"s9"})")}));
  // A successful finish empties the staging table.
  EXPECT_EQ(*db.connection().query_int("SELECT count(*) FROM migration_rows"), 0);
  // A source already finished answers true again without comparing counts, so repeating the finish
  // does no harm even with 7 and 7.
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_finish\"," + src + ",\"session\":7,\"chat\":7}]"),
            expected_json({ok("true")}));
  EXPECT_EQ(run(db, "[{\"kind\":\"migration_status\"," + src + "}]"), expected_json({ok("true")}));
}

}  // namespace
