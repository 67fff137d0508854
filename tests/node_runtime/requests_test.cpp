/*
 * Turns JSON parameters into typed requests, runs file actions on such requests, and builds the
 * call that dispatch works with. The table-driven test renders each request or error as a short
 * string and compares it. Required members that are missing fail the reading, whereas optional
 * ones of the wrong type mostly count as absent. A bad byte list travels inside the write request
 * as an error, so that the action can report path problems first.
 */
#include "node_runtime/requests.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/json.hpp"
#include "fixture.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/images/images.hpp"

namespace {

namespace json = boost::json;
namespace requests = node_runtime::requests;
using runtime_fixture::show;
using runtime_fixture::Tree;
using namespace std::string_literals;

// What a reader made of the parameters: its error, or the members it read.
template <class Request>
std::string outcome(const common::Result<Request>& read, std::string (*describe)(const Request&)) {
  // Request is deduced from both parameters, and a lambda does not match a function pointer during
  // deduction. Callers therefore pass +lambda, which converts a lambda without captures to a
  // pointer first.
  return read ? describe(*read) : "error: " + read.error();
}

// "-" stands for an absent value, which keeps it apart from an empty string that was really given.
std::string optional_text(const std::optional<std::string>& text) { return text ? *text : "-"; }
std::string optional_count(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// The table covers defaults and wrong types: a limitLines of -1 is dropped, an append of 1 is not
// true and so means replace, and a blank title or a numeric agentSession is read as absent.
TEST(Requests, ReadersTakeWhatTheActionsNeed) {
  struct Case {
    std::string what;
    std::string got;
    std::string expected;
  };
  const auto path = [](const requests::Path& r) { return r.path; };
  const auto read_text = [](const requests::ReadText& r) {
    return r.path + "|" + optional_count(r.offset_line) + "|" + optional_count(r.limit_lines);
  };
  const auto write = [](const requests::Write& r) {
    // `bytes` is a result of its own, so a request can be read successfully and still carry an
    // error here. For the list {256} that gives "f|" followed by the range error.
    return r.path + "|" + (r.bytes ? std::to_string(r.bytes->size()) + " bytes" : r.bytes.error());
  };
  const auto write_text = [](const requests::WriteText& r) {
    return r.path + "|" + r.content + "|" + optional_text(r.approved_path) + "|" + (r.append ? "append" : "replace");
  };
  const auto edit = [](const requests::Edit& r) {
    return optional_text(r.old_text) + "|" + optional_text(r.new_text) + "|" + (r.replace_all ? "all" : "one");
  };
  const auto rename = [](const requests::Rename& r) { return r.path + ">" + r.destination; };
  const auto images = [](const requests::ReadImages& r) {
    std::string out;
    // Blank and non-string elements stay in the list as empty optionals, keeping their positions:
    // {"a.png", " ", 3} becomes "a.png,-,-".
    for (const auto& p : r.paths) out += (out.empty() ? "" : ",") + optional_text(p);
    return out;
  };
  // requests::boot answers a request directly, with no error case, so a missing project shows up
  // as an empty optional and has to be refused later.
  const auto boot = [](const requests::Boot& r) {
    return optional_text(r.project) + "|" + optional_text(r.title) + "|" +
           optional_text(r.agent_session) + "|" + (r.include_environment ? "env" : "no env");
  };
  // The readers have already run when this list is complete; the loop below compares strings and
  // names the failing case.
  const std::vector<Case> cases = {
      {"path", outcome(requests::path({{"path", "a/b"}}), +path), "a/b"},
      {"path missing", outcome(requests::path(json::array{}), +path), "error: 缺少参数 path"},
      {"path with NUL", outcome(requests::path({{"path", "a\0b"s}}), +path), "error: 路径包含空字符"},
      {"read_text", outcome(requests::read_text({{"path", "f"}, {"offsetLine", 3}, {"limitLines", -1}}), +read_text),
       "f|3|-"},
      {"write", outcome(requests::write({{"path", "f"}, {"bytes", {1, 2}}}), +write), "f|2 bytes"},
      {"write without bytes", outcome(requests::write({{"path", "/workspace"}}), +write),
       "/workspace|missing field `bytes`"},
      {"write with a text", outcome(requests::write({{"path", "f"}, {"bytes", "hi"}}), +write),
       "f|invalid type: expected a sequence of bytes for `bytes`"},
      {"write with 256", outcome(requests::write({{"path", "f"}, {"bytes", {256}}}), +write),
       "f|invalid value: expected a byte value from 0 to 255 in `bytes`"},
      {"write_text", outcome(requests::write_text({{"path", "f"}, {"content", "x"}, {"append", 1}}), +write_text),
       "f|x|-|replace"},
      {"write_text approved",
       outcome(requests::write_text({{"path", "f"}, {"content", ""}, {"approvedPath", "/o/f"}, {"append", true}}),
               +write_text),
       "f||/o/f|append"},
      {"write_text without content", outcome(requests::write_text({{"path", "f"}}), +write_text),
       "error: 缺少参数 content"},
      {"edit", outcome(requests::edit({{"path", "f"}, {"oldText", "a"}, {"replaceAll", true}}), +edit), "a|-|all"},
      {"rename", outcome(requests::rename({{"path", "a"}, {"destination", "b"}}), +rename), "a>b"},
      {"rename without destination", outcome(requests::rename({{"path", "a"}}), +rename),
       "error: 缺少参数 destination"},
      {"read_images", outcome(requests::read_images({{"paths", {"a.png", " ", 3}}}), +images), "a.png,-,-"},
      {"read_images empty", outcome(requests::read_images({{"paths", json::array{}}}), +images),
       "error: " + std::string(node_runtime::images::kBadPaths)},
      {"read_images nine",
       outcome(requests::read_images({{"paths", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}}), +images),
       "error: " + std::string(node_runtime::images::kBadPaths)},
      {"boot", boot(requests::boot({{"session", "c:s"}, {"project", "p"}, {"title", " \t"}, {"agentSession", 4}})),
       "p|-|-|env"},
      {"boot with all", boot(requests::boot({{"project", "agent:x"}, {"title", "T"}, {"agentSession", "x"},
                                             {"includeEnvironment", false}})),
       "agent:x|T|x|no env"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
}

// The file actions take their requests without any JSON; a member the reader could not use is
// answered where the action has always checked it, after the path.
TEST(Requests, FileActionsRunOnTypedRequests) {
  Tree tree;
  namespace files = node_runtime::files;
  // The folder "d" does not exist yet, so the write has to create it.
  EXPECT_EQ(show(files::write(tree.root(), requests::Write{.path = "d/f.bin", .bytes = "hi"s})), "true");
  EXPECT_EQ(Tree::read(tree.root() / "d/f.bin"), "hi");
  // The /workspace spelling must reach the file just written by its relative name; 104 and 105 are
  // "h" and "i".
  EXPECT_EQ(show(files::read(tree.root(), requests::Path{"/workspace/d/f.bin"})), "[104,105]");
  // Two things are wrong with this request, and the path error wins over the stored "later".
  EXPECT_EQ(show(files::write(tree.root(), requests::Write{.path = "/workspace", .bytes = common::fail("later")})),
            "error: 不能覆盖项目根目录");
  EXPECT_EQ(show(files::write(tree.root(), requests::Write{.path = "d/g.bin", .bytes = common::fail("later")})),
            "error: later");
  // The stored error must be answered before the file is created, or an empty file would remain.
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "d/g.bin"));
}

// A call carries its caller beside the parameters; "boot"'s request is read once, when the
// call is made, and no other action's is.
TEST(Requests, ACallReadsTheBootRequestWhenItIsMade) {
  // The parameters name a different session on purpose: the caller comes from the second argument
  // alone.
  const auto boot = node_runtime::read_call("boot", "c:s", json::object{{"session", "other"}, {"project", "p"}});
  EXPECT_EQ(boot.caller, "c:s");
  ASSERT_TRUE(boot.boot);
  EXPECT_EQ(boot.boot->project, "p");
  // The parameters do not mention the environment, so this is the default.
  EXPECT_TRUE(boot.boot->include_environment);
  // A project among the parameters does not make this a boot: the action name decides, and the
  // parameters stay available unread.
  const auto read = node_runtime::read_call("read", "c:s", json::object{{"project", "p"}, {"path", "f"}});
  EXPECT_FALSE(read.boot);
  EXPECT_EQ(read.params.at("path"), "f");
}

}  // namespace
