// Changing the projects root on real folders in a private home: the copy of one tree, the
// migration of a whole root with its refusals and roll-back, and the change with its dialog.
#include "project_paths/migration.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "project_paths/change.hpp"
#include "project_paths/project_paths.hpp"
#include "project_paths/wire.hpp"
#include "temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_home::TempHome;
using Tree = std::map<std::string, std::string>;

const std::string kId =
    "0123abcd"
    "ef01"
    "2345" +
    std::string(48, 'a');
const std::string kHexFolder = std::string(64, 'b');

class StopRuntime : public testing::Environment {
 public:
  void TearDown() override { common::runtime::global().stop(); }
};
const auto* const kStopRuntime = testing::AddGlobalTestEnvironment(new StopRuntime);

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

void describe(const fs::path& path, const std::string& name, bool times, Tree& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  std::string entry = octal(st.st_mode);
  if (times) {
    entry += " m" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
             " c" + std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  if (S_ISREG(st.st_mode)) {
    out[name] = "file " + entry + " " + TempHome::read(path);
  } else if (S_ISLNK(st.st_mode)) {
    out[name] = "link " + fs::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    out[name] = "dir " + entry;
    // Readable again for the walk whatever the bits (the test owns every folder).
    const bool closed = (st.st_mode & S_IRUSR) == 0 || (st.st_mode & S_IXUSR) == 0;
    if (closed) ::chmod(path.c_str(), 0700);
    for (const auto& child : fs::directory_iterator(path)) {
      describe(child.path(), name + "/" + child.path().filename().string(), times, out);
    }
    if (closed) ::chmod(path.c_str(), st.st_mode & 07777);
  } else {
    out[name] = "special " + entry;
  }
}

// Every entry below `root`: kind, permission bits, content or link text and, with `times`,
// modification and change times. The root itself is described as ".".
Tree snapshot(const fs::path& root, bool times) {
  Tree out;
  describe(root, ".", times, out);
  return out;
}

// The names created or moved into one folder since construction.
class Arrivals {
 public:
  explicit Arrivals(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  std::vector<std::string> names() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) names_.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names_;
  }

 private:
  common::Fd fd_;
  std::vector<std::string> names_;
};

bool is_staging(const std::string& name) {
  static const std::regex form(R"(\.quorvane-migration-[0-9]{16,20})");
  return std::regex_match(name, form);
}

void link(const std::string& text, const fs::path& at) {
  fs::create_symlink(text, at);
}

void fifo(const fs::path& at) {
  ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
}

void unix_socket(const fs::path& at) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

// A project with nested folders, an empty folder, an empty file, an inner relative link and
// unusual permission bits.
void make_project(const fs::path& folder, const std::string& text = "hello") {
  TempHome::write(folder / "README.md", "# " + text + "\n");
  TempHome::write(folder / "src/main.c", std::string(200'000, 'x') + text);
  TempHome::write(folder / "run.sh", "#!/bin/sh\n");
  TempHome::write(folder / "empty", "");
  fs::create_directories(folder / "build");
  TempHome::write(folder / "locked/secret", "s");
  link("src/main.c", folder / "main");
  link("../" + folder.filename().string() + "/README.md", folder / "readme-again");
  fs::permissions(folder / "run.sh", fs::perms(0750), fs::perm_options::replace);
  fs::permissions(folder / "src/main.c", fs::perms(0400), fs::perm_options::replace);
  fs::permissions(folder / "locked", fs::perms(0500), fs::perm_options::replace);
  fs::permissions(folder / "build", fs::perms(0700) | fs::perms::sticky_bit,
                  fs::perm_options::replace);
}

// ---------------------------------------------------------------------------------------------

TEST(Hash, DigestsTheBytesInBlocks) {
  TempHome home;
  const std::string large = std::string(65536 * 2 + 17, 'q') + "end";
  TempHome::write(home.dir() / "large", large);
  TempHome::write(home.dir() / "empty", "");
  EXPECT_EQ(project_paths::hash(home.dir() / "large"), common::sha256(large));
  EXPECT_EQ(project_paths::hash(home.dir() / "empty"), common::sha256(""));
  EXPECT_EQ(project_paths::hash(home.dir() / "missing"),
            std::unexpected(std::string("No such file or directory (os error 2)")));
}

class CopyTree : public testing::Test {
 protected:
  fs::path boundary() const { return home_.dir() / "old" / "Demo--0123abcd"; }
  fs::path target() const { return home_.dir() / "copy"; }
  TempHome home_;
};

TEST_F(CopyTree, CopiesContentBitsEmptyEntriesAndInnerRelativeLinks) {
  make_project(boundary());
  const Tree before = snapshot(boundary(), true);
  ASSERT_EQ(project_paths::copy_tree(boundary(), boundary(), target()), common::Status{});
  EXPECT_EQ(snapshot(target(), false), snapshot(boundary(), false));
  EXPECT_EQ(snapshot(boundary(), true), before);
  EXPECT_EQ(fs::read_symlink(target() / "main"), "src/main.c");
  EXPECT_EQ(fs::read_symlink(target() / "readme-again"), "../Demo--0123abcd/README.md");
}

TEST_F(CopyTree, Refusals) {
  const fs::path b = boundary();
  const std::string shown = b.string();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"relative link to a sibling project",
       [&] {
         TempHome::write(b.parent_path() / "Other--0123abce/x", "x");
         link("../Other--0123abce/x", b / "sibling");
       },
       std::string(project_paths::kLinkOutside) + shown + "/sibling"},
      {"relative link to the home folder", [&] { link("../../home", b / "home"); },
       std::string(project_paths::kLinkOutside) + shown + "/home"},
      {"absolute link to a file of the project",
       [&] {
         TempHome::write(b / "a.txt", "a");
         link((b / "a.txt").string(), b / "abs");
       },
       std::string(project_paths::kAbsoluteLink) + shown + "/abs"},
      {"dangling link", [&] { link("gone", b / "dangling"); },
       "No such file or directory (os error 2)"},
      {"dangling absolute link outside", [&] { link("/nonexistent/qvx", b / "d2"); },
       "No such file or directory (os error 2)"},
      {"named pipe deep inside",
       [&] {
         fs::create_directories(b / "a/b");
         fifo(b / "a/b/pipe");
       },
       std::string(project_paths::kSpecialFile) + shown + "/a/b/pipe"},
      {"socket", [&] { unix_socket(b / "sock"); },
       std::string(project_paths::kSpecialFile) + shown + "/sock"},
      {"name that is not UTF-8", [&] { fifo(b / "p\xff"); },
       std::string(project_paths::kSpecialFile) + shown + "/p\xef\xbf\xbd"},
      {"unreadable folder",
       [&] {
         fs::create_directories(b / "closed");
         fs::permissions(b / "closed", fs::perms(0), fs::perm_options::replace);
       },
       "Permission denied (os error 13)"},
  };
  const bool root_user = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (root_user && c.name == "unreadable folder") continue;  // root reads every folder
    std::error_code ec;
    fs::permissions(b / "closed", fs::perms(0700), fs::perm_options::replace, ec);
    fs::remove_all(b.parent_path(), ec);
    fs::remove_all(target(), ec);
    fs::create_directories(b);
    TempHome::write(b / "keep.txt", "k");
    c.setup();
    const Tree before = snapshot(b.parent_path(), true);
    EXPECT_EQ(project_paths::copy_tree(b, b, target()), std::unexpected(c.error));
    EXPECT_EQ(snapshot(b.parent_path(), true), before);
    fs::permissions(b / "closed", fs::perms(0700), fs::perm_options::replace, ec);
  }
}

// A kernel status file says it holds 0 bytes and yet reads as text: its copy cannot match.
TEST_F(CopyTree, ACopyThatDiffersFromItsSourceFailsTheCheck) {
  EXPECT_EQ(project_paths::copy_tree("/proc/self", "/proc/self/status", target()),
            std::unexpected(std::string(project_paths::kCopyMismatch) + "/proc/self/status"));
}

TEST_F(CopyTree, NeverWritesIntoAnExistingDestination) {
  make_project(boundary());
  TempHome::write(target() / "README.md", "mine");
  EXPECT_EQ(project_paths::copy_tree(boundary(), boundary(), target()),
            std::unexpected(std::string("File exists (os error 17)")));
  fs::remove_all(target());
  TempHome::write(target(), "a file");
  EXPECT_EQ(project_paths::copy_tree(boundary(), boundary() / "README.md", target()),
            std::unexpected(std::string("File exists (os error 17)")));
  EXPECT_EQ(TempHome::read(target()), "a file");
}

// ---------------------------------------------------------------------------------------------

// The agent runtime as the change sees it.
struct FakeSessions final : lifecycle::SessionLifecycle {
  std::atomic<bool> open{false};
  common::Result<bool> sessions_open() override { return open.load(); }
};

// One home with an old root, a new root and the legacy root.
struct World {
  TempHome home;
  fs::path old_root() const { return home.dir() / "old"; }
  fs::path new_root() const { return home.dir() / "new"; }
  fs::path legacy() const { return home.data() / "runtime" / "projects"; }
  fs::path config() const { return home.config() / "projects.json"; }
  std::string config_text() const {
    return fs::exists(config()) ? TempHome::read(config()) : "<none>";
  }
  void choose(const fs::path& root) const {
    TempHome::write(config(), R"({"default":false,"directory":")" + root.string() + R"("})");
  }
  // A titled project in the index and a project folder of the older layout.
  void populate(const fs::path& root) const {
    make_project(root / "Demo--0123abcd", "titled");
    make_project(root / kHexFolder, "legacy");
    TempHome::write(root / ".quorvane-projects.json", "{\"" + kId + "\":\"Demo--0123abcd\"}");
    TempHome::write(root / "notes.txt", "the user's own file");
    fs::create_directories(root / "Unrelated");
  }
  std::string answer_for(const fs::path& root) const {
    return common::json::write(boost::json::object{{"directory", fs::canonical(root).string()}});
  }
  std::string config_for(const fs::path& root) const {
    return R"({"default":false,"directory":")" + fs::canonical(root).string() + R"("})";
  }
};

// The answer as the IPC command and the bridge write it.
template <class T>
std::string show(const common::Result<T>& r) {
  return r ? common::json::write(project_paths::to_json(*r)) : "error: " + r.error();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

TEST(RootChange, Table) {
  using Names = std::set<std::string>;
  struct Case {
    std::string name;
    std::function<void(World&)> setup;
    // The folder the user picks; nullptr: World::new_root().
    std::function<fs::path(const World&)> chosen;
    // The expected failure; nullptr: the change succeeds.
    std::function<std::string(const World&)> error;
    // Success: the root the projects came from (nullptr: none) and the names the new root
    // holds afterwards.
    std::function<fs::path(const World&)> from;
    Names names;
    // Whether a staging folder appears (and goes again) in the new root.
    bool stages = true;
  };
  const auto text = [](std::string_view t) {
    return [t = std::string(t)](const World&) { return t; };
  };
  const auto old_root = [](World& w) {
    w.populate(w.old_root());
    w.choose(w.old_root());
  };
  const auto from_old = [](const World& w) { return w.old_root(); };
  const Names projects = {".quorvane-projects.json", "Demo--0123abcd", kHexFolder};
  const std::vector<Case> cases = {
      {.name = "fresh installation", .setup = [](World&) {}},
      {.name = "legacy root only",
       .setup = [](World& w) { w.populate(w.legacy()); },
       .from = [](const World& w) { return w.legacy(); },
       .names = projects},
      {.name = "configured root on an unplugged disk (the legacy root is not used then)",
       .setup =
           [](World& w) {
             w.populate(w.legacy());
             w.choose("/nonexistent-qvx-disk/projects");
           }},
      {.name = "configured directory is a number",
       .setup = [](World& w) { TempHome::write(w.config(), R"({"directory":5})"); },
       .error = text(project_paths::kInvalidConfig),
       .stages = false},
      {.name = "old root with projects", .setup = old_root, .from = from_old, .names = projects},
      {.name = "the current root again",
       .setup =
           [](World& w) {
             w.populate(w.new_root());
             TempHome::write(w.config(),
                             R"({"default":true,"directory":")" + w.new_root().string() + "/.\"}");
           },
       .names = {".quorvane-projects.json", "Demo--0123abcd", kHexFolder, "notes.txt", "Unrelated"},
       .stages = false},
      {.name = "new root inside the old root",
       .setup =
           [&](World& w) {
             old_root(w);
             fs::create_directories(w.old_root() / "Unrelated/inner");
           },
       .chosen = [](const World& w) { return w.old_root() / "Unrelated/inner"; },
       .error = text(project_paths::kNewInsideOld),
       .stages = false},
      {.name = "old root inside the new root",
       .setup =
           [](World& w) {
             w.populate(w.new_root() / "old-projects");
             w.choose(w.new_root() / "old-projects");
           },
       .from = [](const World& w) { return w.new_root() / "old-projects"; },
       .names = {".quorvane-projects.json", "Demo--0123abcd", kHexFolder, "old-projects"}},
      {.name = "both roots have an index",
       .setup =
           [&](World& w) {
             old_root(w);
             TempHome::write(w.new_root() / ".quorvane-projects.json", "{}");
           },
       .error = text(project_paths::kBothIndexes)},
      {.name = "a project name taken in the new root",
       .setup =
           [&](World& w) {
             old_root(w);
             TempHome::write(w.new_root() / kHexFolder, "someone else's file");
           },
       .error = [](const World&) { return project_paths::name_taken(kHexFolder); }},
      {.name = "a named pipe in a project",
       .setup =
           [&](World& w) {
             old_root(w);
             fifo(w.old_root() / kHexFolder / "build/pipe");
           },
       .error =
           [](const World& w) {
             return std::string(project_paths::kSpecialFile) +
                    (w.old_root() / kHexFolder / "build/pipe").string();
           }},
      {.name = "a dangling link in a project",
       .setup =
           [&](World& w) {
             old_root(w);
             link("../nothing", w.old_root() / "Demo--0123abcd/src/gone");
           },
       .error = text("No such file or directory (os error 2)")},
      {.name = "a link out of a project",
       .setup =
           [&](World& w) {
             old_root(w);
             link("../" + kHexFolder + "/README.md", w.old_root() / "Demo--0123abcd/other");
           },
       .error =
           [](const World& w) {
             return std::string(project_paths::kLinkOutside) +
                    (w.old_root() / "Demo--0123abcd/other").string();
           }},
      {.name = "a regular file named like a project",
       .setup =
           [&](World& w) {
             old_root(w);
             TempHome::write(w.old_root() / std::string(64, 'd'), "not a folder");
           },
       .error = text(project_paths::kOddProjectEntry)},
      {.name = "an invalid old index",
       .setup =
           [&](World& w) {
             old_root(w);
             TempHome::write(w.old_root() / ".quorvane-projects.json",
                             "{\"" + kId + "\":\".hidden--0123abcd\"}");
           },
       .error = text(project_paths::kInvalidIndex)},
      {.name = "a new root whose path is not UTF-8",
       .setup = [](World& w) { fs::create_directories(w.home.dir() / "new\xff"); },
       .chosen = [](const World& w) { return w.home.dir() / "new\xff"; },
       .error = text(project_paths::kNotUtf8Root),
       .stages = false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    fs::create_directories(w.new_root());
    c.setup(w);
    const fs::path chosen = c.chosen ? c.chosen(w) : w.new_root();
    const Tree old_before = snapshot(w.old_root(), true);
    const Tree legacy_before = snapshot(w.legacy(), true);
    const Tree new_before = snapshot(chosen, false);
    const std::string config_before = w.config_text();
    Arrivals arrivals(chosen);

    FakeSessions sessions;
    const auto answer = project_paths::change_root(sessions, chosen);

    EXPECT_EQ(snapshot(w.old_root(), true), old_before);
    EXPECT_EQ(snapshot(w.legacy(), true), legacy_before);
    int staged = 0;
    for (const auto& name : arrivals.names()) staged += is_staging(name) ? 1 : 0;
    EXPECT_EQ(staged, c.stages ? 1 : 0);
    if (c.error) {
      EXPECT_EQ(show(answer), "error: " + c.error(w));
      EXPECT_EQ(w.config_text(), config_before);
      EXPECT_EQ(snapshot(chosen, false), new_before);
      continue;
    }
    EXPECT_EQ(show(answer), w.answer_for(chosen));
    EXPECT_EQ(w.config_text(), w.config_for(chosen));
    EXPECT_EQ(names_in(chosen), c.names);
    if (c.from) {
      for (const auto& name : c.names) {
        if (!fs::exists(c.from(w) / name)) continue;
        EXPECT_EQ(snapshot(chosen / name, false), snapshot(c.from(w) / name, false)) << name;
      }
    }
  }
}

// A project whose folder was named by its bare id, in a configured root or in the legacy root,
// opens with its files after a root change: its copy in the new root is renamed into the
// titled name, and the root it came from keeps its folder.
TEST(RootChange, ABareIdProjectOpensWithItsFilesAfterTheChange) {
  struct Case {
    const char* name;
    bool configured;  // false: the legacy root, with no "projects.json"
  };
  for (const Case c : {Case{"configured old root", true}, Case{"legacy root", false}}) {
    SCOPED_TRACE(c.name);
    World w;
    fs::create_directories(w.new_root());
    const fs::path from = c.configured ? w.old_root() : w.legacy();
    w.populate(from);
    if (c.configured) w.choose(from);
    const Tree from_before = snapshot(from, true);
    const Tree project = snapshot(from / kHexFolder, false);

    FakeSessions sessions;
    ASSERT_EQ(show(project_paths::change_root(sessions, w.new_root())), w.answer_for(w.new_root()));

    auto dir = project_paths::project_directory(kHexFolder, "Old app");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, fs::canonical(w.new_root()) / ("Old app--" + kHexFolder.substr(0, 8)));
    EXPECT_EQ(snapshot(*dir, false), project);
    EXPECT_FALSE(fs::exists(w.new_root() / kHexFolder));
    EXPECT_EQ(snapshot(from, true), from_before);

    // The project is known now: the next open answers the same folder, the title
    // notwithstanding.
    auto again = project_paths::project_directory(kHexFolder, "Renamed");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *dir);
    // The titled project of the old root opens its copy too.
    auto titled = project_paths::project_directory(kId, "Demo");
    ASSERT_TRUE(titled.has_value()) << titled.error();
    EXPECT_EQ(snapshot(*titled, false), snapshot(from / "Demo--0123abcd", false));
  }
}

TEST(RootChange, AFailurePublishingTheThirdOfFiveProjectsTakesTheFirstTwoBack) {
  World w;
  fs::create_directories(w.new_root());
  std::vector<std::string> projects;
  for (char c : std::string("12345")) {
    projects.push_back(std::string(64, c));
    make_project(w.old_root() / projects.back(), std::string(1, c));
  }
  w.choose(w.old_root());
  const Tree old_before = snapshot(w.old_root(), true);
  const std::string config_before = w.config_text();
  Arrivals arrivals(w.new_root());

  int published = 0;
  std::string third;
  project_paths::MigrationHooks hooks;
  hooks.before_publish = [&](const std::string& name) {
    if (++published == 3) {
      third = name;
      TempHome::write(w.new_root() / name, "made by another program meanwhile");
    }
  };
  FakeSessions sessions;
  EXPECT_EQ(show(project_paths::change_root(sessions, w.new_root(), hooks)),
            "error: File exists (os error 17)");

  // Two projects had been renamed into the new root; they went back, and only the other
  // program's file is left.
  int moved_in = 0;
  for (const auto& name : arrivals.names()) {
    moved_in += std::find(projects.begin(), projects.end(), name) != projects.end() && name != third
                    ? 1
                    : 0;
  }
  EXPECT_EQ(moved_in, 2);
  EXPECT_EQ(names_in(w.new_root()), std::set<std::string>{third});
  EXPECT_EQ(w.config_text(), config_before);
  EXPECT_EQ(snapshot(w.old_root(), true), old_before);
}

TEST(RootChange, RefusedWhileASessionIsOpen) {
  World w;
  fs::create_directories(w.new_root());
  w.populate(w.old_root());
  w.choose(w.old_root());
  const std::string config_before = w.config_text();
  FakeSessions sessions;
  sessions.open = true;
  EXPECT_EQ(project_paths::check_no_sessions(sessions),
            std::unexpected(std::string(project_paths::kSessionsOpen)));
  EXPECT_EQ(show(project_paths::change_root(sessions, w.new_root())),
            "error: " + std::string(project_paths::kSessionsOpen));
  EXPECT_TRUE(names_in(w.new_root()).empty());
  EXPECT_EQ(w.config_text(), config_before);
}

// ---------------------------------------------------------------------------------------------

using Chosen = common::Result<std::optional<std::string>>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Chosen)>;

// A folder dialog that stays open until the test answers it through `answers`.
struct Dialog {
  Channel answers{common::runtime::global().executor(), 1};
  std::promise<void> opened;
  std::vector<std::string> titles;

  project_paths::FolderDialog folder_dialog() {
    return [this](std::string title) { return wait(this, std::move(title)); };
  }
  static asio::awaitable<Chosen> wait(Dialog* self, std::string title) {
    self->titles.push_back(std::move(title));
    self->opened.set_value();
    Chosen chosen = co_await self->answers.async_receive(asio::use_awaitable);
    co_return chosen;
  }
};

std::future<common::Result<std::optional<project_paths::RootAnswer>>> change(std::shared_ptr<FakeSessions> sessions,
                                                       Dialog& dialog) {
  return asio::co_spawn(
      common::runtime::global().executor(),
      project_paths::project_directory_change(std::move(sessions), dialog.folder_dialog()),
      asio::use_future);
}

TEST(ProjectDirectoryChange, AsksOnlyWithoutSessionsAndAnswersNullOnCancel) {
  World w;
  fs::create_directories(w.new_root());
  w.populate(w.old_root());
  w.choose(w.old_root());
  const std::string config_before = w.config_text();
  Arrivals arrivals(w.new_root());

  // Sessions open: refused before any dialog.
  auto busy = std::make_shared<FakeSessions>();
  busy->open = true;
  Dialog unused;
  EXPECT_EQ(show(change(busy, unused).get()),
            "error: " + std::string(project_paths::kSessionsOpen));
  EXPECT_TRUE(unused.titles.empty());

  // Cancelled, or the dialog failed: nothing is written.
  const std::vector<std::pair<Chosen, std::string>> answers = {
      {std::optional<std::string>(), "null"},
      {common::fail("所选位置不是本地路径"), "error: 所选位置不是本地路径"},
  };
  for (const auto& [chosen, expected] : answers) {
    Dialog dialog;
    auto answer = change(std::make_shared<FakeSessions>(), dialog);
    dialog.opened.get_future().wait();
    dialog.answers.try_send(boost::system::error_code{}, chosen);
    EXPECT_EQ(show(answer.get()), expected);
    EXPECT_EQ(dialog.titles, std::vector<std::string>{"选择项目保存位置"});
  }
  EXPECT_TRUE(arrivals.names().empty());
  EXPECT_EQ(w.config_text(), config_before);

  // A folder: the projects are copied and the root recorded.
  Dialog dialog;
  auto answer = change(std::make_shared<FakeSessions>(), dialog);
  dialog.opened.get_future().wait();
  dialog.answers.try_send(boost::system::error_code{},
                          std::optional<std::string>(w.new_root().string()));
  EXPECT_EQ(show(answer.get()), w.answer_for(w.new_root()));
  EXPECT_EQ(w.config_text(), w.config_for(w.new_root()));
  EXPECT_EQ(names_in(w.new_root()),
            (std::set<std::string>{".quorvane-projects.json", "Demo--0123abcd", kHexFolder}));
}

TEST(ProjectDirectoryChange, ASessionOpeningWhileTheDialogIsOpenIsNotHeldAndStopsTheChange) {
  World w;
  fs::create_directories(w.new_root());
  w.populate(w.old_root());
  w.choose(w.old_root());
  const std::string config_before = w.config_text();

  auto sessions = std::make_shared<FakeSessions>();
  Dialog dialog;
  auto answer = change(sessions, dialog);
  dialog.opened.get_future().wait();

  // A session opens as "boot" does: under the lifecycle lock.
  auto boot = std::async(std::launch::async, [&] {
    auto held = sessions->lifecycle.lock();
    sessions->open = true;
    return held.has_value();
  });
  ASSERT_EQ(boot.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(boot.get());

  dialog.answers.try_send(boost::system::error_code{},
                          std::optional<std::string>(w.new_root().string()));
  EXPECT_EQ(show(answer.get()), "error: " + std::string(project_paths::kSessionsOpen));
  EXPECT_TRUE(names_in(w.new_root()).empty());
  EXPECT_EQ(w.config_text(), config_before);
}

}  // namespace

namespace {

// The staging folders directly in `root`.
std::set<std::string> staging_in(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& name : names_in(root)) {
    if (project_paths::is_staging_name(name)) out.insert(name);
  }
  return out;
}

}  // namespace

// A change killed while it copies leaves its staging folder and its journal; the sweep of the
// next start removes both and nothing else.
TEST(Leftovers, TheSweepRemovesWhatAKilledChangeLeft) {
  World w;
  w.populate(w.old_root());
  fs::create_directories(w.new_root());
  TempHome::write(w.new_root() / "mine.txt", "the user's own file");
  w.choose(w.old_root());
  const std::string config_before = w.config_text();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    project_paths::MigrationHooks hooks;
    hooks.before_publish = [](const std::string&) { ::raise(SIGKILL); };
    (void)project_paths::migrate(w.old_root(), w.new_root(), w.config(), false, hooks);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(staging_in(w.new_root()).size(), 1u) << "the kill came too late: the case proves nothing";
  const fs::path journal = w.config().parent_path() / std::string(project_paths::kJournalName);
  ASSERT_TRUE(fs::exists(journal));

  EXPECT_EQ(project_paths::sweep_leftovers(w.config(), fs::canonical(w.old_root())), 1u);
  EXPECT_EQ(names_in(w.new_root()), std::set<std::string>{"mine.txt"});
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(w.config_text(), config_before);
  // Nothing more to do the next time.
  EXPECT_EQ(project_paths::sweep_leftovers(w.config(), std::nullopt), 0u);
}

// Staging folders in the current root go too; names that only look like ours, links and files
// stay.
TEST(Leftovers, TheSweepTakesOnlyStagingFoldersOfTheCurrentRoot) {
  World w;
  fs::create_directories(w.new_root() / "elsewhere");
  TempHome::write(w.new_root() / ".quorvane-migration-1700000000000000000/abc/file", "copied");
  TempHome::write(w.new_root() / ".quorvane-migration-12x/file", "not ours");
  TempHome::write(w.new_root() / ".quorvane-migration-42", "a file, not ours");
  fs::create_directory_symlink("elsewhere", w.new_root() / ".quorvane-migration-7");
  EXPECT_EQ(project_paths::sweep_leftovers(w.config(), fs::canonical(w.new_root())), 1u);
  EXPECT_EQ(names_in(w.new_root()), (std::set<std::string>{".quorvane-migration-12x", ".quorvane-migration-42",
                                                           ".quorvane-migration-7", "elsewhere"}));
}

// A later change into the same root removes a stale staging folder there; a sweep that runs
// while a change copies leaves that change's folder alone.
TEST(Leftovers, AChangeRemovesStaleStagingAndASweepSparesARunningOne) {
  World w;
  w.populate(w.old_root());
  TempHome::write(w.new_root() / ".quorvane-migration-123/big", "left by a killed run");
  w.choose(w.old_root());
  std::size_t swept = 99;
  std::set<std::string> during;
  project_paths::MigrationHooks hooks;
  hooks.before_publish = [&](const std::string&) {
    if (swept != 99) return;
    swept = project_paths::sweep_leftovers(w.config(), fs::canonical(w.new_root()));
    during = staging_in(w.new_root());
  };
  FakeSessions sessions;
  EXPECT_EQ(show(project_paths::change_root(sessions, w.new_root(), hooks)), w.answer_for(w.new_root()));
  EXPECT_EQ(swept, 0u);
  EXPECT_EQ(during.size(), 1u);
  EXPECT_FALSE(during.contains(".quorvane-migration-123"));
  EXPECT_EQ(staging_in(w.new_root()), std::set<std::string>{});
  EXPECT_FALSE(fs::exists(w.config().parent_path() / std::string(project_paths::kJournalName)));
}

namespace {

// `count` files named f0, f1, … in `folder`, each holding `text`.
void fill(const fs::path& folder, int count, const std::string& text) {
  fs::create_directories(folder);
  for (int i = 0; i < count; ++i) TempHome::write(folder / ("f" + std::to_string(i)), text);
}

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

void write_journal(const World& w, const boost::json::value& value) {
  TempHome::write(w.config().parent_path() / std::string(project_paths::kJournalName),
                  common::json::write(value));
}

boost::json::object journal_for(const fs::path& root, const std::string& staging) {
  struct stat st {};
  ::stat(root.c_str(), &st);
  return {{"device", static_cast<std::uint64_t>(st.st_dev)},
          {"inode", static_cast<std::uint64_t>(st.st_ino)},
          {"published", boost::json::array{}},
          {"root", root.string()},
          {"staging", staging}};
}

}  // namespace

// The sweep removes a staging folder while a process of the user's swaps its subfolder for a
// link to a folder of theirs as soon as the first file goes (it stops the sweeping process for
// the swap, so the sweep is still busy in that subfolder when it goes on): the removal stays
// with the folder it had opened, never reaches through the link, and the next sweep removes the
// link itself.
TEST(Leftovers, ASubfolderSwappedForALinkMidSweepRemovesNothingOutside) {
  // Enough for the sweep to be still busy when the swapper stops it; the user's folder needs
  // only a few files to show a removal.
  constexpr int kFiles = 20000;
  constexpr int kTheirs = 50;
  // A machine so slow to wake the swapper that the sweep is through first proves nothing: that
  // round is run again.
  bool swapped = false;
  for (int round = 0; round < 3 && !swapped; ++round) {
    World w;
    const fs::path staging = w.new_root() / ".quorvane-migration-1700000000000000000";
    const fs::path victim = w.home.dir() / "home" / "docs";
    fill(staging / "sub", kFiles, "copied");
    fill(victim, kTheirs, "the user's");

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      const int watch = ::inotify_init1(IN_CLOEXEC);
      ::inotify_add_watch(watch, (staging / "sub").c_str(), IN_DELETE);
      (void)!::write(ready[1], "r", 1);
      alignas(inotify_event) char buffer[4096];
      (void)!::read(watch, buffer, sizeof buffer);
      ::kill(::getppid(), SIGSTOP);
      const bool done =
          ::rename((staging / "sub").c_str(), (w.home.dir() / "moved").c_str()) == 0 &&
          ::symlink(victim.c_str(), (staging / "sub").c_str()) == 0;
      ::kill(::getppid(), SIGCONT);
      ::_exit(done ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    (void)project_paths::sweep_leftovers(w.config(), fs::canonical(w.new_root()));
    int status = 0;
    ASSERT_EQ(::waitpid(swapper, &status, 0), swapper);
    ASSERT_TRUE(WIFEXITED(status));
    swapped = WEXITSTATUS(status) == 0;
    EXPECT_EQ(files_in(victim), static_cast<std::size_t>(kTheirs));
    if (!swapped) continue;

    (void)project_paths::sweep_leftovers(w.config(), fs::canonical(w.new_root()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
    EXPECT_EQ(files_in(victim), static_cast<std::size_t>(kTheirs));
    EXPECT_EQ(TempHome::read(victim / "f0"), "the user's");
  }
  EXPECT_TRUE(swapped) << "the swap never came while the sweep ran";
}

// A journal proves nothing about folders outside the root it records, nor about a root it
// reaches through a link, nor about a root that is another folder now; an older journal that
// records only a staging path proves nothing at all. None of them removes anything.
TEST(Leftovers, JournalsNamingFoldersOutsideTheirRootsRemoveNothing) {
  const std::string kName = ".quorvane-migration-123";
  struct Case {
    std::string name;
    // The journal, given the user's folder that holds a folder named like a staging folder.
    std::function<boost::json::value(const World&, const fs::path& docs)> journal;
  };
  const std::vector<Case> cases = {
      {"an older journal naming a folder outside every root",
       [&](const World&, const fs::path& docs) {
         return boost::json::object{{"staging", (docs / kName).string()}};
       }},
      {"an older journal naming it through a linked parent",
       [&](const World& w, const fs::path&) {
         return boost::json::object{{"staging", (w.home.dir() / "link" / kName).string()}};
       }},
      {"a staging entry that is a path out of the recorded root",
       [&](const World& w, const fs::path& docs) {
         auto journal = journal_for(w.new_root(), kName);
         journal["staging"] = (docs / kName).string();
         return journal;
       }},
      {"a root recorded through a linked parent",
       [&](const World& w, const fs::path& docs) {
         auto journal = journal_for(docs, kName);
         journal["root"] = (w.home.dir() / "link").string();
         return journal;
       }},
      {"a root that is another folder now",
       [&](const World& w, const fs::path& docs) {
         auto journal = journal_for(w.new_root(), kName);
         journal["root"] = docs.string();
         return journal;
       }},
      {"published names leading out of the root",
       [&](const World& w, const fs::path& docs) {
         auto journal = journal_for(w.new_root(), ".quorvane-migration-9");
         struct stat st {};
         ::stat(docs.c_str(), &st);
         journal["published"] = boost::json::array{boost::json::object{
             {"device", static_cast<std::uint64_t>(st.st_dev)},
             {"inode", static_cast<std::uint64_t>(st.st_ino)},
             {"name", "../home/docs"}}};
         return journal;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    const fs::path docs = w.home.dir() / "home" / "docs";
    TempHome::write(docs / kName / "notes.md", "the user's");
    fs::create_directories(w.new_root());
    fs::create_directory_symlink(docs, w.home.dir() / "link");
    write_journal(w, c.journal(w, docs));
    EXPECT_EQ(project_paths::sweep_leftovers(w.config(), std::nullopt), 0u);
    EXPECT_EQ(TempHome::read(docs / kName / "notes.md"), "the user's");
    EXPECT_TRUE(fs::exists(w.new_root()));
  }
}

// A change killed (SIGKILL to its process group) after it published some or all of its copies
// leaves them in the new root while "projects.json" still names the old one. The next start
// (or the retry itself) takes them back, and the retry into the same folder succeeds. Killed
// after "projects.json" was written, the copies are the projects in use and stay.
TEST(Leftovers, AChangeKilledAfterPublishingIsUndoneAndARetryWorks) {
  struct Case {
    std::string name;
    // Where the migration stops for the kill: before publishing the n-th name (1-based), or
    // before (0) or after (-1) writing "projects.json".
    int stop_at;
    // Whether a start sweeps before the retry (else the retry finds the leftovers).
    bool start_between;
    // "projects.json" unreadable at that start: the copies and the journal stay until a start
    // that can tell whether they are in use (the retry's, once the file is whole again).
    bool config_unreadable = false;
  };
  const std::vector<Case> cases = {
      {"one of three published, then a start", 2, true},
      {"two of three published, retried at once", 3, false},
      {"all published, then a start", 0, true},
      {"all published, retried at once", 0, false},
      {"all published, a start that cannot read projects.json", 0, true, true},
      {"the new root written", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.populate(w.old_root());
    fs::create_directories(w.new_root());
    TempHome::write(w.new_root() / "mine.txt", "the user's own file");
    w.choose(w.old_root());
    const std::string config_before = w.config_text();
    const Tree old_before = snapshot(w.old_root(), false);

    int stopped[2];
    ASSERT_EQ(::pipe2(stopped, O_CLOEXEC), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
      ::setpgid(0, 0);
      int published = 0;
      const auto stop = [&] {
        (void)!::write(stopped[1], "s", 1);
        for (;;) ::pause();
      };
      project_paths::MigrationHooks hooks;
      hooks.before_publish = [&](const std::string&) {
        if (++published == c.stop_at) stop();
      };
      hooks.before_config = [&] {
        if (c.stop_at == 0) stop();
      };
      hooks.after_config = [&] {
        if (c.stop_at == -1) stop();
      };
      (void)project_paths::migrate(w.old_root(), w.new_root(), w.config(), false, hooks);
      ::_exit(0);
    }
    ::setpgid(app, app);
    ::close(stopped[1]);
    char byte = 0;
    ASSERT_EQ(::read(stopped[0], &byte, 1), 1) << "the migration ended before its stop";
    ::close(stopped[0]);
    ASSERT_EQ(::killpg(app, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    ASSERT_TRUE(WIFSIGNALED(status));

    const bool in_use = c.stop_at == -1;
    EXPECT_EQ(w.config_text(), in_use ? w.config_for(w.new_root()) : config_before);
    if (!in_use) {
      ASSERT_GT(names_in(w.new_root()).size(), 2u) << "nothing was published before the kill";
    }
    const fs::path journal = w.config().parent_path() / std::string(project_paths::kJournalName);
    if (c.start_between) {
      if (c.config_unreadable) TempHome::write(w.config(), "{\"directory\":");
      (void)project_paths::sweep_leftovers(
          w.config(), fs::canonical(in_use ? w.new_root() : w.old_root()));
      const bool kept = in_use || c.config_unreadable;
      const std::set<std::string> expected =
          kept ? std::set<std::string>{".quorvane-projects.json", "Demo--0123abcd", kHexFolder,
                                       "mine.txt"}
               : std::set<std::string>{"mine.txt"};
      EXPECT_EQ(names_in(w.new_root()), expected);
      EXPECT_EQ(fs::exists(journal), c.config_unreadable);
      if (c.config_unreadable) TempHome::write(w.config(), config_before);
    }
    if (in_use) continue;
    EXPECT_TRUE(project_paths::migrate(w.old_root(), w.new_root(), w.config(), false));
    EXPECT_EQ(w.config_text(), w.config_for(w.new_root()));
    EXPECT_EQ(names_in(w.new_root()), (std::set<std::string>{".quorvane-projects.json",
                                                             "Demo--0123abcd", kHexFolder,
                                                             "mine.txt"}));
    EXPECT_EQ(snapshot(w.new_root() / "Demo--0123abcd", false),
              snapshot(w.old_root() / "Demo--0123abcd", false));
    EXPECT_EQ(snapshot(w.old_root(), false), old_before);
  }
}
