#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/json.hpp>

#include "common/json.hpp"

namespace {

using boost::json::value;

struct WriteCase {
  const char* name;
  value input;
  const char* expected;
};

TEST(JsonWrite, Table) {
  boost::json::object nested;
  nested["zeta"] = 1;
  nested["alpha"] = boost::json::object{{"b", 2}, {"a", boost::json::array{3, "x"}}};
  nested["Beta"] = nullptr;
  nested["\xc3\xa9"] = true;  // é sorts after ASCII by bytes
  nested["b\"q"] = "line\nbreak\ttab\x01";

  const WriteCase cases[] = {
      {"whole float keeps .0", value(960.0), "960.0"},
      {"fraction", value(0.1), "0.1"},
      {"large exponent", value(1e21), "1e21"},
      {"largest plain", value(1e20), "100000000000000000000.0"},
      {"negative zero", value(-0.0), "-0.0"},
      {"small", value(1.5e-7), "1.5e-7"},
      {"small plain", value(0.0001), "0.0001"},
      {"u64 max", value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {"i64 min", value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"nan is null", value(std::nan("")), "null"},
      {"nested sorted", value(nested),
       R"({"Beta":null,"alpha":{"a":[3,"x"],"b":2},"b\"q":"line\nbreak\ttab\u0001","zeta":1,"é":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::json::write(c.input), c.expected) << c.name;
  }
}

TEST(JsonWrite, RecordKeepsFieldOrderButSortsInside) {
  boost::json::object record;
  record["downloaded"] = 5;
  record["total"] = boost::json::object{{"z", 1}, {"a", 2}};
  record["finished"] = false;
  EXPECT_EQ(common::json::write_record(record),
            R"({"downloaded":5,"total":{"a":2,"z":1},"finished":false})");
}

TEST(JsonWrite, DoublesRoundTrip) {
  for (double d : {0.1, 1.0 / 3, 123456.789, 5e-324, 1.7976931348623157e308, 2.5e-5, 1e22}) {
    const auto text = common::json::write(value(d));
    auto back = common::json::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->as_double(), d) << text;
  }
}

// The written byte list is the text that writing the same list as a tree gives.
TEST(JsonWrite, ByteListIsTheTextOfTheSameTree) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"one", std::string(1, '\0')},
      {"text", "hi"},
      {"text longer than a short string holds", "three"},
      {"every byte", every_byte},
      {"every byte backwards", std::string(every_byte.rbegin(), every_byte.rend())},
  };
  for (const auto& [name, bytes] : cases) {
    boost::json::array tree;
    for (const unsigned char b : bytes) tree.emplace_back(static_cast<std::uint64_t>(b));
    EXPECT_EQ(common::json::byte_list(bytes).text, common::json::write(value(tree))) << name;
  }
  EXPECT_EQ(common::json::byte_list("hi").text, "[104,105]");
}

struct ParseCase {
  const char* input;
  const char* error;  // nullptr: accepted
};

TEST(JsonParseStrict, Table) {
  const ParseCase cases[] = {
      {R"({"id":1,"name":"a"})", nullptr},
      {" [1, 2.5, -3, true, null, \"\\u00e9\\ud83d\\ude00\"] \n", nullptr},
      {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
      {"{\"a\":{\"x\":1,\n\"x\":2}}", "duplicate field `x` at line 2 column 3"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"01", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = common::json::parse_strict(c.input);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.input << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error) << c.input;
    }
  }
}

TEST(JsonParse, LenientReaderKeepsLastDuplicate) {
  auto r = common::json::parse(R"({"id":1,"id":2})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("id").as_int64(), 2);
  auto big = common::json::parse("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as_uint64(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
