// The readers of the local server definition and of a tool call: every form the page may
// send, and the texts of the forms that do not read.
#include "mcp/config.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

// One row of a reader table: the JSON text to parse and the exact error it must give. Both are
// string literals, so the plain pointers stay valid for the whole test.
struct Case {
  const char* json;
  const char* error;  // empty: reads
};

// The object form ignores unknown keys and needs only "command"; an empty command also reads,
// because refusing it is left to the launch. The array form needs all four places, even if null:
// one or three elements fail with their own length, five as too many.
TEST(LocalConfigReader, ObjectsByKeyArraysByPositionEverythingElseRefused) {
  const Case cases[] = {
      {R"({"command":"npx","args":["-y","pkg"],"cwd":null})", ""},
      {R"({"command":"npx","extra":{"anything":1}})", ""},
      {R"({"command":"","args":[],"env":{},"cwd":"/tmp"})", ""},
      {R"(["npx",[],{},null])", ""},
      {R"(["npx",["a"],{"K":"v"},"/w"])", ""},
      {R"({"args":[]})", "missing field `command`"},
      {R"({"command":null})", "invalid type: null, expected a string"},
      {R"({"command":"x","args":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"command":"x","args":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"x","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"command":"x","cwd":false})", "invalid type: boolean `false`, expected a string"},
      {R"(["npx"])", "invalid length 1, expected struct LocalConfig with 4 elements"},
      {R"(["npx",[],{}])", "invalid length 3, expected struct LocalConfig with 4 elements"},
      {R"(["npx",[],{},null,1])", "invalid length 5, expected fewer elements in array"},
      {R"(["npx",[],[],null])", "invalid type: sequence, expected a map"},
      {R"(null)", "invalid type: null, expected struct LocalConfig"},
      {R"("npx")", R"(invalid type: string "npx", expected struct LocalConfig)"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct LocalConfig"},
  };
  for (const auto& c : cases) {
    const auto read = mcp::read_local_config(boost::json::parse(c.json));
    // An empty expected text marks a row that must read. The streamed message is evaluated only
    // when the expectation fails, so error() is not asked of a result that holds a value.
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      // Fatal, because error() on the next line needs a failed read.
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

// Nothing is trimmed or sorted: the leading space of " npx" stays, which makes it a different
// command from "npx" at launch, and B stays before A because env is a list of pairs, not a map.
TEST(LocalConfigReader, KeepsEveryFieldAsGiven) {
  auto read = mcp::read_local_config(boost::json::parse(
      R"({"command":" npx","args":["-y","pkg"],"env":{"B":"2","A":"1"},"cwd":"w"})"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->command, " npx");
  EXPECT_EQ(read->args, (std::vector<std::string>{"-y", "pkg"}));
  EXPECT_EQ(read->env, (std::vector<std::pair<std::string, std::string>>{{"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(read->cwd, "w");

  // A null cwd reads as unset, not as an empty path, and absent args and env read as empty lists.
  auto bare = mcp::read_local_config(boost::json::parse(R"({"command":"npx","cwd":null})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->args.empty());
  EXPECT_TRUE(bare->env.empty());
  EXPECT_FALSE(bare->cwd.has_value());
}

// Unlike the server definition, the array form may stop early: ["t"] reads without arguments,
// while [] lacks the name and three elements are too many. A blank name and arguments that are no
// object pass this reader.
TEST(ToolCallReader, NameRequiredArgumentsAnyValue) {
  const Case cases[] = {
      {R"({"name":"t","arguments":{"a":1}})", ""},
      {R"({"name":"  ","arguments":"not checked here"})", ""},
      {R"(["t"])", ""},
      {R"(["t",{"a":1}])", ""},
      {R"({"arguments":{}})", "missing field `name`"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"([])", "invalid length 0, expected struct ToolCall with 2 elements"},
      {R"(["t",{},1])", "invalid length 3, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct ToolCall"},
      {R"(null)", "invalid type: null, expected struct ToolCall"},
  };
  for (const auto& c : cases) {
    const auto read = mcp::read_tool_call(boost::json::parse(c.json));
    if (*c.error == '\0') {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
  // Left-out arguments become JSON null, not an empty object, so a caller can tell the two apart.
  auto only_name = mcp::read_tool_call(boost::json::parse(R"({"name":"t"})"));
  ASSERT_TRUE(only_name);
  EXPECT_TRUE(only_name->arguments.is_null());
  auto positional = mcp::read_tool_call(boost::json::parse(R"(["t",{"a":[1]}])"));
  ASSERT_TRUE(positional);
  // Comparing the serialized text shows that the nested value comes through unchanged.
  EXPECT_EQ(boost::json::serialize(positional->arguments), R"({"a":[1]})");
}

}  // namespace
