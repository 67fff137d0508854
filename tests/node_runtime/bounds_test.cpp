// Hostile paths: NUL bytes, paths too long or too deep, and walks and removals that must
// stay within a few descriptors whatever the depth of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "via_json.hpp"
#include "node_runtime/beneath.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/paths.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::string_literals;
using runtime_fixture::show;
using runtime_fixture::Tree;

std::string repeat(const std::string& part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// `count` components of `name`, joined by "/".
std::string components(std::size_t count, const std::string& name = "a") {
  std::string out = name;
  for (std::size_t i = 1; i < count; ++i) out += "/" + name;
  return out;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers the soft limit of open descriptors to a few above what is open now, for one scope.
class FewDescriptors {
 public:
  explicit FewDescriptors(std::size_t spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = open_descriptors() + spare;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FewDescriptors(const FewDescriptors&) = delete;
  FewDescriptors& operator=(const FewDescriptors&) = delete;

 private:
  rlimit saved_{};
};

// A chain of `depth` folders named `name` below `top` (with a file at every 100th level),
// made through descriptors only, so that its depth is not limited by the length of a path.
// Answers whether every step worked.
bool make_chain(const fs::path& top, std::size_t depth, const char* name = "d") {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < depth && dir >= 0; ++i) {
    if (::mkdirat(dir, name, 0755) != 0) break;
    if (i % 100 == 0) ::close(::openat(dir, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const int next = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    dir = next;
    if (i + 1 == depth) {
      ::close(dir);
      return true;
    }
  }
  if (dir >= 0) ::close(dir);
  return false;
}

class Bounds : public ::testing::Test {
 protected:
  fs::path root() const { return tree_.root(); }
  Tree tree_;
};

TEST_F(Bounds, HostilePathsAreRefusedWithTheirTexts) {
  Tree::write(tree_.outside() / "secret.txt", "secret");
  Tree::write(root() / "a" / "keep.txt", "keep");
  // 4,095 bytes: the longest path the system takes; one byte more is too long.
  const std::string longest = repeat(std::string(100, 'n') + "/", 40) + std::string(55, 't');
  ASSERT_EQ(longest.size(), 4095u);
  struct Case {
    std::string path;
    std::string expected;  // "ok" when the path passes the bounds
  } cases[] = {
      {"..\0/outside/secret.txt"s, "路径包含空字符"},
      {"a\0b"s, "路径包含空字符"},
      {"a/keep.txt\0"s, "路径包含空字符"},
      {"\0"s, "路径包含空字符"},
      {"/workspace/\0/x"s, "路径包含空字符"},
      {components(20000), "路径层级过深"},
      {components(513), "路径层级过深"},
      {"/" + components(512), "ok"},
      {components(512, "b"), "ok"},
      {repeat("x/", 3000), "路径层级过深"},
      {std::string(5000, 'x'), "路径过长"},
      {longest + "t", "路径过长"},
      {longest, "ok"},
  };
  for (const auto& c : cases) {
    const auto bounded = node_runtime::bounded_path(c.path);
    EXPECT_EQ(bounded ? "ok" : bounded.error(), c.expected) << "path of " << c.path.size() << " bytes";
    if (c.expected == "ok") continue;
    auto scoped = node_runtime::scoped(root(), c.path);
    EXPECT_EQ(scoped ? "ok" : scoped.error(), c.expected);
    auto target = node_runtime::file_change_target(root(), c.path);
    EXPECT_EQ(target ? "ok" : target.error(), c.expected);
    const json::value params = {{"path", c.path}};
    EXPECT_EQ(show(runtime_fixture::tree(via_json::read(root(), params))), "error: " + c.expected);
    using Action = common::Result<json::value> (*)(const fs::path&, const json::value&);
    for (const Action action : {Action(&via_json::readdir), Action(&via_json::mkdir),
                                Action(&via_json::remove)}) {
      EXPECT_EQ(show(action(root(), params)), "error: " + c.expected);
    }
    EXPECT_EQ(show(via_json::write(root(), {{"path", c.path}, {"bytes", {104}}})),
              "error: " + c.expected);
    EXPECT_EQ(show(via_json::rename(root(), {{"path", c.path}, {"destination", "moved"}})),
              "error: " + c.expected);
    EXPECT_EQ(show(via_json::rename(root(), {{"path", "a"}, {"destination", c.path}})),
              "error: " + c.expected);
  }
  // The components a caller hands to the walk are checked as well.
  auto opened = node_runtime::beneath::open_root(root());
  ASSERT_TRUE(opened.has_value());
  auto walked = node_runtime::beneath::walk(*opened, {"..\0"s, "outside"});
  EXPECT_EQ(walked ? "ok" : walked.error(), "路径包含空字符");
  walked = node_runtime::beneath::walk(*opened, std::vector<std::string>(513, "a"));
  EXPECT_EQ(walked ? "ok" : walked.error(), "路径层级过深");

  // An approval or an external path with a NUL byte is refused as well.
  auto approved = node_runtime::approved_file_change(root(), "a/keep.txt", (root() / "a/keep.txt\0x"s).string());
  EXPECT_EQ(approved ? "ok" : approved.error(), "路径包含空字符");
  const std::string external = (tree_.outside() / "secret.txt\0"s).string();
  EXPECT_EQ(show(via_json::read_external({{"path", external}})), "error: 路径包含空字符");

  EXPECT_EQ(Tree::read(root() / "a" / "keep.txt"), "keep");
  EXPECT_EQ(Tree::read(tree_.outside() / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(root() / "moved"));
}

TEST_F(Bounds, ContentsKeepTheirNulBytes) {
  paths::directory_access::DirectoryAccessState access;
  node_runtime::sessions::RuntimeState state;
  ASSERT_TRUE(access.register_scope("conn:s", std::make_shared<std::atomic<bool>>(true)));
  const node_runtime::files::Context context{root(), state, access, "conn:s"};
  EXPECT_EQ(show(via_json::write_text(context, {{"path", "t.txt"}, {"content", "a\0b\0c"s}})), "true");
  EXPECT_EQ(Tree::read(root() / "t.txt"), "a\0b\0c"s);
  EXPECT_EQ(show(via_json::edit(context, {{"path", "t.txt"}, {"oldText", "b\0"s}, {"newText", "\0\0"s}})),
            R"({"edited":true})");
  EXPECT_EQ(Tree::read(root() / "t.txt"), "a\0\0\0c"s);
  EXPECT_EQ(show(via_json::write(root(), {{"path", "b.bin"}, {"bytes", {0, 1, 0}}})), "true");
  EXPECT_EQ(show(via_json::read(root(), {{"path", "b.bin"}})), "[0,1,0]");
}

TEST_F(Bounds, LinksThatClimbPastTheKeptDescriptorsStillResolveInside) {
  // root/d1/.../d20, with links in d20 that climb back with "..".
  fs::path deep = root();
  for (int i = 1; i <= 20; ++i) deep /= "d" + std::to_string(i);
  fs::create_directories(deep);
  Tree::write(root() / "d1" / "d2" / "d3" / "t.txt", "three");
  Tree::write(root() / "top.txt", "top");
  Tree::write(tree_.outside() / "secret.txt", "secret");
  // From d20, 17 times ".." is d3; 20 times is the root; 21 times would be above it.
  fs::create_symlink(repeat("../", 17) + "t.txt", deep / "to-d3");
  fs::create_symlink(repeat("../", 20) + "top.txt", deep / "to-root");
  fs::create_symlink(repeat("../", 20) + "d1/d2/../d2/d3/t.txt", deep / "down-again");
  fs::create_symlink(repeat("../", 21) + "outside/secret.txt", deep / "to-outside");
  fs::create_directory_symlink(repeat("../", 20), deep / "up-twenty");
  const std::string from = fs::relative(deep, root()).string();

  const std::size_t before = open_descriptors();
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {from + "/to-d3", "[116,104,114,101,101]"},
      {from + "/to-root", "[116,111,112]"},
      {from + "/down-again", "[116,104,114,101,101]"},
      {from + "/up-twenty/top.txt", "[116,111,112]"},
      {from + "/up-twenty/" + from + "/up-twenty/" + from + "/to-d3", "[116,104,114,101,101]"},
      {from + "/up-twenty/" + from + "/to-outside", "error: 路径超出项目目录"},
      {from + "/to-outside", "error: 路径超出项目目录"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(via_json::read(root(), {{"path", c.path}})), c.expected) << c.path;
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Bounds, LinksCannotLeadAWalkDeeperThanTheBound) {
  // root/a/.../a (600 levels); "L" in the root and in the 300th level each name 300 levels.
  ASSERT_TRUE(make_chain(root(), 600, "a"));
  fs::create_directory_symlink(components(300), root() / "L");
  fs::create_directory_symlink(components(300), root() / components(300) / "L");
  EXPECT_EQ(show(via_json::read(root(), {{"path", "L/none"}})),
            "error: No such file or directory (os error 2)");
  EXPECT_EQ(show(via_json::read(root(), {{"path", "L/L/f"}})), "error: 路径层级过深");
}

TEST_F(Bounds, DeepWalksAndRemovalsNeedOnlyAFewDescriptors) {
  // The deepest path allowed, created and listed with at most 24 descriptors to spare.
  const std::string deepest = components(512, "a");
  {
    FewDescriptors few(24);
    EXPECT_EQ(show(via_json::mkdir(root(), {{"path", deepest}})), "true");
    EXPECT_EQ(show(via_json::write(root(), {{"path", deepest + "/f.txt"}, {"bytes", {1}}})),
              "error: 路径层级过深");
    EXPECT_EQ(show(via_json::readdir(root(), {{"path", deepest}})), "[]");
    EXPECT_EQ(show(via_json::remove(root(), {{"path", "a"}})), "true");
  }
  EXPECT_FALSE(fs::exists(root() / "a"));

  // A tree far deeper than any path may name, made by other means, is still removed; the
  // folder beside it stays.
  Tree::write(root() / "beside" / "keep.txt", "keep");
  fs::create_directory(root() / "deep");
  ASSERT_TRUE(make_chain(root() / "deep", 5000));
  {
    FewDescriptors few(24);
    EXPECT_EQ(show(via_json::remove(root(), {{"path", "deep"}})), "true");
  }
  EXPECT_FALSE(fs::exists(root() / "deep"));
  EXPECT_EQ(Tree::read(root() / "beside" / "keep.txt"), "keep");
}

TEST_F(Bounds, RemovalOfABushyTreeBelowTheKeptDescriptors) {
  // Two folders and two files at each of 30 levels, so that the removal climbs back into
  // folders whose descriptors it had closed and still has entries to remove there.
  fs::path level = root() / "bush";
  for (int i = 0; i < 30; ++i) {
    Tree::write(level / "f1", "x");
    Tree::write(level / "side" / "f2", "y");
    fs::create_directory_symlink(tree_.outside(), level / "link-out");
    level /= "next";
  }
  fs::create_directories(level);
  Tree::write(tree_.outside() / "secret.txt", "secret");
  const std::size_t before = open_descriptors();
  EXPECT_EQ(show(via_json::remove(root(), {{"path", "bush"}})), "true");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(root() / "bush"));
  EXPECT_EQ(Tree::read(tree_.outside() / "secret.txt"), "secret");
}

}  // namespace
