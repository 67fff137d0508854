/*
 * Exercises the search for the user's shell, login PATH, commands and language runtimes, mostly
 * with small /bin/sh scripts standing in for the real programs. A test writes its scripts into a
 * temporary folder, points SHELL, HOME or PATH there where the code reads them, calls one function
 * and compares the whole answer. The environment belongs to the process and neither fixture puts
 * it back, so a test that depends on a variable has to set it itself. Tests that use the machine's
 * own python3 skip when it cannot serve them.
 */
#include "host_environment/host_environment.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>

#include "../support/thread_limit.hpp"
#include "fixtures.hpp"
#include "host_environment/inventory.hpp"
#include "sys/child.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;

// The markers let the PATH be cut out of whatever else a login shell prints. The inner quotes
// around $PATH keep a value with spaces in one piece.
const std::string kPrint = "printf '__QVX_PATH__%s__QVX_PATH__' \"$PATH\"";

TEST(ShellArguments, ChosenByTheShellsName) {
  // Pins the exact text: 7 characters for "printf " with its space, 28 for the quoted format (12 +
  // 2 + 12 and two quotes), one space and 7 for the quoted $PATH make 43.
  EXPECT_EQ(kPrint.size(), 43u);
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  // Names are matched whole: zsh, ksh and bash get an interactive login shell, while "zsh-5.9"
  // falls to the plain -lc like sh, dash and tcsh. Fish holds PATH as a list, so its script joins
  // the entries with colons first.
  const Case cases[] = {
      {"zsh", {"-ilc", kPrint}},
      {"ksh", {"-ilc", kPrint}},
      {"bash", {"-ilc", kPrint}},
      {"fish", {"-l", "-c", "printf '__QVX_PATH__%s__QVX_PATH__' (string join : $PATH)"}},
      {"sh", {"-lc", kPrint}},
      {"dash", {"-lc", kPrint}},
      {"tcsh", {"-lc", kPrint}},
      {"zsh-5.9", {"-lc", kPrint}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_environment::shell_arguments(c.name), c.args) << c.name;
}

TEST(MarkedPath, TakesTheTextBetweenTheFirstTwoMarkers) {
  struct Case {
    std::string output;
    std::optional<std::string> expected;
  };
  // Text before the first marker and after the second is ignored, which is why the third row gives
  // "/a" and not "/b". Trimming also covers non-ASCII blanks: the last row has U+3000 before the
  // path and U+00A0 after it. A missing second marker, or nothing left after trimming, gives no
  // path.
  const Case cases[] = {
      {"Welcome back!\n__QVX_PATH__/a:/b__QVX_PATH__", "/a:/b"},
      {"__QVX_PATH__ /a:/b \n__QVX_PATH__", "/a:/b"},
      {"__QVX_PATH__/a__QVX_PATH__/b__QVX_PATH__", "/a"},
      {"__QVX_PATH__/a:/b", std::nullopt},
      {"no markers at all", std::nullopt},
      {"__QVX_PATH__ \n\t__QVX_PATH__", std::nullopt},
      {"__QVX_PATH____QVX_PATH__", std::nullopt},
      {"__QVX_PATH__\xE3\x80\x80/a\xC2\xA0__QVX_PATH__", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_environment::marked_path(c.output), c.expected) << c.output;
}

// Runs the shell lookup against a script that the test writes, so that output, exit status and
// timing are under its control.
class FakeShell : public ::testing::Test {
 protected:
  // HOME moves into the temporary folder, so a shell that is really started does not read the
  // start-up files of whoever runs the tests.
  void SetUp() override { ::setenv("HOME", (dir / "home").c_str(), 1); }
  // The file name is significant, because the arguments are chosen by it: shell("bash", ...) is
  // started as bash would be, although /bin/sh runs the body.
  fs::path shell(const std::string& name, const std::string& body) {
    auto path = script(dir / "shells" / name, body);
    ::setenv("SHELL", path.c_str(), 1);
    return path;
  }
  TempDir dir;
};

TEST_F(FakeShell, GreetingIsIgnoredAndArgumentsMatchTheShell) {
  const auto log = dir / "args";
  // The fake never runs the script it is handed. It records its first two arguments in the log,
  // prints a greeting and then a fixed marked answer with blanks around the path.
  shell("bash", "printf '%s|%s' \"$1\" \"$2\" > '" + log.string() +
                    "'\necho 'Hello from .bashrc'\nprintf '__QVX_PATH__ /a:/b \\n__QVX_PATH__'");
  EXPECT_EQ(host_environment::user_path(5s), "/a:/b");
  // The log is written without a newline, so this compares both arguments exactly, the PATH script
  // included.
  EXPECT_EQ(env_test::read_file(log), "-ilc|" + kPrint);
}

// The first shell prints a complete marked path but exits with 1, so the exit status alone
// discards the answer. The second exits with 0 but never prints the closing marker.
TEST_F(FakeShell, FailingOrSilentShellGivesNoPath) {
  shell("zsh", "printf '__QVX_PATH__/a__QVX_PATH__'\nexit 1");
  EXPECT_EQ(host_environment::user_path(5s), std::nullopt);
  shell("sh", "printf '__QVX_PATH__/a'");
  EXPECT_EQ(host_environment::user_path(5s), std::nullopt);
}

TEST_F(FakeShell, HangingShellIsKilledWithWhatItStarted) {
  const auto pids = dir / "pids";
  // Whatever "read" does with its input, the final sleep keeps the shell alive far beyond the 300
  // ms limit. The first sleep runs in the background, and $! is its pid.
  shell("bash", "sleep 60 &\necho $! > '" + pids.string() + "'\nread line\nsleep 60");
  EXPECT_EQ(host_environment::user_path(300ms), std::nullopt);
  // Polls for about two seconds (200 tries, 10 ms apart) until the file ends in a newline, so a
  // half-written number is not taken for a pid.
  const pid_t background = env_test::read_pid(pids);
  // A pid of -1 means that none was written, and there would be no process to check below.
  ASSERT_GT(background, 0);
  // Ending only the shell would leave this sleep running, so the time limit has to reach the
  // shell's children too.
  EXPECT_TRUE(test_support::ended_within(background));
}

TEST_F(FakeShell, RealShellAnswersWithItsPath) {
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("PATH", "/usr/bin:/bin", 1);
  const auto path = host_environment::user_path(5s);
  ASSERT_TRUE(path.has_value());
  // Only a part of the value is checked, because the system's login profile may replace or extend
  // the PATH set above.
  EXPECT_NE(path->find("/bin"), std::string::npos);
}

// Works out the expected fallback separately from the code under test: the account's shell if it
// is an absolute path to a regular file, else /bin/sh. The stat call follows links, so a linked
// shell counts. A user id without an account entry gives a null record, which also ends in
// /bin/sh.
std::string account_fallback() {
  const passwd* pw = ::getpwuid(::getuid());
  struct stat st {};
  if (pw != nullptr && pw->pw_shell != nullptr && pw->pw_shell[0] == '/' &&
      ::stat(pw->pw_shell, &st) == 0 && S_ISREG(st.st_mode)) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

// SHELL is used only when it names an existing regular file by an absolute path; otherwise the
// account's shell takes over.
TEST_F(FakeShell, UserShellFallsBackToTheAccountsShell) {
  const auto real = script(dir / "bin/zsh", "exit 0");
  fs::create_symlink(real, dir / "bin/link-zsh");
  fs::create_directories(dir / "bin/dir-zsh");

  ::setenv("SHELL", real.c_str(), 1);
  EXPECT_EQ(host_environment::user_shell(), real.string());
  ::setenv("SHELL", (dir / "bin/link-zsh").c_str(), 1);
  // The link is returned as it was given, not resolved to its target, so the name used to choose
  // the arguments remains the user's own.
  EXPECT_EQ(host_environment::user_shell(), (dir / "bin/link-zsh").string());

  // One value for each way of being unusable: a relative name, a path that does not exist, a
  // directory, and an empty text.
  for (const std::string& bad : std::vector<std::string>{"zsh", "/nonexistent/zsh", (dir / "bin/dir-zsh").string(), ""}) {
    ::setenv("SHELL", bad.c_str(), 1);
    EXPECT_EQ(host_environment::user_shell(), account_fallback()) << bad;
  }
  ::unsetenv("SHELL");
  // An unset variable is a separate case from the empty one in the loop, since getenv gives null
  // for it.
  EXPECT_EQ(host_environment::user_shell(), account_fallback());
}

TEST(CommandPath, MergesLoginPathAppPathAndFixedFolders) {
  using V = std::vector<std::string>;
  struct Case {
    std::optional<std::string> login;
    std::optional<std::string> app;
    V expected;
  };
  // Login entries come first, then the app's, then /usr/local/bin, /usr/bin and /bin where still
  // absent. In the first row the empty entry and the second /usr/bin drop out, /bin comes from the
  // app, and only /usr/local/bin is left to append. Repeats are found by comparing components, and
  // the first spelling stays, so "/a//b/./c" wins over "/a/b/c/". Case matters: "/usr/Local/bin"
  // is a folder of its own.
  const Case cases[] = {
      {"/opt/homebrew/bin:/usr/bin::/usr/bin", "/usr/bin:/bin",
       V{"/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/local/bin"}},
      {"/usr/local/bin", "/usr/local/bin/:/usr/Local/bin",
       V{"/usr/local/bin", "/usr/Local/bin", "/usr/bin", "/bin"}},
      {"/a//b/./c", "/a/b/c/:/a/b/c/d", V{"/a//b/./c", "/a/b/c/d", "/usr/local/bin", "/usr/bin", "/bin"}},
      {std::nullopt, std::nullopt, V{"/usr/local/bin", "/usr/bin", "/bin"}},
      {std::nullopt, "/x", V{"/x", "/usr/local/bin", "/usr/bin", "/bin"}},
      // Relative entries would make the search depend on the working directory.
      {"bin:.:/a", "node_modules/.bin::./tools", V{"/a", "/usr/local/bin", "/usr/bin", "/bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_environment::merge_search_path(c.login, c.app), c.expected)
        << c.login.value_or("<none>") << " + " << c.app.value_or("<none>");
  }
}

// The start-up's warm-up of the login-shell PATH in a process that may start no thread: it
// returns, and the first reader computes the PATH itself.
TEST(CommandPath, AWarmUpWithoutAThreadLeavesTheWorkToTheFirstReader) {
  // The parent takes this branch, runs the limited part in a child process and expects an empty
  // report from it. Its return keeps the parent from applying the limit to itself, which would
  // disturb the tests that follow.
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  // The limit has to be in place before the warm-up, or the warm-up could still get its thread.
  thread_limit::allow(0);
  host_environment::warm();
  EXPECT_FALSE(host_environment::command_path().empty());
  // The leak check at the exit of a sanitizer build needs a task of its own.
  thread_limit::allow(2);
}

// Empty and "." components are skipped, so doubled or trailing slashes make no difference. A ".."
// is not resolved, since behind a symbolic link it may lead elsewhere, and a relative path never
// equals an absolute one.
TEST(SamePath, ComparesComponentByComponent) {
  EXPECT_TRUE(host_environment::same_path("/usr/bin", "/usr/bin/"));
  EXPECT_TRUE(host_environment::same_path("/usr//bin", "/usr/./bin"));
  EXPECT_FALSE(host_environment::same_path("/usr/bin", "/usr/Bin"));
  EXPECT_FALSE(host_environment::same_path("/usr/bin", "/usr/lib/../bin"));
  EXPECT_FALSE(host_environment::same_path("usr/bin", "/usr/bin"));
}

TEST(Run, GivesOutputOnlyForASuccessfulExit) {
  TempDir dir;
  const auto ok = script(dir / "ok", "printf 'hi\\377there'\necho oops >&2");
  // The script's \377 is the byte 0xFF, which is not valid UTF-8, so it comes back as U+FFFD (EF
  // BF BD). The line on stderr is not part of the output.
  EXPECT_EQ(host_environment::run(ok, {}, 5s), "hi\xEF\xBF\xBDthere");
  const auto fails = script(dir / "fails", "echo valid\nexit 1");
  EXPECT_EQ(host_environment::run(fails, {}, 5s), std::nullopt);
  // $$ is the script's own pid, so it ends by a signal instead of an exit status. The text printed
  // before that is dropped, as for exit 1.
  const auto killed = script(dir / "killed", "echo valid\nkill -9 $$");
  EXPECT_EQ(host_environment::run(killed, {}, 5s), std::nullopt);
  EXPECT_EQ(host_environment::run(dir / "missing", {}, 5s), std::nullopt);
  const auto args = script(dir / "args", "printf '%s,' \"$@\"");
  // The shell's printf repeats its format for each argument, so the commas show three separate
  // ones: the blank in "a b" does not split it and the empty one survives.
  EXPECT_EQ(host_environment::run(args, {"a b", "", "c"}, 5s), "a b,,c,");
}

TEST(Find, ReturnsEveryExecutableRegularFileInOrder) {
  TempDir dir;
  script(dir / "one/tool", "exit 0");
  script(dir / "two/tool", "exit 0");
  env_test::write_file(dir / "three/tool", "not executable");
  fs::create_directories(dir / "four/tool");
  fs::create_directories(dir / "five");
  fs::create_symlink(dir / "one/tool", dir / "five/tool");
  // The order differs from the order of creation, so the result must follow this list. The missing
  // folder is passed over, and the relative "one" at the end adds nothing.
  const std::vector<std::string> dirs = {
      (dir / "missing").string(), (dir / "two").string(), (dir / "three").string(),
      (dir / "four").string(),    (dir / "one").string(), (dir / "five").string(), "one"};
  // The tool in "three" lacks the execute bit and the one in "four" is a directory. The link in
  // "five" stays although it leads to the tool in "one": dropping second names for a file is left
  // to distinct.
  EXPECT_EQ(host_environment::find("tool", dirs),
            (std::vector<fs::path>{dir / "two/tool", dir / "one/tool", dir / "five/tool"}));
  EXPECT_TRUE(host_environment::find("absent", dirs).empty());
}

TEST(Distinct, KeepsTheFirstNameOfEachFile) {
  TempDir dir;
  script(dir / "real", "exit 0");
  fs::create_symlink(dir / "real", dir / "link");
  // "link" and "real" are one file, so the name given first is kept, even though it is the link.
  // "gone" does not exist and cannot be resolved, yet it is kept once.
  const auto kept = host_environment::distinct({dir / "link", dir / "real", dir / "gone", dir / "gone"});
  EXPECT_EQ(kept, (std::vector<fs::path>{dir / "link", dir / "gone"}));
}

// Gives the runtime probes a home, XDG folders and a PATH inside the temporary folder, with its
// bin ahead of the system's.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    env_test::isolate_environment(dir.path(), (dir / "bin").string() + ":/usr/bin:/bin");
  }
  TempDir dir;
};

TEST_F(Inventory, ProbesFakeRuntimesAndFindsCommands) {
  fs::create_directories(dir / "bin");
  // The fake fails unless it is called with -p. Its $0 is the path it was started by, so the
  // record has to carry that path.
  const auto node = script(dir / "bin/node",
                           "[ \"$1\" = -p ] || exit 1\nprintf '[\"%s\",\"22.12.0\"]' \"$0\"");
  // An empty file is enough here: the record's "npm" is expected to be true from this path beside
  // bin, not from running npm.
  env_test::write_file(dir / "lib/node_modules/npm/bin/npm-cli.js", "");
  // The five values are the executable, the version, the kind of environment, whether pip is
  // there, and the number of packages.
  const auto python = script(dir / "bin/python3",
                             "printf '[\"%s\",\"3.11.9\",\"venv\",true,12]\\n' \"$0\"");
  script(dir / "bin/git", "exit 0");
  fs::create_symlink(dir / "bin/python3", dir / "bin/python");

  // Commands are looked up only in the folder passed here, so the machine's own tools in /usr/bin
  // stay out of the expected list. The false is expected back as "shellPath".
  const auto inventory = host_environment::compute_inventory(
      {(dir / "bin").string()}, false, dir / "runtime/node", dir / "runtime");

  EXPECT_EQ(json::value(inventory.at("commands")), json::array({"git"}));
  EXPECT_EQ(inventory.at("shellPath"), json::value(false));
  const auto& nodes = inventory.at("nodes").as_array();
  ASSERT_FALSE(nodes.empty());
  // Only the first record is pinned, because the machine's own runtimes may follow it.
  EXPECT_EQ(nodes[0], json::value(json::object{{"npm", true}, {"path", node.string()}, {"version", "22.12.0"}}));
  const auto& pythons = inventory.at("pythons").as_array();
  ASSERT_FALSE(pythons.empty());
  EXPECT_EQ(pythons[0], json::value(json::object{{"env", "venv"}, {"packages", 12}, {"path", python.string()},
                                                  {"pip", true}, {"version", "3.11.9"}}));
  // The python link resolves to the same file and is not listed again.
  for (std::size_t i = 1; i < pythons.size(); ++i) {
    EXPECT_NE(pythons[i].at("path"), json::value(python.string()));
  }
}

// Three ways for a probe to give nothing: a JSON string where a list is expected, a list of four
// values where Python needs five, and a script that outlasts its 200 ms limit.
TEST_F(Inventory, MalformedAnswersGiveNoRecord) {
  const auto single = script(dir / "node-single", "printf '\"22.12.0\"'");
  EXPECT_EQ(host_environment::node(single), std::nullopt);
  const auto four = script(dir / "python-four", "printf '[\"/p\",\"3.11.9\",\"venv\",true]'");
  EXPECT_EQ(host_environment::python(four), std::nullopt);
  const auto hangs = script(dir / "python-hangs", "sleep 60");
  EXPECT_EQ(host_environment::python(hangs, 200ms), std::nullopt);
}

TEST_F(Inventory, RealPythonInAVirtualEnvironment) {
  const auto venv = dir / "venv";
  // The environment is made without pip, so the record below must say false for "pip" while still
  // naming the environment and counting packages.
  const int rc = std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.string() +
                              "' >/dev/null 2>&1").c_str());
  if (rc != 0) GTEST_SKIP() << "python3 -m venv is not available";
  const auto record = host_environment::python(venv / "bin/python3", 20s);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->at("env"), json::value("venv"));
  EXPECT_EQ(record->at("pip"), json::value(false));
  EXPECT_TRUE(record->at("version").is_string());
  EXPECT_TRUE(record->at("packages").is_int64());
}

// The inventory's probe of a Python never imports from the folder the host was started in:
// it runs with -P, or, for a Python that refuses -P, in another folder.
TEST_F(Inventory, PythonProbeNeverImportsFromTheStartFolder) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "no python3";
  // The reference record is taken before any planted folder exists; the loop demands the same
  // answer from inside one.
  const auto elsewhere = host_environment::python(python, 30s);
  ASSERT_TRUE(elsewhere.has_value());
  // Imitates a Python that does not know -P: it exits with 2 for that option and otherwise becomes
  // the real interpreter. As exec starts the real path, the record matches the reference.
  const auto old = script(dir / "old/python3",
                          "if [ \"$1\" = -P ]; then echo 'Unknown option: -P' >&2; exit 2; fi\n"
                          "exec " + python.string() + " \"$@\"");
  for (const auto& interpreter : {python, old}) {
    // Made anew on each turn, so the working folder is put back before the next interpreter is
    // tried and before the temporary folder goes.
    const env_test::PlantedFolder planted(dir / "start");
    EXPECT_EQ(host_environment::python(interpreter, 30s), elsewhere) << interpreter;
    // A probe that survived a failed import could still give the right record; the mark shows the
    // import itself.
    EXPECT_EQ(planted.marks(), "") << interpreter;
  }
}

TEST(ProbeAll, ProbesTwelveAndDropsRepeatedPaths) {
  std::vector<fs::path> candidates;
  for (int i = 0; i < 14; ++i) candidates.emplace_back("/c" + std::to_string(i));
  // Atomic, so that the count also holds when probes run on several threads.
  std::atomic<int> calls{0};
  const auto records = host_environment::probe_all(candidates, [&](const fs::path& p) {
    ++calls;
    const std::string name = p.string();
    if (name == "/c3") return std::optional<json::object>();
    // /c5 reports the same path as /c4.
    const std::string reported = name == "/c5" ? "/c4" : name;
    return std::optional<json::object>(json::object{{"path", reported}});
  });
  // Candidates 12 and 13 are never probed. The limit counts probes, not records: /c3 gives none
  // and /c5 repeats /c4, so twelve calls leave ten records, in the order of the candidates.
  EXPECT_EQ(calls.load(), 12);
  std::vector<std::string> paths;
  for (const auto& r : records) paths.emplace_back(r.at("path").as_string());
  EXPECT_EQ(paths, (std::vector<std::string>{"/c0", "/c1", "/c2", "/c4", "/c6", "/c7", "/c8",
                                             "/c9", "/c10", "/c11"}));
}

// Pins the length and both ends of the table, so adding or removing a command means changing this
// test as well.
TEST(CommandTable, ListsTheCommonTools) {
  const auto& table = host_environment::command_table();
  EXPECT_EQ(table.size(), 38u);
  EXPECT_EQ(table.front(), "git");
  EXPECT_EQ(table.back(), "gh");
}

}  // namespace
