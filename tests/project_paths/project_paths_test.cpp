/*
 * Checks how project titles and ids become folder names, how those names are kept in an index
 * inside the project root, and how the root itself is configured, reported and opened. Two table
 * tests cover text handling on its own; the rest share a fixture that gives each test its own
 * temporary home and a stub reporting no open session. Those tests usually write the configuration
 * or the index first, call the operation, then compare both the returned value and what is left on
 * disk. Error texts are compared exactly in many places, so rewording a message means changing the
 * test too.
 */
#include "project_paths/project_paths.hpp"
#include "project_paths/unicode.hpp"
#include "project_paths/wire.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <boost/json/parse.hpp>

#include "common/json.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// The agent runtime as these operations see it, with no session open.
struct NoSessions final : lifecycle::SessionLifecycle {
  common::Result<bool> sessions_open() override { return false; }
};
using testing_home::TempHome;

// The pieces end at 8, 12 and 16 characters, the lengths at which a folder name may cut the id;
// the filler brings it to 64. The second id shares only the first 8 characters, so the two collide
// at the shortest cut and part at the next.
const std::string kId = "0123abcd" "ef01" "2345" + std::string(48, 'a');
const std::string kOtherId = "0123abcd" "9999" "8888" + std::string(48, 'b');

// The number counts copies, not bytes: 48 copies of a three-byte character give 144 bytes. Zero or
// less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Titles and names come from the page: truncated, overlong and invalid sequences become one
// U+FFFD per maximal invalid subpart and are never read past their end.
TEST(Unicode, MalformedSequences) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    std::size_t chars;
  };
  // A cut-off but so far valid prefix such as E4 B8 counts as one subpart. In E0 80 AF the 80 may
  // not follow E0, so E0 ends alone and each stray continuation byte adds another, three in all.
  // ED A0 (a surrogate) and F4 90 (above U+10FFFF) break up the same way. Literals are split
  // before a letter that is a hex digit, since "\xB8a" would be read as one escape.
  const Case cases[] = {
      {"\xE4\xB8", r, 1},
      {"\xE4\xB8" "a", r + "a", 2},
      {"\xF0\x9F\x98", r, 1},
      {"\xC0\xAF", r + r, 2},
      {"\xE0\x80\xAF", r + r + r, 3},
      {"\xF0\x80\x80\xAF", r + r + r + r, 4},
      {"\xED\xA0\x80", r + r + r, 3},
      {"\xF4\x90\x80\x80", r + r + r + r, 4},
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r, 5},
      {"\x80\xBF", r + r, 2},
      {"\xFE\xFF", r + r, 2},
      {"a\xE4\xB8\xAD" "b", "a\xE4\xB8\xAD" "b", 3},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 1},
  };
  for (const auto& c : cases) {
    const auto chars = common::utf8::decode(c.in);
    EXPECT_EQ(chars.size(), c.chars) << c.in;
    EXPECT_EQ(common::utf8::encode(chars), c.out) << c.in;
  }
}

// The rows also fix the order of steps. "abc\n" gives "abc-", so control characters are replaced
// before the ends are trimmed. 47 letters plus " b" gives 47 letters, so trimming follows the cut
// to 48, which leaves a trailing space. The emoji row stops at 40 characters (160 bytes) while 48
// three-byte ones (144 bytes) pass, so a second limit applies besides the character count.
// Reserved device names match in any case and with any extension, but COM0 and COM10 are ordinary
// names.
TEST(FolderTitle, Table) {
  struct Case {
    std::string title;
    std::string expected;
  } cases[] = {
      {"  My App. ", "My App"},
      {" . .  ", "未命名项目"},
      {"", "未命名项目"},
      {"a/b:c", "a-b-c"},
      {"a\tb", "a-b"},
      {"<>:\"/\\|?*", "---------"},
      {"x\x7f" "y", "x-y"},
      {"x\u0085y\u009fz", "x-y-z"},
      {"abc\n", "abc-"},
      {std::string("a\0b", 3), "a-b"},
      {"\u3000标题\u00a0", "标题"},
      {".hidden", "hidden"},
      {"con.txt", "项目-con.txt"},
      {"Lpt9", "项目-Lpt9"},
      {"nul", "项目-nul"},
      {"aux.tar.gz", "项目-aux.tar.gz"},
      {"Com1", "项目-Com1"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"LPT", "LPT"},
      {"xcon", "xcon"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {repeat("项", 48), repeat("项", 48)},
      {repeat("\U0001F600", 48), repeat("\U0001F600", 40)},
      {std::string(47, 'a') + " b", std::string(47, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_paths::folder_title(c.title), c.expected) << "title: " << c.title;
  }
}

class ProjectPathsTest : public ::testing::Test {
 protected:
  // An ASSERT here returns only from this helper, so a failed write marks the test as failed but
  // the calling test still runs on.
  void choose_root(const fs::path& root) {
    fs::create_directories(root);
    ASSERT_TRUE(project_paths::write_config(home_.config() / "projects.json", root, false));
  }
  // Only the path is built; the folder appears once choose_root or a test creates it.
  fs::path root() const { return home_.dir() / "root"; }
  TempHome home_;
  NoSessions state_;
};

// A folder name must end in the first 8, 12 or 16 characters of its key, or the whole key, spelled
// as in the key. So 0123abcdef, 10 characters long, is refused, and so is 0123ABCD under a
// lower-case key. Keys of 63 characters or with a non-hex letter are refused as well.
TEST_F(ProjectPathsTest, IndexValidation) {
  const std::string id = kId;
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({"ID":"Demo--0123abcd"})", ""},
      {R"({"ID":"Demo--0123abcdef01"})", ""},
      {R"({"ID":"Demo--0123abcdef012345"})", ""},
      {R"({"ID":"Demo--ID"})", ""},
      {R"({"ID":"a/b--0123abcd"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":"a\\b--0123abcd"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":"a\u0000--0123abcd"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":".Demo--0123abcd"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":"Demo--0123abcdef"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":"Demo.txt"})", std::string(project_paths::kInvalidIndex)},
      {R"({"ID":"Demo--0123ABCD"})", std::string(project_paths::kInvalidIndex)},
      {"{\"" + id.substr(0, 63) + "\":\"Demo--0123abcd\"}", std::string(project_paths::kInvalidIndex)},
      {"{\"" + id.substr(0, 63) + "g\":\"Demo--0123abcd\"}", std::string(project_paths::kInvalidIndex)},
  };
  for (auto c : cases) {
    // Each "ID" is swapped for the full id, in the key and in the value alike. The loop ends
    // because the id is lower-case hex and brings in no new "ID".
    for (std::size_t at; (at = c.text.find("ID")) != std::string::npos;) c.text.replace(at, 2, id);
    TempHome::write(root() / ".quorvane-projects.json", c.text);
    auto index = project_paths::project_index(root());
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a result that holds a value.
      ASSERT_TRUE(index.has_value()) << c.text << ": " << index.error();
      EXPECT_EQ(index->size(), 1u);
    } else {
      ASSERT_FALSE(index.has_value()) << c.text;
      EXPECT_EQ(index.error(), c.error) << c.text;
    }
  }
  // An upper-case key is accepted when its folder name repeats the key as written.
  std::string upper = id;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  TempHome::write(root() / ".quorvane-projects.json",
                  "{\"" + upper + "\":\"Demo--" + upper.substr(0, 8) + "\"}");
  EXPECT_TRUE(project_paths::project_index(root()).has_value());

  // Text that is not a JSON object of strings fails with a different error from one that breaks
  // the naming rules.
  for (const char* text : {"[]", R"({"a":1})", "not json"}) {
    TempHome::write(root() / ".quorvane-projects.json", text);
    auto index = project_paths::project_index(root());
    ASSERT_FALSE(index.has_value()) << text;
    EXPECT_NE(index.error(), project_paths::kInvalidIndex) << text;
  }
  // A missing index file reads as an empty index, not as an error.
  fs::remove(root() / ".quorvane-projects.json");
  auto empty = project_paths::project_index(root());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(ProjectPathsTest, NoRootChosen) {
  auto dir = project_paths::project_directory(kId, "Demo");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "请先选择项目保存位置，再打开项目");
}

TEST_F(ProjectPathsTest, FirstOpenRecordsTheShortestFreeName) {
  choose_root(root());
  auto dir = project_paths::project_directory(kId, "Demo");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root() / "Demo--0123abcd");
  // The name is recorded in the index, but the folder itself is not created by the call.
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_EQ(TempHome::read(root() / ".quorvane-projects.json"),
            "{\"" + kId + "\":\"Demo--0123abcd\"}");

  // The same id later finds the same folder whatever its title.
  auto again = project_paths::project_directory(kId, "Renamed");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, root() / "Demo--0123abcd");

  // Another id with the same title and first 8 characters takes 12.
  auto other = project_paths::project_directory(kOtherId, "Demo");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, root() / "Demo--0123abcd9999");
}

TEST_F(ProjectPathsTest, EscalatesPastTakenNames) {
  choose_root(root());
  // A folder made by hand, a dangling link and an index value take the first three names.
  fs::create_directory(root() / "Demo--0123abcd");
  // fs::exists follows links and reports false for a dangling one, so a check for a free name has
  // to look at the link itself.
  fs::create_symlink(root() / "nowhere", root() / "Demo--0123abcdef01");
  const std::string third = "Demo--0123abcdef012345";
  // This key shares its first 16 characters with kId, which keeps the entry valid under the naming
  // rule. No such folder exists on disk, so the index value alone makes the name taken.
  const std::string holder = "0123abcdef012345" + std::string(48, 'c');
  TempHome::write(root() / ".quorvane-projects.json", "{\"" + holder + "\":\"" + third + "\"}");
  auto dir = project_paths::project_directory(kId, "Demo");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root() / ("Demo--" + kId));

  // This folder is already there, because both ids begin with 0123abcd; create_directory then
  // returns false without throwing. With all four lengths occupied no candidate is left.
  fs::create_directory(root() / ("Demo--" + kOtherId.substr(0, 8)));
  fs::create_directory(root() / ("Demo--" + kOtherId.substr(0, 12)));
  fs::create_directory(root() / ("Demo--" + kOtherId.substr(0, 16)));
  fs::create_directory(root() / ("Demo--" + kOtherId));
  auto conflict = project_paths::project_directory(kOtherId, "Demo");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), "项目目录名称冲突，请检查保存位置");
}

// A project folder of the older layout is named by the bare id and lies in the root itself.
TEST_F(ProjectPathsTest, BareIdFolderIsRenamedIntoPlace) {
  choose_root(root());
  const fs::path legacy = root() / kId;
  TempHome::write(legacy / "notes.txt", "kept");
  auto dir = project_paths::project_directory(kId, "Demo");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root() / "Demo--0123abcd");
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(TempHome::read(*dir / "notes.txt"), "kept");
}

// The legacy root is only ever the source of a root change: opening a project never moves
// anything out of it.
TEST_F(ProjectPathsTest, LegacyRootIsNeverWritten) {
  choose_root(root());
  const fs::path legacy = home_.data() / "runtime" / "projects" / kId;
  TempHome::write(legacy / "notes.txt", "kept");
  auto dir = project_paths::project_directory(kId, "Demo");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, root() / "Demo--0123abcd");
  // Not even a copy is made: the new folder does not exist after the call.
  EXPECT_FALSE(fs::exists(*dir));
  EXPECT_EQ(TempHome::read(legacy / "notes.txt"), "kept");
}

TEST_F(ProjectPathsTest, BareIdRenameIsRolledBackWhenTheIndexCannotBeWritten) {
  choose_root(root());
  const fs::path legacy = root() / kId;
  TempHome::write(legacy / "notes.txt", "kept");
  // Files may hold 16 bytes at most, so the index write fails (EFBIG) after the rename.
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // The default action of SIGXFSZ ends the process; with the signal ignored, the write returns an
  // error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  // The index text would take 85 bytes, well over 16. Only the soft limit is lowered, so it can be
  // raised again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so it is restored straight after this call, before any
  // assertion can leave the test early.
  auto dir = project_paths::project_directory(kId, "Demo");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().find("(os error"), std::string::npos) << dir.error();
  EXPECT_EQ(TempHome::read(legacy / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(root() / "Demo--0123abcd"));
  EXPECT_FALSE(fs::exists(root() / ".quorvane-projects.json"));
}

TEST_F(ProjectPathsTest, InvalidIndexIsNeverRewritten) {
  choose_root(root());
  const std::string bad = "{\"" + kId + "\":\"../escape--0123abcd\"}";
  TempHome::write(root() / ".quorvane-projects.json", bad);
  // The bad entry belongs to kId while kOtherId is asked for, so one invalid entry blocks every
  // lookup.
  auto dir = project_paths::project_directory(kOtherId, "Demo");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), project_paths::kInvalidIndex);
  EXPECT_EQ(TempHome::read(root() / ".quorvane-projects.json"), bad);
}

TEST_F(ProjectPathsTest, InfoAndOpen) {
  std::vector<fs::path> opened;
  // Records the path instead of launching anything, so the test can count the calls and see the
  // exact argument.
  auto opener = [&](const fs::path& p) -> common::Status {
    opened.push_back(p);
    return {};
  };
  auto write_info = [&] {
    auto info = project_paths::project_directory_info(state_);
    return info ? common::json::write(project_paths::to_json(*info)) : "error: " + info.error();
  };
  auto open_text = [&] {
    auto r = project_paths::project_directory_open(state_, opener);
    return r ? std::string("opened") : "error: " + r.error();
  };

  // Nothing chosen.
  EXPECT_EQ(write_info(), R"({"directory":null})");
  EXPECT_EQ(open_text(), "error: 尚未选择项目根目录");

  // A chosen root on a disk that is gone.
  const fs::path config = home_.config() / "projects.json";
  TempHome::write(config, R"({"default":false,"directory":"/nonexistent/qvx-root"})");
  // For a missing root the two operations differ: the info reports null as if nothing were chosen,
  // while opening gives an error of its own.
  EXPECT_EQ(write_info(), R"({"directory":null})");
  EXPECT_EQ(open_text(), "error: 找不到已选择的项目根目录，请连接原磁盘后重试");

  // Invalid configurations.
  for (const char* text : {R"({"directory":5})", "[]", "{}", R"({"directory":"/tmp\u0000/x"})"}) {
    TempHome::write(config, text);
    EXPECT_EQ(write_info(), "error: 项目目录配置无效") << text;
    EXPECT_EQ(open_text(), "error: 项目目录配置无效") << text;
  }
  TempHome::write(config, "{oops");
  EXPECT_TRUE(write_info().starts_with("error: ")) << write_info();
  // Text that fails to parse keeps a separate message from JSON of the wrong shape.
  EXPECT_NE(write_info(), "error: 项目目录配置无效");

  // A root given through a link is shown and opened in canonical form.
  fs::create_directories(root());
  fs::create_directory_symlink(root(), home_.dir() / "link");
  ASSERT_TRUE(project_paths::write_config(config, home_.dir() / "link", false));
  // The configuration keeps the link as it was given; it is resolved only when the root is read
  // back.
  EXPECT_EQ(TempHome::read(config),
            R"({"default":false,"directory":")" + (home_.dir() / "link").string() + "\"}");
  EXPECT_EQ(write_info(), R"({"directory":")" + root().string() + "\"}");
  EXPECT_EQ(open_text(), "opened");
  // One entry in total also proves that none of the failed attempts above reached the opener.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], root());

  auto failing = project_paths::project_directory_open(
      state_, [](const fs::path&) -> common::Status { return common::fail("no handler"); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error(), "no handler");
}

TEST_F(ProjectPathsTest, ConfigurationThatIsNotARegularFileDoesNotBlock) {
  fs::create_directories(home_.config());
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo((home_.config() / "projects.json").c_str(), 0600), 0);
  auto info = project_paths::project_directory_info(state_);
  ASSERT_FALSE(info.has_value());
}

}  // namespace
