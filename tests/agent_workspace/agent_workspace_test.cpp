/*
 * Runs the agent workspace operations against real folders, links and files and compares their
 * JSON answers or error texts. A request travels the way the bridge sends it: a served_*() helper
 * reads the parameters into a typed request, runs the operation and passes the answer to
 * written(), and show() turns the outcome into one string. The fixture gives each test a fresh
 * temporary home, so choices saved by select in agent-workspaces.json don't leak from one test to
 * the next. Tests that need a particular saved state write that file themselves before calling an
 * operation.
 */
#include "agent_workspace/agent_workspace.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <boost/json/parse.hpp>

#include "agent_workspace/wire.hpp"
#include "common/json.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// The agent runtime as these operations see it, with no session open.
struct NoSessions final : lifecycle::SessionLifecycle {
  // A plain false, not an error, so select() gets a definite answer that no session is open.
  common::Result<bool> sessions_open() override { return false; }
};
namespace json = boost::json;
using testing_home::TempHome;

// Folding both outcomes into one string lets a single EXPECT_EQ check either of them, and a
// mismatch prints the text that came instead.
std::string show(const common::Result<json::value>& r) {
  return r ? common::json::write(*r) : "error: " + r.error();
}

// The typed answer as the bridge writes it.
template <class T>
common::Result<json::value> written(const common::Result<T>& answer) {
  // The message is passed on unchanged, because the tests compare error texts literally.
  if (!answer) return common::fail(answer.error());
  return json::value(agent_workspace::to_json(*answer));
}

// The bridge methods as the bridge serves them: the request read from its "params", then the
// operation, its answer written.
template <class Read, class Run>
common::Result<json::value> served(const json::value& params, Read read, Run run) {
  // A request that can't be read ends here with the reader's message; `run` is called only with a
  // complete typed request.
  auto request = read(params);
  if (!request) return common::fail(request.error());
  return written(run(*request));
}
common::Result<json::value> served_info(const json::value& params) {
  return served(params, agent_workspace::read_info,
                [](const auto& r) { return agent_workspace::info(r); });
}
common::Result<json::value> served_browse(const json::value& params) {
  // Browsing has no step for a failed read: malformed parameters such as null or a numeric path go
  // on into browse(), and the defaults test expects them to list the home folder.
  return written(agent_workspace::browse(agent_workspace::read_browse(params)));
}
common::Result<json::value> served_create(const json::value& params) {
  return served(params, agent_workspace::read_create,
                [](const auto& r) { return agent_workspace::create(r); });
}
common::Result<json::value> served_select(lifecycle::SessionLifecycle& state, const json::value& params) {
  return served(params, agent_workspace::read_select,
                [&state](const auto& r) { return agent_workspace::select(state, r); });
}

class AgentWorkspaceTest : public ::testing::Test {
 protected:
  // The folder browse falls back to. Tests put their other folders beside it, directly under
  // home_.dir(), so they don't show up in the default listing.
  fs::path home() const { return home_.dir() / "home"; }
  json::value browse(const json::value& params) {
    auto r = served_browse(params);
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value. The
    // message is evaluated only on failure, so error() isn't called on a success.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : json::value();
  }
  // Keeps the listing's own order, which the sorting checks depend on.
  static std::vector<std::string> names(const json::value& listing) {
    std::vector<std::string> out;
    for (const auto& e : listing.at("entries").as_array()) {
      out.emplace_back(e.at("name").as_string());
    }
    return out;
  }
  TempHome home_;
  NoSessions state_;
};

TEST_F(AgentWorkspaceTest, BrowseListsSubFoldersByLowerCasedName) {
  const fs::path dir = home_.dir() / "pick";
  // Created out of order so that the sorting shows. Having both "A" and "a" needs a case-sensitive
  // file system.
  for (const char* name : {"b", "A", ".hidden", "a", "Ä"}) fs::create_directories(dir / name);
  TempHome::write(dir / "file.txt", "x");
  fs::create_directory_symlink(dir / "b", dir / "link-to-b");
  // This link leads nowhere, so it must be left out of the listing, whereas link-to-b resolves to
  // a folder and counts as one.
  fs::create_symlink(dir / "missing", dir / "broken");
  TempHome::write(dir / "A" / "inner.txt", "x");

  json::value listed = browse({{"path", dir.string()}});
  EXPECT_EQ(listed.at("directory").as_string(), dir.string());
  EXPECT_EQ(listed.at("parent").as_string(), dir.parent_path().string());
  const auto sorted = names(listed);
  // The five are A, a, b, link-to-b and Ä. Left out are .hidden, file.txt and broken.
  ASSERT_EQ(sorted.size(), 5u);
  // "A" and "a" lower-case alike and keep the order the folder was read in.
  EXPECT_EQ(std::set<std::string>(sorted.begin(), sorted.begin() + 2), (std::set<std::string>{"A", "a"}));
  // "Ä" comes last whether lower-cased or not, because its code point lies above the ASCII
  // letters.
  const std::vector<std::string> rest(sorted.begin() + 2, sorted.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"b", "link-to-b", "Ä"}));
  for (const auto& e : listed.at("entries").as_array()) {
    // An entry's path is the listed folder plus the name, even for link-to-b: the link isn't
    // replaced by its target here.
    EXPECT_EQ(e.at("path").as_string(), (dir / std::string(e.at("name").as_string())).string());
  }

  json::value with_hidden = browse({{"path", dir.string()}, {"showHidden", true}});
  // "." sorts before the letters, so the hidden folder leads the list.
  EXPECT_EQ(names(with_hidden).front(), ".hidden");
  // Only a real boolean switches hidden folders on; the text "yes" counts as false, which leaves
  // five names and not six.
  json::value not_bool = browse({{"path", dir.string()}, {"showHidden", "yes"}});
  EXPECT_EQ(names(not_bool).size(), 5u);
}

TEST_F(AgentWorkspaceTest, BrowseDefaultsShortcutsAndRefusals) {
  fs::create_directories(home() / "Desktop");
  fs::create_directories(home() / "Documents");
  fs::create_directories(home() / "Work");
  // A missing path, an empty one, one of the wrong type and parameters that are no object must all
  // behave alike and open the home folder.
  for (const json::value& params : {json::value(json::object{}), json::value({{"path", ""}}),
                                    json::value({{"path", 5}}), json::value(nullptr)}) {
    json::value listed = browse(params);
    EXPECT_EQ(listed.at("directory").as_string(), home().string());
    EXPECT_EQ(names(listed), (std::vector<std::string>{"Desktop", "Documents", "Work"}));
    // No downloads shortcut is expected, as that folder doesn't exist yet: a shortcut appears only
    // for a folder that is there.
    EXPECT_EQ(common::json::write(listed.at("shortcuts")),
              R"([{"kind":"home","path":")" + home().string() + R"("},{"kind":"desktop","path":")" +
                  (home() / "Desktop").string() + R"("},{"kind":"documents","path":")" +
                  (home() / "Documents").string() + R"("},{"kind":"root","path":"/"}])");
    EXPECT_EQ(listed.at("home").as_string(), home().string());
    EXPECT_EQ(common::json::write(listed.at("roots")), R"(["/"])");
  }

  // The user-directories file moves a shortcut.
  fs::create_directories(home() / "Downloads-elsewhere");
  // Written after the loop, because the additional folder would change the listing checked there.
  // "$HOME" in the value has to expand to home().
  TempHome::write(home_.dir() / "config" / "user-dirs.dirs",
                  "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads-elsewhere\"\n");
  json::value moved = browse(json::object{});
  // Index 3 is the downloads entry, after home, desktop and documents and before root.
  EXPECT_EQ(moved.at("shortcuts").as_array().at(3).at("path").as_string(),
            (home() / "Downloads-elsewhere").string());

  // A relative path is refused and not resolved against the process's working directory.
  EXPECT_EQ(show(served_browse({{"path", "relative/dir"}})), "error: 请选择有效的工作目录");
  TempHome::write(home() / "plain.txt", "x");
  EXPECT_EQ(show(served_browse({{"path", (home() / "plain.txt").string()}})),
            "error: 请选择有效的工作目录");
  // Error 2 is ENOENT on Linux. Only the number is compared, so the system's wording may vary.
  EXPECT_TRUE(show(served_browse({{"path", "/no/such/qvx/folder"}})).find("(os error 2)") !=
              std::string::npos);

  json::value root = browse({{"path", "/"}});
  EXPECT_TRUE(root.at("parent").is_null());

  fs::create_directory_symlink(home() / "Work", home_.dir() / "via-link");
  json::value via = browse({{"path", (home_.dir() / "via-link").string()}});
  // The opened folder is reported by its resolved path, unlike the entries of a listing, which
  // keep the link's name.
  EXPECT_EQ(via.at("directory").as_string(), (home() / "Work").string());
}

TEST_F(AgentWorkspaceTest, CreateValidatesTheName) {
  const fs::path parent = home_.dir() / "parent";
  fs::create_directories(parent);
  // Blanks at both ends are trimmed, including the ideographic space U+3000, while the inner one
  // stays: the result is "New Folder".
  auto created = served_create({{"path", parent.string()}, {"name", "  New Folder \u3000"}});
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_EQ(common::json::write(*created), R"({"directory":")" + (parent / "New Folder").string() + "\"}");
  EXPECT_TRUE(fs::is_directory(parent / "New Folder"));

  // "   " fails because trimming leaves nothing. The last literal is split since "\x7fb" would be
  // read as one longer hexadecimal escape.
  for (const char* name : {"", "   ", ".", "..", "name.", "a/b", "a:b", "a\\b", "a\tb", "a*b", "a?b",
                           "a|b", "a\"b", "a<b", "a>b", "a\x7f" "b"}) {
    EXPECT_EQ(show(served_create({{"path", parent.string()}, {"name", name}})),
              "error: 请输入有效的文件夹名称")
        << name;
  }
  TempHome::write(parent / "taken", "x");
  EXPECT_EQ(show(served_create({{"path", parent.string()}, {"name", "taken"}})),
            "error: 同名文件或文件夹已存在");
  // A dangling link takes the name although its target is missing, so this ends in the system's
  // error 17 (EEXIST) and not in the text for "taken".
  fs::create_symlink(parent / "nowhere", parent / "dangling");
  EXPECT_TRUE(show(served_create({{"path", parent.string()}, {"name", "dangling"}}))
                  .ends_with("(os error 17)"));
  // Creation must not follow the link and make its target.
  EXPECT_FALSE(fs::exists(parent / "nowhere"));
  for (const json::value& params : {json::value({{"path", parent.string()}}),
                                    json::value({{"name", "x"}, {"path", 1}}), json::value(nullptr)}) {
    EXPECT_EQ(show(served_create(params)), "error: 缺少目录路径或文件夹名称");
  }
  EXPECT_EQ(show(served_create({{"path", "rel"}, {"name", "x"}})), "error: 请选择有效的工作目录");
}

TEST_F(AgentWorkspaceTest, CreateInACancelledScopeCreatesNothing) {
  paths::directory_access::DirectoryAccessState access;
  const fs::path parent = home_.dir() / "parent";
  fs::create_directories(parent);
  // The cancellation comes before the creation starts; create_in_scope() has to notice it when it
  // is called with the same id.
  access.cancel_scope("conn:req");
  auto r = agent_workspace::create_in_scope(access, "conn:req", std::make_shared<std::atomic<bool>>(true),
                                            agent_workspace::CreateRequest{.path = parent.string(), .name = "x"});
  EXPECT_EQ(show(written(r)), "error: 目录授权已取消，未执行原操作");
  EXPECT_FALSE(fs::exists(parent / "x"));
  // The flag is true in both calls, so the refusal above can only stem from the cancelled id
  // "conn:req".
  auto ok = agent_workspace::create_in_scope(access, "conn:other", std::make_shared<std::atomic<bool>>(true),
                                             agent_workspace::CreateRequest{.path = parent.string(), .name = "x"});
  EXPECT_TRUE(ok.has_value());
  // The scope was released: a check now fails as for an unknown id.
  EXPECT_FALSE(access.check_scope("conn:other").has_value());
}

TEST_F(AgentWorkspaceTest, SelectKeepsTheLatestChoicePerSession) {
  const fs::path one = home_.dir() / "one";
  const fs::path two = home_.dir() / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directory_symlink(two, home_.dir() / "two-link");

  // Having no choice yet is a normal answer with a null directory, not an error.
  EXPECT_EQ(show(served_info({{"session", "s1"}})), R"({"directory":null})");
  EXPECT_EQ(show(served_select(state_, {{"session", "s1"}, {"directory", one.string()}})),
            R"({"directory":")" + one.string() + "\"}");
  // Choosing through a link stores the folder it leads to, so later changes to the link don't move
  // the workspace.
  EXPECT_EQ(show(served_select(state_, {{"session", "s1"}, {"directory", (home_.dir() / "two-link").string()}})),
            R"({"directory":")" + two.string() + "\"}");
  EXPECT_TRUE(served_select(state_, {{"session", "s2"}, {"directory", one.string()}}).has_value());
  // The comparison is exact: s1 holds only its second choice, s2 is untouched by it, and the file
  // has no extra blanks.
  EXPECT_EQ(TempHome::read(home_.config() / "agent-workspaces.json"),
            R"({"s1":")" + two.string() + R"(","s2":")" + one.string() + "\"}");
  EXPECT_EQ(show(served_info({{"session", "s1"}})), R"({"directory":")" + two.string() + "\"}");
  auto dir = agent_workspace::directory("s2");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, one);

  // The limit is checked on both sides: 256 characters are accepted, 257 refused.
  const std::string longest(256, 'x');
  const std::string too_long(257, 'x');
  EXPECT_TRUE(served_select(state_, {{"session", longest}, {"directory", one.string()}}).has_value());
  EXPECT_EQ(show(served_select(state_, {{"session", too_long}, {"directory", one.string()}})),
            "error: Agent 会话编号无效");
  EXPECT_EQ(show(served_select(state_, {{"session", ""}, {"directory", one.string()}})),
            "error: Agent 会话编号无效");
  // A session that isn't text counts as missing and gets a different message from an empty or
  // overlong one.
  EXPECT_EQ(show(served_select(state_, {{"session", 1}, {"directory", one.string()}})),
            "error: 缺少 Agent 会话编号或工作目录");
  EXPECT_EQ(show(served_select(state_, {{"session", "s3"}, {"directory", "rel"}})),
            "error: 请选择有效的工作目录");
  // info accepts any string, even one select would refuse.
  EXPECT_EQ(show(served_info({{"session", too_long}})), R"({"directory":null})");
  EXPECT_EQ(show(served_info({{"session", 5}})), "error: 缺少 Agent 会话编号");

  // A deleted folder counts as no choice.
  fs::remove(one);
  EXPECT_EQ(show(served_info({{"session", "s2"}})), R"({"directory":null})");
  // For the same state info answers null while directory() fails, so its callers can't go on
  // without a folder.
  EXPECT_EQ(agent_workspace::directory("s2").error(), "请先选择 Agent 工作目录");
  // A file at the saved path is no better than a missing folder.
  TempHome::write(one, "now a file");
  EXPECT_EQ(show(served_info({{"session", "s2"}})), R"({"directory":null})");
}

TEST_F(AgentWorkspaceTest, NulBytesInPathsAndNamesAreRefusedFirst) {
  using namespace std::string_literals;
  const fs::path parent = home_.dir() / "parent";
  fs::create_directories(parent / "inner");
  // The s suffix keeps the NUL and what follows it. A system call would stop at the NUL and see
  // the existing folder "inner", so an unchecked path would act on that folder.
  const std::string cut = (parent / "inner").string() + "\0/.."s;
  struct Case {
    // The calls are stored and run only in the loop below; they capture the test's locals by
    // reference, which are still alive then.
    std::function<common::Result<json::value>()> call;
    std::string expected;
  } cases[] = {
      {[&] { return served_browse({{"path", cut}}); }, "error: 路径包含空字符"},
      {[&] { return served_create({{"path", cut}, {"name", "x"}}); }, "error: 路径包含空字符"},
      {[&] { return served_create({{"path", "rel\0"s}, {"name", "x"}}); }, "error: 路径包含空字符"},
      {[&] { return served_create({{"path", parent.string()}, {"name", "x\0y"s}}); },
       "error: 参数 name 包含空字符"},
      {[&] { return served_select(state_, {{"session", "s"}, {"directory", cut}}); },
       "error: 路径包含空字符"},
  };
  // "rel\0" is relative as well, yet the NUL message is expected: that check comes before the one
  // for a valid folder.
  for (const auto& c : cases) EXPECT_EQ(show(c.call()), c.expected);
  EXPECT_FALSE(fs::exists(parent / "x"));
  EXPECT_FALSE(fs::exists(parent / "inner" / "x"));
  // A refused selection must not even create the configuration file.
  EXPECT_FALSE(fs::exists(home_.config() / "agent-workspaces.json"));

  // A saved folder with a NUL byte (written by hand) counts as no choice.
  TempHome::write(home_.config() / "agent-workspaces.json",
                  R"({"s":")" + parent.string() + R"(\u0000/inner"})");
  EXPECT_EQ(show(served_info({{"session", "s"}})), R"({"directory":null})");
}

TEST_F(AgentWorkspaceTest, NonObjectConfigurationFailsEverywhere) {
  const fs::path one = home_.dir() / "one";
  fs::create_directories(one);
  // Each text is valid JSON but no object, so there is nowhere to look up a session.
  for (const char* text : {"[]", "\"x\"", "3"}) {
    TempHome::write(home_.config() / "agent-workspaces.json", text);
    EXPECT_EQ(show(served_info({{"session", "s"}})), "error: Agent 工作目录配置无效");
    EXPECT_EQ(show(served_select(state_, {{"session", "s"}, {"directory", one.string()}})),
              "error: Agent 工作目录配置无效");
    EXPECT_EQ(agent_workspace::directory("s").error(), "Agent 工作目录配置无效");
    // A failed selection must leave the file as it was and not replace it with a new object.
    EXPECT_EQ(TempHome::read(home_.config() / "agent-workspaces.json"), text);
  }
  // Here the file is an object and only this session's value is unusable, which counts as no
  // choice and not as a broken configuration.
  TempHome::write(home_.config() / "agent-workspaces.json", R"({"s": 5})");
  EXPECT_EQ(show(served_info({{"session", "s"}})), R"({"directory":null})");
}

}  // namespace
