/*
 * Checks how record texts are read and stored: extraction of the id and session id, capture of
 * single fields, and the writes built on both. The table tests pin exact error texts with line and
 * column, so a change in when the reader notices a problem shows up as a failure. The fixture
 * tests then send whole records through write_record into a real database and look at the rows,
 * confirming that the text is kept unchanged and that a refused record leaves nothing behind.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "storage/record.hpp"
#include "storage/struct_reader.hpp"

namespace {

using namespace storage_test;

// A null `id` marks a row that must fail, and then `error` is the field that counts; otherwise
// `error` stays null.
struct IdentityCase {
  const char* text;
  const char* id;          // expected id, or nullptr for a failure
  const char* session_id;  // expected session id ("" for none)
  const char* error;       // expected error text for a failure
};

// An object may hold unknown fields, even repeated ones, but their values must still be valid
// JSON; repeating `id` or `session_id` is an error. An array is read by position and needs exactly
// two elements, id first. Columns count from 1: in {"id":"a","id":"b"} the repeated key ends at
// column 14 and the error names 15, the colon after it. Empty input reports column 0.
const IdentityCase kIdentityCases[] = {
    {R"({"id":"a","session_id":"s","text":"x"})", "a", "s", nullptr},
    {R"({"text":{"nested":[1,2,{"id":9}]},"session_id":null,"id":"a"})", "a", "", nullptr},
    {R"(  {"id":"a"}  )", "a", "", nullptr},
    {R"(["a","s"])", "a", "s", nullptr},
    {R"(["a",null])", "a", "", nullptr},
    {R"({"x":1,"x":2,"id":"a"})", "a", "", nullptr},
    {R"({"id":"\u00e9\"q"})", "\u00e9\"q", "", nullptr},
    {R"({"id":"a","id":"b"})", nullptr, nullptr, "duplicate field `id` at line 1 column 15"},
    {R"({"session_id":"s","id":"a","session_id":"t"})", nullptr, nullptr,
     "duplicate field `session_id` at line 1 column 40"},
    {R"({"id":"a"} x)", nullptr, nullptr, "trailing characters at line 1 column 12"},
    {R"({"id":"a"}{})", nullptr, nullptr, "trailing characters at line 1 column 11"},
    {R"(["a"])", nullptr, nullptr,
     "invalid length 1, expected struct Identity with 2 elements at line 1 column 5"},
    {R"(["a","s","t"])", nullptr, nullptr,
     "invalid length 3, expected struct Identity with 2 elements at line 1 column 13"},
    {R"({"session_id":"s"})", nullptr, nullptr, "missing field `id` at line 1 column 18"},
    {R"({"id":5})", nullptr, nullptr,
     "invalid type: integer `5`, expected a string at line 1 column 7"},
    {R"({"id":"a","session_id":7})", nullptr, nullptr,
     "invalid type: integer `7`, expected a string at line 1 column 24"},
    {R"("a")", nullptr, nullptr,
     "invalid type: string \"a\", expected struct Identity at line 1 column 1"},
    {"\n 5", nullptr, nullptr,
     "invalid type: integer `5`, expected struct Identity at line 2 column 2"},
    {R"({"id":"a",})", nullptr, nullptr, "trailing comma at line 1 column 11"},
    {R"({"id":"a")", nullptr, nullptr, "EOF while parsing an object at line 1 column 9"},
    {R"({"id":"a","t":[1,}})", nullptr, nullptr, "expected value at line 1 column 18"},
    {R"({"id":"a","t":[1,]})", nullptr, nullptr, "trailing comma at line 1 column 18"},
    {R"({"id":"a","t":tru})", nullptr, nullptr, "expected value at line 1 column 18"},
    {"", nullptr, nullptr, "EOF while parsing a value at line 1 column 0"},
};

TEST(Identity, ReadsStrictly) {
  for (const auto& c : kIdentityCases) {
    SCOPED_TRACE(c.text);
    auto identity = storage::read_identity(c.text);
    if (c.id == nullptr) {
      ASSERT_FALSE(identity) << identity->id;
      EXPECT_EQ(identity.error(), c.error);
      // Failure rows hold a null session_id, so they must not reach the comparisons below.
      continue;
    }
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->id, c.id);
    // A session id that is null or left out arrives as no value and is written as "" in the table.
    EXPECT_EQ(identity->session_id.value_or(""), c.session_id);
  }
}

TEST(StructReader, FieldValuesReadLikeTheCommonReader) {
  // The values cover escapes, a surrogate pair that forms one character, raw UTF-8, integers at
  // the 64-bit limits and one beyond them, and a repeated key inside a nested object, where the
  // last value counts.
  const char* values[] = {
      R"("plain ascii that is longer than eight bytes")",
      R"("esc \" \\ \/ \b \f \n \r \t end")",
      R"("\u00e9\u4e2d\ud83d\ude00 and \u0000")",
      "\"caf\u00c3\u00a9 \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 raw utf-8\"",
      R"([1,-0,2.5,1e3,-1.25E-2,18446744073709551615,-9223372036854775808,123456789012345678901234])",
      R"({"b":[true,false,null],"a":{"x":{}},"b":"last wins"})",
      R"([ [] , {} , [ [ "x" ] ] ])",
      R"({"kind":"put","table":"chat","data":"{\"id\":\"a\",\"session_id\":\"s\"}"})",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The unknown field in front makes the reader skip a value before it reaches the one under
    // test.
    const std::string text = std::string(R"({"other":1,"v":)") + value + "}";
    storage::StructReader reader(text, "Test", {"v"});
    ASSERT_TRUE(reader.read());
    auto expected = common::json::parse(value);
    ASSERT_TRUE(expected) << expected.error();
    // Index 0 is the position of "v" in the field list given to the reader. The written text is
    // compared too, because object equality in Boost.JSON ignores member order.
    EXPECT_EQ(common::json::write(reader.parse(0)), common::json::write(*expected));
    EXPECT_EQ(reader.parse(0), *expected);
  }
}

class RecordWrite : public ::testing::Test {
 protected:
  TempDir dir;
  storage::Database db = open_in(dir.path());

  // Folds both outcomes into one string, "id a" or "error ...", so that a test can state either
  // with a single comparison.
  std::string write(std::string_view table, std::string_view record, bool insert) {
    auto id = storage::write_record(db.connection(), table, record, insert);
    return id ? "id " + *id : "error " + id.error();
  }
  // Gives the session_id column, a space and the stored text, so one comparison covers both. A
  // missing row and a failed step both read as "none".
  std::string stored(std::string_view id) {
    auto stmt = db.connection().prepare("SELECT session_id || ' ' || data FROM messages WHERE id=?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, id));
    auto row = stmt->step();
    return row && *row ? std::string(stmt->column_text(0)) : "none";
  }
};

TEST_F(RecordWrite, StoresTheTextByteForByte) {
  // The uneven spacing and field order would be lost if the record were parsed and written out
  // again.
  const std::string text = R"({ "text" : "hi",   "session_id":"s", "id" :"a" , "z":[1, 2]})";
  EXPECT_EQ(write("chat", text, true), "id a");
  EXPECT_EQ(stored("a"), "s " + text);
}

TEST_F(RecordWrite, Refusals) {
  struct Case {
    const char* table;
    const char* record;
    const char* expected;
  } cases[] = {
      {"chat", R"({"id":"","session_id":"s"})", "error 记录 ID 不能为空"},
      {"chat", R"({"id":"a"})", "error 缺少 session_id"},
      {"chat", R"({"id":"a","session_id":null})", "error 缺少 session_id"},
      {"other", R"({"id":"a","session_id":"s"})", "error 未知的数据表"},
      {"chat", R"({"id":1,"session_id":"s"})",
       "error invalid type: integer `1`, expected a string at line 1 column 7"},
      {"session", R"({"title":"x"})", "error missing field `id` at line 1 column 13"},
      {"chat", R"({"id":"","session_id":"s"} trailing)",
       "error trailing characters at line 1 column 28"},
  };
  // In the last case the id is empty and text trails the object, and the trailing text is what
  // gets reported: the whole record is parsed before its id is judged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(write(c.table, c.record, false), c.expected);
  }
  EXPECT_EQ(*db.connection().query_int("SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(*db.connection().query_int("SELECT count(*) FROM sessions"), 0);
}

TEST_F(RecordWrite, EmptySessionIdIsAllowedAndSessionIdOfSessionIgnored) {
  EXPECT_EQ(write("chat", R"({"id":"a","session_id":""})", true), "id a");
  // A session record does not need a session_id, but one that is present must still be a string,
  // because both tables share the same strict reading.
  EXPECT_EQ(write("session", R"({"id":"s","session_id":5})", true),
            "error invalid type: integer `5`, expected a string at line 1 column 24");
  EXPECT_EQ(write("session", R"({"id":"s","session_id":"x"})", true), "id s");
}

TEST_F(RecordWrite, ReplaceMovesAMessageInsertRefusesIt) {
  EXPECT_EQ(write("chat", R"({"id":"a","session_id":"s1"})", true), "id a");
  EXPECT_EQ(write("chat", R"({"id":"a","session_id":"s2"})", true),
            "error UNIQUE constraint failed: messages.id");
  EXPECT_EQ(stored("a"), R"(s1 {"id":"a","session_id":"s1"})");
  // With `insert` false the same id replaces the row, and the session_id column must follow the
  // new text; otherwise the message would stay listed under s1.
  EXPECT_EQ(write("chat", R"({"id":"a","session_id":"s2"})", false), "id a");
  EXPECT_EQ(stored("a"), R"(s2 {"id":"a","session_id":"s2"})");
}

}  // namespace
