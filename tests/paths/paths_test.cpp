/*
 * Checks, against a real scratch folder, where the application's folders lie and with which modes,
 * how JSON is written, read and published, and how directory permissions are asked for. The path
 * tests set HOME and the XDG variables, call the code under test and compare paths or modes on
 * disk; the file tests compare bytes and the exact error text. Environment and umask belong to the
 * whole process, so a test that changes them has to put back what later tests rely on. The write
 * test that needs an unprivileged account comes in two versions, of which one skips itself
 * depending on the effective user id.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include <boost/json.hpp>

#include "../support/files.hpp"
#include "../support/private_modes.hpp"
#include "paths/app_paths.hpp"
#include "paths/bundled_tools.hpp"
#include "paths/directory_access.hpp"
#include "paths/files.hpp"

namespace fs = std::filesystem;

namespace {

using test_support::read_file;

class TempDir {
 public:
  TempDir() {
    // mkdtemp() writes the unique name over the X characters, so the pattern has to be a string of
    // its own that can be modified.
    std::string pattern = (fs::temp_directory_path() / "qvx-paths-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overloads keep a failed clean-up from throwing out of a destructor. The
    // owner's rights come back first, since a folder without write and search permission cannot be
    // emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(AppPaths, XdgDirectoriesAndFixedNames) {
  TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", (tmp.path() / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  // XDG_DATA_HOME is unset, so the data folder falls back to .local/share below HOME.
  // XDG_CONFIG_HOME is set but relative, so it counts as unset and the configuration lands in
  // .config below HOME; the absolute XDG_CACHE_HOME is used as given.
  const fs::path app = tmp.path() / ".local/share/ai.quorvane.desktop";
  EXPECT_EQ(paths::app_paths::data_directory().value(), app / "data");
  EXPECT_EQ(paths::app_paths::runtime_directory().value(), app / "runtime");
  EXPECT_EQ(paths::app_paths::skills_directory().value(), app / "skills");
  EXPECT_EQ(paths::app_paths::cache_directory().value(), tmp.path() / "cache/ai.quorvane.desktop");
  EXPECT_EQ(paths::app_paths::config_directory().value(),
            tmp.path() / ".config/ai.quorvane.desktop");
  EXPECT_FALSE(fs::exists(app));  // nothing is created
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
}

// The XDG variables of one test, put back when it ends, and the umask 022 of a usual session.
class AppHome {
 public:
  // umask() sets the new mask and returns the old one, which the destructor needs.
  AppHome() : mask_(::umask(022)) {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // An unset variable is stored as nullopt and an empty one as an empty string, so that the
      // destructor can tell which to unset and which to set.
      saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
    }
    // mkdtemp() makes the folder 0700. At 0755 another account can pass through it, so a refusal
    // further down comes from the modes under test and not from this folder.
    fs::permissions(tmp_.path(), fs::perms(0755));
  }
  ~AppHome() {
    ::umask(mask_);
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }
  const fs::path& path() const { return tmp_.path(); }

 private:
  // saved_ holds one value per name in this order; the destructor pairs the two by index.
  static constexpr const char* kNames[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                           "XDG_CACHE_HOME"};
  // Members are destroyed after the destructor's body, so the variables point away from this
  // folder before it is removed.
  TempDir tmp_;
  mode_t mask_;
  std::vector<std::optional<std::string>> saved_;
};

// Created under a folder of 0755 with the umask 022, the application's folders (the three XDG
// folders of the application, the folders it makes in the data folder, and XDG base folders that
// were missing) are 0700 and its new JSON files 0600; folders that were there stay as they are.
TEST(AppPaths, FoldersAndNewFilesAreTheUsersAlone) {
  AppHome home;
  const fs::path root = home.path();
  // These two exist beforehand and get 0755 from the umask, while xdg and home/.cache do not
  // exist. The expected map below shows the difference: 0755 kept for the first two, 0700 for the
  // ones made on the way.
  fs::create_directories(root / "home");
  fs::create_directories(root / "config");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "xdg/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(paths::app_paths::make_folders_private());
  const auto config = paths::app_paths::config_directory().value();
  ASSERT_TRUE(paths::files::write_json(config / "projects.json", boost::json::object{}));
  ASSERT_TRUE(paths::files::write_json(
      paths::app_paths::runtime_directory().value() / "environment.json", boost::json::object{}));

  // The whole map is compared, so an unexpected entry, such as a temporary left behind, fails the
  // test just as a wrong mode does.
  const std::map<std::string, std::string> expected = {
      {"config", "d 0755"},
      {"config/ai.quorvane.desktop", "d 0700"},
      {"config/ai.quorvane.desktop/projects.json", "0600"},
      {"home", "d 0755"},
      {"home/.cache", "d 0700"},
      {"home/.cache/ai.quorvane.desktop", "d 0700"},
      {"xdg", "d 0700"},
      {"xdg/data", "d 0700"},
      {"xdg/data/ai.quorvane.desktop", "d 0700"},
      {"xdg/data/ai.quorvane.desktop/data", "d 0700"},
      {"xdg/data/ai.quorvane.desktop/runtime", "d 0700"},
      {"xdg/data/ai.quorvane.desktop/runtime/environment.json", "0600"},
      {"xdg/data/ai.quorvane.desktop/skills", "d 0700"},
      {"xdg/data/ai.quorvane.desktop/writes-in-flight", "d 0700"},
  };
  EXPECT_EQ(test_support::modes_under(root), expected);

  // Another account reads none of it (the user's home, 0755, shows that it could try).
  const auto foreign =
      test_support::read_as_nobody({config / "projects.json", config,
                                    root / "xdg/data/ai.quorvane.desktop/runtime", root / "home"});
  // Only root can switch to another account, so the attempt is expected exactly when the test runs
  // as root.
  EXPECT_EQ(foreign.tried, ::geteuid() == 0);
  if (foreign.tried) {
    EXPECT_EQ(foreign.readable, std::vector<std::string>{(root / "home").string()});
  }
}

// What an older version left wider is narrowed: the application's folders to 0700, a file named
// to narrow() to 0600. A link at a name is neither followed nor changed, a FIFO is not opened.
TEST(AppPaths, WiderLayoutIsNarrowedWithoutFollowingLinks) {
  AppHome home;
  const fs::path root = home.path();
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  const fs::path app = root / "data/ai.quorvane.desktop";
  const fs::path config = root / "config/ai.quorvane.desktop";
  const fs::path outside = root / "outside";
  for (const auto& dir :
       {app / "runtime", app / "data", config, outside / "moved-cache", root / "cache"}) {
    fs::create_directories(dir);
  }
  std::ofstream(app / "runtime/environment.json") << "{}";
  std::ofstream(config / "storage.json") << "{}";
  std::ofstream(outside / "secret.json") << "{}";
  // One link stands where a file to narrow is expected, the other where the application's cache
  // folder is expected. Their targets start at 0644 and 0755, so a chmod that followed either link
  // would show in the modes checked below.
  fs::create_symlink(outside / "secret.json", config / "projects.json");
  fs::create_symlink(outside / "moved-cache", root / "cache/ai.quorvane.desktop");
  ASSERT_EQ(::mkfifo((config / "agent-workspaces.json").c_str(), 0644), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // fs::permissions() follows links, so links are skipped; their targets lie under root and are
    // visited themselves. The FIFO is skipped too and keeps the 0644 that mkfifo() gave it under
    // umask 022.
    if (entry.is_symlink() || !(entry.is_directory() || entry.is_regular_file())) continue;
    fs::permissions(entry.path(), fs::perms(entry.is_directory() ? 0755 : 0644));
  }

  ASSERT_TRUE(paths::app_paths::make_folders_private());
  for (const char* name :
       {"storage.json", "projects.json", "agent-workspaces.json", "missing.json"}) {
    // A link, a FIFO and a missing file all count as success: there is nothing to narrow, and that
    // is no error.
    EXPECT_TRUE(paths::app_paths::narrow(config / name)) << name;
  }
  EXPECT_TRUE(paths::app_paths::narrow(app / "runtime/environment.json"));

  const auto modes = test_support::modes_under(root);
  for (const auto& [name, mode] : std::map<std::string, std::string>{
           {"data", "d 0755"},
           {"data/ai.quorvane.desktop", "d 0700"},
           {"data/ai.quorvane.desktop/data", "d 0700"},
           {"data/ai.quorvane.desktop/runtime", "d 0700"},
           {"data/ai.quorvane.desktop/runtime/environment.json", "0600"},
           {"config/ai.quorvane.desktop", "d 0700"},
           {"config/ai.quorvane.desktop/storage.json", "0600"},
           {"outside/secret.json", "0644"},
           {"outside/moved-cache", "d 0755"},
       }) {
    // Only the listed names are compared; at() throws if one of them is missing.
    EXPECT_EQ(modes.at(name), mode) << name;
  }
  struct stat fifo {};
  // lstat() looks at the entry itself and opens nothing, so the FIFO cannot block the test.
  ASSERT_EQ(::lstat((config / "agent-workspaces.json").c_str(), &fifo), 0);
  EXPECT_EQ(fifo.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(config / "projects.json"));
}

TEST(BundledTools, DirectoryOfTheExecutable) {
  const auto dir = paths::bundled_tools::directory();
  ASSERT_TRUE(dir);
  // The test's own executable must be named test_paths, or this check fails.
  EXPECT_TRUE(fs::exists(*dir / "test_paths"));
}

TEST(WriteJson, TemporaryNameRule) {
  // The last extension is replaced by .json.tmp, or that is appended when there is none: a.b.txt
  // gives a.b.json.tmp. The leading dot of .hidden starts a name, not an extension, so the name
  // stays whole.
  const struct {
    const char* target;
    const char* temporary;
  } cases[] = {
      {"/d/projects.json", "/d/projects.json.tmp"},
      {"/d/storage.json", "/d/storage.json.tmp"},
      {"/d/settings", "/d/settings.json.tmp"},
      {"/d/a.b.txt", "/d/a.b.json.tmp"},
      {"/d/.hidden", "/d/.hidden.json.tmp"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(paths::files::temporary_path(c.target), c.temporary) << c.target;
}

TEST(WriteJson, CreatesChainWritesCompactAndReplaces) {
  TempDir tmp;
  const auto target = tmp.path() / "a/b/projects.json";
  // The folders a and b do not exist yet. The keys go in as z, a and come out sorted, and the
  // double 1.0 keeps its fraction instead of turning into 1.
  ASSERT_TRUE(paths::files::write_json(target, boost::json::value{{"z", 1}, {"a", {1.0, "x"}}}));
  EXPECT_EQ(read_file(target), R"({"a":[1.0,"x"],"z":1})");
  EXPECT_FALSE(fs::exists(tmp.path() / "a/b/projects.json.tmp"));
  // The second value is shorter than the first, so a write that left the old tail in place would
  // show here.
  ASSERT_TRUE(paths::files::write_json(target, boost::json::value{{"v", 2}}));
  EXPECT_EQ(read_file(target), R"({"v":2})");

  const auto bare = tmp.path() / "settings";
  ASSERT_TRUE(paths::files::write_json(bare, boost::json::value(nullptr)));
  EXPECT_EQ(read_file(bare), "null");
}

TEST(ReadJson, AbsentFilesAndWhatIsNotAJsonFile) {
  TempDir tmp;
  std::ofstream(tmp.path() / "ok.json") << R"({"directory":"/x"})";
  std::ofstream(tmp.path() / "bad.json") << "{";
  fs::create_directory(tmp.path() / "folder.json");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here; a
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo.json").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string answer;  // the value written compactly, "none", or "error: <text>"
  };
  const Case cases[] = {
      {"ok.json", R"({"directory":"/x"})"},
      {"missing.json", "none"},
      {"missing/below.json", "none"},
      {"bad.json", "error: EOF while parsing an object at line 1 column 1"},
      {"folder.json", "error: Is a directory (os error 21)"},
      // Never waits for a writer.
      {"fifo.json", "error: Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    const auto read = paths::files::read_json(tmp.path() / c.name);
    // The result has two layers: a failed read carries an error text, while a successful one may
    // hold no value, which means that the file is absent. A missing parent folder counts as absent
    // too.
    const std::string answer = !read ? "error: " + read.error()
                               : !*read ? std::string("none")
                                        : boost::json::serialize(**read);
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

TEST(WriteJson, UnwritableFolderLeavesTargetUntouched) {
  if (::geteuid() == 0) {
    // root ignores directory permissions: drop to nobody for the write.
    GTEST_SKIP() << "runs as root; covered by the child below";
  }
  TempDir tmp;
  const auto target = tmp.path() / "ro/storage.json";
  ASSERT_TRUE(paths::files::write_json(target, boost::json::value{{"old", true}}));
  // Without write permission on the folder no temporary can be created in it, so the write fails
  // before the old content is at risk.
  fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  const auto r = paths::files::write_json(target, boost::json::value{{"new", true}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().ends_with("(os error 13)")) << r.error();
  EXPECT_EQ(read_file(target), R"({"old":true})");
}

TEST(WriteJson, UnwritableFolderAsUnprivilegedChild) {
  if (::geteuid() != 0) GTEST_SKIP() << "covered above";
  TempDir tmp;
  const auto dir = tmp.path() / "ro";
  const auto target = dir / "storage.json";
  ASSERT_TRUE(paths::files::write_json(target, boost::json::value{{"old", true}}));
  // The scratch folder is opened to everyone so that the child, under its new ids, can reach the
  // target; otherwise the same error 13 would come from the wrong folder.
  fs::permissions(tmp.path(), fs::perms::all);
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  fs::permissions(target, fs::perms::owner_read | fs::perms::others_read);
  // After fork() the child's memory is its own, so it sends its answer back through a pipe.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit code 3 makes the parent's status check fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto r = paths::files::write_json(target, boost::json::value{{"new", true}});
    const std::string out = r ? "ok" : r.error();
    (void)::write(pipefd[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipefd[1]);
  // The parent has closed its own write end by now; otherwise read() would never report the end of
  // the data after the child exits.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(out.ends_with("(os error 13)")) << out;
  EXPECT_EQ(read_file(target), R"({"old":true})");
}

TEST(PublishNew, NeverOverwrites) {
  TempDir tmp;
  const auto src = tmp.path() / "new.sqlite3";
  const auto dst = tmp.path() / "quorvane.sqlite3";
  std::ofstream(src) << "fresh";
  std::ofstream(dst) << "existing";
  // The refusal must leave both files as they were, the source included, so that the caller still
  // has its new file.
  const auto r = paths::files::publish_new(src, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(src), "fresh");
  EXPECT_EQ(read_file(dst), "existing");

  fs::remove(dst);
  ASSERT_TRUE(paths::files::publish_new(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read_file(dst), "fresh");
}

TEST(DirectoryAccess, ScopeSequence) {
  paths::directory_access::DirectoryAccessState state;
  const std::string cancelled(paths::directory_access::kCancelled);
  auto alive = std::make_shared<std::atomic<bool>>(true);

  EXPECT_EQ(state.check_scope("c1:s1").error(), cancelled);  // never registered

  // A cancellation that arrives first makes the registration fail.
  state.cancel_scope("c1:r1");
  EXPECT_EQ(state.register_scope("c1:r1", alive).error(), cancelled);

  // A live scope; registering again keeps the first and succeeds while it lives.
  ASSERT_TRUE(state.register_scope("c1:s1", alive));
  EXPECT_TRUE(state.check_scope("c1:s1"));
  // The flag passed here is already false, yet the call succeeds: the first flag decides, and that
  // one is still true.
  EXPECT_TRUE(state.register_scope("c1:s1", std::make_shared<std::atomic<bool>>(false)));

  // The owner goes away: the scope is dead without any cancellation.
  alive->store(false);
  EXPECT_EQ(state.check_scope("c1:s1").error(), cancelled);
  // A live flag does not revive a dead scope; the id has to be released first.
  EXPECT_EQ(state.register_scope("c1:s1", std::make_shared<std::atomic<bool>>(true)).error(),
            cancelled);

  // Cancel, release, register again: a fresh live scope.
  auto alive2 = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(state.register_scope("c2:s1", alive2));
  state.cancel_scope("c2:s1");
  EXPECT_EQ(state.check_scope("c2:s1").error(), cancelled);
  state.release_scope("c2:s1");
  // Release forgets the id, and an id that is not registered reads as cancelled. The registration
  // below succeeds because the earlier cancellation was forgotten with it.
  EXPECT_EQ(state.check_scope("c2:s1").error(), cancelled);
  ASSERT_TRUE(state.register_scope("c2:s1", alive2));
  EXPECT_TRUE(state.check_scope("c2:s1"));
  state.release_scope("never-there");
}

TEST(DirectoryAccess, RespondOnlyFromMainWindow) {
  paths::directory_access::DirectoryAccessState state;
  auto answer = state.ask("q1");
  // A refused answer does not use up the question: q1 is still open and takes the answer from the
  // main window below.
  EXPECT_EQ(state.respond("float", "q1", true).error(), "目录授权只能在桌面客户端确认");
  // An unknown id is accepted without effect, so an answer that comes late is no error to the
  // window.
  EXPECT_TRUE(state.respond("main", "unknown", true));
  ASSERT_TRUE(state.respond("main", "q1", true));
  EXPECT_TRUE(answer.get());
  EXPECT_TRUE(state.respond("main", "q1", false));  // consumed once
  auto dropped = state.ask("q2");
  { auto gone = std::move(dropped); }
  EXPECT_TRUE(state.respond("main", "q2", false));  // waiting side gone: ignored
}

}  // namespace
