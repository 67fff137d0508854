#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "common/json_request.hpp"
#include "common/json_event.hpp"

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

// Byte values in a list are written from a table: every integer around that range, and the
// list that byte_array() builds, give the text of the plain number form.
TEST(JsonWrite, ListsOfByteValuesAsPlainNumbers) {
  boost::json::array numbers;
  std::string expected = "[";
  for (std::int64_t i = -300; i <= 300; ++i) {
    numbers.emplace_back(i);
    expected += (i == -300 ? "" : ",") + std::to_string(i);
  }
  numbers.emplace_back(static_cast<std::uint64_t>(7));
  numbers.emplace_back(256.0);
  numbers.emplace_back("9");
  numbers.emplace_back(nullptr);
  numbers.emplace_back(boost::json::array{0, 255});
  expected += R"(,7,256.0,"9",null,[0,255]])";
  EXPECT_EQ(common::json::write(value(numbers)), expected);

  std::string every_byte;
  for (int b = 255; b >= 0; --b) every_byte.push_back(static_cast<char>(b));
  EXPECT_EQ(common::json::write(value(common::json::byte_array(every_byte))),
            common::json::byte_list(every_byte).text);
  EXPECT_EQ(common::json::write(value(common::json::byte_array(""))), "[]");
}

// An event that keeps its byte list as bytes writes the text of the same event as a tree,
// whatever the bytes and wherever the list's key sorts among the other members; as a tree it
// is that same tree.
TEST(JsonEvent, WritesTheTextOfTheSameTree) {
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  boost::json::object many;
  for (int i = 0; i < 20; ++i) many["k" + std::to_string(19 - i)] = i;
  struct Case {
    const char* name;
    boost::json::object members;
    std::string key;
    std::string bytes;
  };
  const Case cases[] = {
      {"output event", {{"type", "output"}, {"id", "cat"}}, "bytes", "hi"},
      {"no bytes", {{"type", "output"}, {"id", "cat"}}, "bytes", ""},
      {"zero", {{"type", "output"}}, "bytes", std::string(1, '\0')},
      {"255", {{"type", "output"}}, "bytes", "\xff"},
      {"every byte", {{"type", "output"}, {"id", "x"}}, "bytes", every_byte},
      {"every byte backwards", {{"id", "x"}}, "bytes", std::string(every_byte.rbegin(), every_byte.rend())},
      {"list alone", {}, "bytes", "\x1b[0m\r\n"},
      {"list key last", {{"a", 1}, {"b", nullptr}}, "zz", "ab"},
      {"list key a prefix of another", {{"bytesize", 2}, {"byte", 1}}, "bytes", "ab"},
      {"keys above ASCII", {{"\xc3\xa9", true}, {"z", false}}, "\x7f", "a"},
      {"member of the same name replaced", {{"bytes", "old"}, {"id", "x"}}, "bytes", "new"},
      {"nested members", {{"m", boost::json::object{{"y", 1}, {"x", boost::json::array{2.0, "s"}}}}}, "n", "\t"},
      {"more members than the stack holds", many, "k10a", "12"},
  };
  for (const auto& c : cases) {
    const common::json::Event event(c.members, c.key, c.bytes);
    boost::json::object tree = c.members;
    tree[c.key] = common::json::byte_array(c.bytes);
    EXPECT_EQ(event.object(), tree) << c.name;
    std::string text = "prefix ";
    event.write_to(text);
    EXPECT_EQ(text, "prefix " + common::json::write(value(tree))) << c.name;
    EXPECT_LE(common::json::byte_list(c.bytes).text.size(), event.bytes_text_bound()) << c.name;
    // Written into a string with room reserved for it, the text is the same.
    std::string roomy;
    roomy.reserve(event.bytes_text_bound() + 4096);
    roomy = "{";
    event.write_to(roomy);
    EXPECT_EQ(roomy, "{" + common::json::write(value(tree))) << c.name;
    EXPECT_EQ(common::json::Event(c.members, c.key, c.bytes).object(), tree) << c.name;
  }
  const common::json::Event output({{"type", "output"}, {"id", "cat"}}, "bytes", "hi");
  std::string text;
  output.write_to(text);
  EXPECT_EQ(text, R"({"bytes":[104,105],"id":"cat","type":"output"})");
}

// An event made from a tree is that tree; a function taking a tree takes an event.
TEST(JsonEvent, TreesAreEventsAndEventsTrees) {
  const boost::json::object tree{{"type", "exit"}, {"code", 3}, {"z", boost::json::array{1, 2}}};
  const common::json::Event event = tree;
  EXPECT_FALSE(event.has_bytes());
  EXPECT_EQ(event.object(), tree);
  std::string text;
  event.write_to(text);
  EXPECT_EQ(text, common::json::write(value(tree)));
  std::string empty;
  common::json::Event().write_to(empty);
  EXPECT_EQ(empty, "{}");

  std::vector<boost::json::object> got;
  std::function<void(common::json::Event)> sink = [&](boost::json::object e) { got.push_back(std::move(e)); };
  sink(common::json::Event({{"type", "output"}}, "bytes", std::string("\0\xff", 2)));
  sink(tree);
  sink({{"type", "status"}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (boost::json::object{{"type", "output"}, {"bytes", boost::json::array{0, 255}}}));
  EXPECT_EQ(got[1], tree);
  EXPECT_EQ(got[2], (boost::json::object{{"type", "status"}}));
}

// Appending a byte list after other text, and written text into a string that already has
// room, gives the same text as a fresh string.
TEST(JsonWrite, AppendsAfterExistingText) {
  std::string text = "[1,";
  common::json::write_byte_list(text, std::string_view("\x00\x09\x0a\x63\x64\xff", 6));
  EXPECT_EQ(text, std::string("[1,[0,9,10,99,100,255]"));
  const value tree = boost::json::parse(R"({"b":[1,"x",{"d":null,"c":2.5}],"a":"\u00e9\n"})");
  for (const std::size_t room : {0u, 8u, 40u, 100000u}) {
    std::string out;
    out.reserve(room);
    out = "head:";
    common::json::write_to(out, tree);
    common::json::write_string(out, "tail\"");
    EXPECT_EQ(out, "head:" + common::json::write(tree) + R"("tail\"")") << room;
  }
}

std::string escaped_one_by_one(std::string_view s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char esc[7];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

// Strings are escaped sixteen bytes at a time in pieces of 4 KiB: escapes at every position
// around those borders, and strings made only of escapes, give the byte-by-byte text.
TEST(JsonWrite, StringsEscapeAcrossBlockAndPieceBorders) {
  const std::string escapes = std::string("\"\\\n\r\t\b\f\x01\x1f", 9) + std::string(1, '\0');
  for (const std::size_t size : {0, 1, 15, 16, 17, 31, 33, 4095, 4096, 4097, 8200}) {
    for (const std::size_t at : {std::size_t{0}, size / 2, size == 0 ? 0 : size - 1}) {
      for (const char e : escapes) {
        std::string s(size, 'a');
        for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>("ab\xc3\xa9 z"[i % 6]);
        if (size != 0) s[at] = e;
        std::string out = "prefix";
        common::json::write_string(out, s);
        ASSERT_EQ(out, "prefix" + escaped_one_by_one(s)) << size << " " << at << " " << int(e);
      }
    }
  }
  const std::string all_escapes(5000, '\x02');
  EXPECT_EQ(common::json::write(value(all_escapes)), escaped_one_by_one(all_escapes));
}

// Keys that agree in their first eight bytes, are prefixes of each other, or differ in a byte
// above 0x7f are still ordered by bytes, in small objects and in large ones.
TEST(JsonWrite, KeysSortByBytesBeyondTheirFirstEight) {
  const std::vector<std::string> sorted = {"", "a", "abcdefgh", "abcdefgh\x01", "abcdefgh1", "abcdefgi",
                                           "abcdefgz\xff", "b", "\x7f", "\x80", "\xff\xfe"};
  for (const std::size_t copies : {1, 3}) {
    std::vector<std::string> keys;
    for (std::size_t c = 0; c < copies; ++c) {
      for (const auto& k : sorted) keys.push_back(k + std::string(c, '~'));
    }
    boost::json::object o;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) o[*it] = 1;
    std::sort(keys.begin(), keys.end());
    std::string expected = "{";
    for (const auto& k : keys) {
      if (expected.size() > 1) expected += ",";
      common::json::write_string(expected, k);
      expected += ":1";
    }
    expected += "}";
    EXPECT_EQ(common::json::write(value(o)), expected) << copies;
  }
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


// A lone surrogate escape (as JSON.stringify writes a lone surrogate) reads as U+FFFD in the
// ordinary reader, a pair as its code point; the strict reader refuses the lone one.
TEST(JsonParse, LoneSurrogatesReadAsTheReplacementCharacter) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<const char*, std::string> cases[] = {
      {R"("\ud800")", r},
      {R"("\udc00")", r},
      {R"("a\ud800b")", "a" + r + "b"},
      {R"("\ud800\ud800\udc00")", r + "\xF0\x90\x80\x80"},
      {R"("\ud800\u0041")", r + "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udc00\ud800")", r + r},
  };
  for (const auto& [text, expected] : cases) {
    auto read = common::json::parse(text);
    ASSERT_TRUE(read) << text << ": " << read.error();
    EXPECT_EQ(std::string(read->as_string()), expected) << text;
    auto strict = common::json::parse_strict(text);
    if (expected.find(r) != std::string::npos) {
      EXPECT_FALSE(strict) << text;
    } else {
      EXPECT_TRUE(strict) << text;
    }
  }
  EXPECT_FALSE(common::json::parse(R"("\ud800\uzzzz")"));
}

// Numbers beyond a double: too small reads as zero whatever its spelling, too large is an
// error; the request reader keeps reading and names the first one.
TEST(JsonParse, NumbersBeyondADouble) {
  for (const char* small : {"1e-400", "1E-400", "-1E-400", "0.0000000001e-399", "1e-9999999999999999999"}) {
    auto read = common::json::parse(small);
    ASSERT_TRUE(read) << small << ": " << read.error();
    EXPECT_EQ(read->as_double(), 0.0) << small;
  }
  for (const char* large : {"1e400", "1E400", "-1e+400", "0.001e312"}) {
    auto read = common::json::parse(large);
    ASSERT_FALSE(read) << large;
    EXPECT_EQ(read.error().substr(0, 19), "number out of range") << large;
  }
  auto request = common::json::parse_request(R"({"id":7,"params":{"a":1e400,"b":[2e999]}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->number_error, "number out of range at line 1 column 28");
  EXPECT_EQ(request->value.at("id"), value(7));
  EXPECT_TRUE(request->value.at("params").at("a").is_null());
  EXPECT_TRUE(common::json::parse_request(R"({"id":7})")->number_error.empty());
  EXPECT_FALSE(common::json::parse_request(R"({"id":7)"));
}

// A request's id is kept as the client wrote it: a lone surrogate escape, which the value reads
// as U+FFFD, goes back as the same escape; lists and objects are written compact with their
// keys in byte order (a key given twice once, with its last value), their strings and numbers
// as written.
TEST(JsonParse, RequestIdsAsTheClientWroteThem) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"\ud800x"})", R"("\ud800x")"},
      {R"({"id":"\uD800\u0041"})", R"("\uD800\u0041")"},
      {R"({"id":"a\udc00\ud83d\ude00\ud800"})", R"("a\udc00\ud83d\ude00\ud800")"},
      {R"({"id" : "x" , "method":"ping"})", R"("x")"},
      {R"({"id":1.50})", "1.50"},
      {R"({"id":-0})", "-0"},
      {R"({"id":1E2})", "1E2"},
      {R"({"id":1e400})", "1e400"},
      {R"({"id":true})", "true"},
      {R"({"id":null})", "null"},
      {R"({"id":1,"id":"\ud800"})", R"("\ud800")"},
      {"{\"id\":\n{ \"z\" : [ 1 , \"\\udc00\" ,{}, [] ] , \"a\":{\"y\":0,\"x\":1} }}",
       R"({"a":{"x":1,"y":0},"z":[1,"\udc00",{},[]]})"},
      {R"({"id":{"b":1,"\u0061":2,"b":3}})", R"({"\u0061":2,"b":3})"},
      {R"({"id":{"\u00e9":1,"z":2}})", R"({"z":2,"\u00e9":1})"},
      {R"({"method":"ping"})", "null"},
      {R"({"params":{"id":1}})", "null"},
      {R"([{"id":1}])", "null"},
      {R"("id")", "null"},
  };
  for (const auto& [frame, id] : cases) {
    auto request = common::json::parse_request(frame);
    ASSERT_TRUE(request) << frame << ": " << request.error();
    EXPECT_EQ(request->id, id) << frame;
    // What the client reads back is what the reader read.
    auto echoed = common::json::parse_request(request->id);
    ASSERT_TRUE(echoed) << request->id;
    const auto* sent = common::json::member(request->value, "id");
    EXPECT_EQ(echoed->value, sent != nullptr ? *sent : value(nullptr)) << frame;
  }
}

// The cost of a frame counts its id's value twice over and the text a reply writes back: an
// id costs its frame more than the same value under another name, by at least twice its text.
// Nesting beyond the depth limit costs no more than a few dozen bytes a level, whatever the
// depth.
TEST(JsonParse, ParseCostCountsTheIdAndNestingTooDeep) {
  std::string members = "{";
  for (int i = 0; i < 1000; ++i) members += R"("k)" + std::to_string(i) + R"(":[1,{"a":"b"}],)";
  members.back() = '}';
  const std::string ids[] = {"7", R"("text")", "[1,2,3]", members, R"("\u0069\u0064")"};
  for (const auto& id : ids) {
    for (const char* key : {"id", "\\u0069d"}) {
      const auto with_id = common::json::parse_cost(R"({"method":"x",")" + std::string(key) + R"(":)" + id + "}");
      const auto other = common::json::parse_cost(R"({"method":"x","zz":)" + id + "}");
      EXPECT_GE(with_id, other + 2 * id.size()) << key << " " << id.substr(0, 40);
    }
    EXPECT_EQ(common::json::parse_cost(R"({"params":{"id":)" + id + "}}"),
              common::json::parse_cost(R"({"params":{"zz":)" + id + "}}"));
  }
  for (const std::size_t depth : {200u, 20'000u, 2'000'000u}) {
    const auto cost = common::json::parse_cost(std::string(depth, '[') + std::string(depth, ']'));
    EXPECT_GE(cost, depth);
    EXPECT_LE(cost, 64 * depth) << depth;
  }
}

// Lists and objects nested deeper than the readers go are valid JSON: the ordinary and strict
// readers refuse them, the request reader checks them to their end without going deeper, reads
// them as null and names the first one, and reads the rest of the frame (its id too, before or
// after them). Text that is no JSON stays an error however deep it is.
TEST(JsonParse, RequestsNestedTooDeep) {
  const auto lists = [](std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
  objects += R"("\ud800")";
  for (int i = 0; i < 1000; ++i) objects += R"(,"b":[1,{}, "x"]})";
  const std::string head = R"({"id":"d","params":)";
  // A value inside 129 lists and objects (the frame's own object counted) is too deep.
  const auto column = [&](std::size_t at) { return "recursion limit exceeded at line 1 column " + std::to_string(at); };
  struct Case {
    std::string frame;
    std::string depth_error;
    std::string id;
  };
  const Case cases[] = {
      {head + lists(127, "1") + "}", "", R"("d")"},
      {head + lists(128) + "}", "", R"("d")"},
      {head + lists(128, "1") + "}", column(head.size() + 129), R"("d")"},
      {head + lists(129) + "}", column(head.size() + 129), R"("d")"},
      {head + lists(1000) + "}", column(head.size() + 129), R"("d")"},
      {head + lists(100'000, "1e400") + "}", column(head.size() + 129), R"("d")"},
      {head + objects + "}", column(head.size() + 5 * 128 + 1), R"("d")"},
      {R"({"params":)" + lists(1000) + R"(,"id":"late"})", column(10 + 129), R"("late")"},
      {R"({"id":)" + lists(1000) + R"(,"method":"ping"})", column(6 + 129), "null"},
      {R"({"id":)" + lists(1000) + R"(,"id":7})", column(6 + 129), "7"},
      {lists(100'000), column(129 + 1), "null"},
  };
  for (const auto& test : cases) {
    const auto what = test.frame.substr(0, 60) + "… (" + std::to_string(test.frame.size()) + " bytes)";
    auto request = common::json::parse_request(test.frame);
    ASSERT_TRUE(request) << what << ": " << request.error();
    EXPECT_EQ(request->depth_error, test.depth_error) << what;
    EXPECT_EQ(request->id, test.id) << what;
    EXPECT_TRUE(request->number_error.empty()) << what;
    if (test.depth_error.empty()) continue;
    auto ordinary = common::json::parse(test.frame);
    ASSERT_FALSE(ordinary) << what;
    EXPECT_EQ(ordinary.error(), test.depth_error) << what;
    EXPECT_FALSE(common::json::parse_strict(test.frame)) << what;
  }
  // Around the value that is too deep the frame is read as usual.
  auto request = common::json::parse_request(R"({"id":1,"params":{"deep":)" + lists(200) + R"(,"n":[1e400,2]}})");
  ASSERT_TRUE(request);
  // The list inside 127 others holds null in place of the one inside 128.
  const value* deep = &request->value.at("params").at("deep");
  for (int depth = 2; depth < 128; ++depth) deep = &deep->as_array().at(0);
  EXPECT_EQ(*deep, boost::json::parse("[null]"));
  EXPECT_EQ(request->value.at("params").at("n").at(1), value(2));
  EXPECT_FALSE(request->number_error.empty());
  EXPECT_FALSE(request->depth_error.empty());

  // No JSON, however deep: the ordinary reader's errors.
  const std::string open(1000, '['), close(1000, ']');
  const std::pair<std::string, const char*> not_json[] = {
      {head + open + std::string(500, ']') + "}", "expected `,` or `]`"},
      {head + open + "1 2" + close + "}", "expected `,` or `]`"},
      {head + open + "1," + close + "}", "trailing comma"},
      {head + open + std::string(999, ']') + "}}", "expected `,` or `]`"},
      {head + open + R"({"a" 1})" + close + "}", "expected `:`"},
      {head + open + R"({"a":1 "b":2})" + close + "}", "expected `,` or `}`"},
      {head + open + R"({1:1})" + close + "}", "key must be a string"},
      {head + open + R"({"a":1,})" + close + "}", "trailing comma"},
      {head + open + R"({"a":)" + close + "}", "expected value"},
      {head + open + "\"\x01\"" + close + "}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {head + open + R"("\q")" + close + "}", "invalid escape"},
      {head + open + "\"\xff\"" + close + "}", "invalid unicode code point"},
      {head + open + "nul" + close + "}", "expected value"},
      {head + open + "-" + close + "}", "invalid number"},
      {head + open + "x" + close + "}", "expected value"},
      {head + open, "EOF while parsing a list"},
      {head + open + R"({"a")", "EOF while parsing an object"},
      {head + open + "\"abc", "EOF while parsing a string"},
      {head + lists(1000) + "} x", "trailing characters"},
  };
  for (const auto& [text, error] : not_json) {
    auto read = common::json::parse_request(text);
    ASSERT_FALSE(read) << error;
    EXPECT_EQ(read.error().substr(0, read.error().find(" at line")), error);
  }
}

}  // namespace
