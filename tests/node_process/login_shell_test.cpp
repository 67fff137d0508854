// The search path of login shells started by spawn, with the machine's real /etc/profile and
// real bash, dash and zsh: after every start-up file has run, PATH starts with the entries the
// child was given, in their order, and nothing of the adaptation is left in the shell.
#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/shell_startup.hpp"
#include "node_runtime/process/spawn.hpp"
#include "support.hpp"

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// The shell prints what it ended up with between markers that its own echo of the typed
// command cannot show ("QX%sV" there, "QX1V" in the output): PATH, the user's files that ran,
// where `node` is, BASH_ENV, ENV and ZDOTDIR, and the names of every variable of ours still set
// (the test run's own QVX_TEST_ settings, which CI exports, are not the host's).
constexpr const char* kReport =
    "printf 'QX%sV<%s>\\n' 1 \"$PATH\"; "
    "printf 'QX%sF<%s>\\n' 1 \"${QT_FILES-}\"; "
    "printf 'QX%sN<%s>\\n' 1 \"$(command -v node)\"; "
    "printf 'QX%sE<%s|%s|%s>\\n' 1 \"${BASH_ENV-unset}\" \"${ENV-unset}\" \"${ZDOTDIR-unset}\"; "
    "printf 'QX%sQ<%s>\\n' 1 \"$(set | grep -o -e '^QVX_[A-Za-z0-9_]*' -e '^__qvx[A-Za-z0-9_]*' | "
    "grep -v -x -e QVX_SESSION_TOKEN -e 'QVX_TEST_[A-Za-z0-9_]*' | sort -u | tr '\\n' ' ')\"";

// A start-up file that notes that it ran.
std::string marks(const std::string& name) { return "QT_FILES=\"${QT_FILES-} " + name + "\"; export QT_FILES\n"; }

struct Report {
  std::string path, files, node, user_vars, ours;
};

std::string field(const std::string& output, char key) {
  const std::regex pattern(std::string("QX1") + key + "<([^>\\r\\n]*)>");
  std::smatch m;
  return std::regex_search(output, m, pattern) ? m[1].str() : "<missing>";
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto colon = path.find(':', start);
    out.push_back(path.substr(start, colon - start));
    if (colon == std::string::npos) return out;
    start = colon + 1;
  }
}

json::object request(const std::string& command, const std::vector<std::string>& args, bool terminal,
                     json::object env) {
  json::object params;
  params["command"] = command;
  json::array list;
  for (const auto& a : args) list.emplace_back(a);
  params["args"] = std::move(list);
  json::object options;
  if (terminal) options["interactiveShell"] = true;
  options["env"] = std::move(env);
  params["options"] = std::move(options);
  return params;
}

class LoginShell : public testing::Test {
 protected:
  LoginShell() : host(std::make_shared<FakeHost>(dir.path())), home(dir.path() / "home") {
    host->python_path = dir.path() / "python" / "bin" / "python3";
    host->paths = {(dir.path() / "login-path").string(), "/usr/local/bin", "/usr/bin", "/bin"};
    write_file(host->root / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(host->root / ".venv" / "bin");

    // The user's files: they run the system's profile where a real account's do, add a folder
    // of their own in front, note that they ran and set a prompt the test waits for. The
    // profile sets ENV, the usual way to configure an interactive POSIX shell, when
    // QT_PROFILE_ENV is set.
    write_file(home / ".profile", marks("profile") +
                                      "PATH=/profile/bin:$PATH\n"
                                      "if [ -n \"${QT_PROFILE_ENV-}\" ]; then ENV=$HOME/.shrc; export ENV; fi\n"
                                      "if [ -n \"${BASH_VERSION-}\" ] && [ -f \"$HOME/.bashrc\" ]; then . "
                                      "\"$HOME/.bashrc\"; fi\n");
    write_file(home / ".bashrc", marks("bashrc") + "PS1='qvx-ready$ '\n");
    write_file(home / ".bash_logout", "printf 'QX%sO<ran>\\n' 1\n");
    write_file(home / ".shrc", marks("shrc") + "PS1='qvx-ready$ '\n");
    write_file(home / "bash-env", marks("bash_env"));
    write_file(home / ".zshenv", marks("zshenv"));
    write_file(home / ".zprofile",
               "emulate sh -c '. /etc/profile'\n" + marks("zprofile") + "PATH=/profile/bin:$PATH\n");
    write_file(home / ".zshrc", marks("zshrc") + "PS1='qvx-ready%# '\n");
    write_file(home / ".zlogin", marks("zlogin"));
    for (const char* name : {".zshenv", ".zprofile", ".zlogin"}) {
      write_file(home / "zdot" / name, std::string(name) == ".zprofile"
                                           ? "emulate sh -c '. /etc/profile'\n" + marks("z:zprofile") +
                                                 "PATH=/profile/bin:$PATH\n"
                                           : marks(std::string("z:") + (name + 1)));
    }
  }

  // Starts the request with the test's home; when `typed` holds, waits for the prompt and
  // types `typed` into the shell.
  void start(const std::string& id, json::object params, const std::string& typed, std::string* planned = nullptr) {
    params["id"] = id;
    params["options"].as_object()["env"].as_object()["HOME"] = home.string();
    if (planned != nullptr) {
      auto plan = via_json::plan(*host, "conn:a", params, false);
      ASSERT_TRUE(plan.has_value()) << plan.error();
      *planned = plan->launch.search_path;
    }
    auto started = via_json::spawn(host, "conn:a", params, false);
    ASSERT_TRUE(started.has_value()) << started.error();
    if (typed.empty()) return;
    ASSERT_TRUE(host->wait_output(id, "qvx-ready")) << host->output(id);
    json::object input;
    input["id"] = id;
    input["text"] = typed;
    ASSERT_TRUE(via_json::input(*host, "conn:a", json::value(input)).has_value());
  }

  // Runs the request to its end and reads the report the shell printed; `planned` is the PATH
  // the child was started with.
  Report run(const std::string& id, json::object params, bool typed, std::string& planned) {
    start(id, std::move(params), typed ? std::string(kReport) + "; exit\n" : std::string(), &planned);
    EXPECT_EQ(host->wait_exit(id), 0) << host->output(id);
    const std::string output = host->output(id);
    return {field(output, 'V'), field(output, 'F'), field(output, 'N'), field(output, 'E'), field(output, 'Q')};
  }

  TempDir dir;
  std::shared_ptr<FakeHost> host;
  fs::path home;
};

TEST_F(LoginShell, PathStartsWithTheChildsEntriesAfterTheProfile) {
  ASSERT_TRUE(fs::exists("/usr/bin/zsh")) << "zsh is installed by scripts/install-deps.sh --test";
  ASSERT_TRUE(fs::exists("/etc/profile"));
  const std::string zdot = (home / "zdot").string();
  const std::string shrc = (home / ".shrc").string();
  const std::string report = kReport;
  struct Case {
    const char* name;
    std::string shell;  // the user's shell, for a terminal ("interactiveShell"); else `command`
    std::string command;
    std::vector<std::string> args;  // "@" stands for the report
    bool typed;                     // the report is typed into the shell
    std::vector<std::pair<std::string, std::string>> env;
    std::string files;      // the user's start-up files that ran, in order
    std::string user_vars;  // BASH_ENV, ENV and ZDOTDIR at the end
  };
  const std::string none = "unset|unset|unset";
  const std::string profile_env = "unset|" + shrc + "|unset";
  const std::vector<std::pair<std::string, std::string>> sets_env = {{"QT_PROFILE_ENV", "1"}};
  const std::vector<Case> cases = {
      {"bash terminal", "/bin/bash", "", {}, true, {}, " profile bashrc", none},
      {"bash -lc", "", "bash", {"-lc", "@"}, false, {{"BASH_ENV", (home / "bash-env").string()}},
       " profile bashrc bash_env", (home / "bash-env").string() + "|unset|unset"},
      {"dash terminal, ENV from the environment", "/bin/dash", "", {}, true, {{"ENV", shrc}}, " profile shrc",
       profile_env},
      {"dash terminal, ENV from ~/.profile", "/bin/dash", "", {}, true, sets_env, " profile shrc", profile_env},
      {"sh terminal, ENV from ~/.profile", "/bin/sh", "", {}, true, sets_env, " profile shrc", profile_env},
      {"sh -lc", "", "sh", {"-lc", "@"}, false, {}, " profile", none},
      {"dash -lc", "", "dash", {"-lc", "@"}, false, {}, " profile", none},
      {"zsh terminal", "/usr/bin/zsh", "", {}, true, {}, " zshenv zprofile zshrc zlogin", none},
      {"zsh -lc with the user's ZDOTDIR", "", "zsh", {"-lc", "@"}, false, {{"ZDOTDIR", zdot}},
       " z:zshenv z:zprofile z:zlogin", "unset|unset|" + zdot},
      // Login shells by their own options, in the other ways they can be written.
      {"dash -l -c", "", "dash", {"-l", "-c", "@"}, false, {}, " profile", none},
      {"dash -e -l -c with a name and arguments", "", "/usr/bin/dash", {"-e", "-l", "-c", "@", "name", "a"}, false, {},
       " profile", none},
      {"dash -lic", "", "dash", {"-lic", "@"}, false, sets_env, " profile shrc", profile_env},
      {"dash -l reading the terminal", "", "dash", {"-l"}, true, sets_env, " profile shrc", profile_env},
      {"/usr/bin/bash -l -c", "", "/usr/bin/bash", {"-l", "-c", "@"}, false, {}, " profile bashrc", none},
      {"/usr/bin/bash --login -c", "", "/usr/bin/bash", {"--login", "-c", "@"}, false, {}, " profile bashrc", none},
      {"/usr/bin/bash -lic", "", "/usr/bin/bash", {"-lic", "@"}, false, {}, " profile bashrc", none},
      {"/usr/bin/bash -l reading the terminal", "", "/usr/bin/bash", {"-l"}, true, {}, " profile bashrc", none},
      {"zsh -l -c", "", "zsh", {"-l", "-c", "@"}, false, {}, " zshenv zprofile zlogin", none},
      {"zsh --login -c", "", "/usr/bin/zsh", {"--login", "-c", "@"}, false, {}, " zshenv zprofile zlogin", none},
      {"zsh -o login -c", "", "zsh", {"-o", "login", "-c", "@"}, false, {}, " zshenv zprofile zlogin", none},
      {"zsh -lic", "", "zsh", {"-lic", "@"}, false, {}, " zshenv zprofile zshrc zlogin", none},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool terminal = !c.shell.empty();
    if (terminal) host->shell_path = c.shell;
    json::object env;
    for (const auto& [key, value] : c.env) env[key] = value;
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("@"), report);
    std::string planned;
    const auto params = request(terminal ? "ignored" : c.command, args, terminal, env);
    const auto result = run("p" + std::to_string(n++), params, c.typed, planned);

    // The child was given the session's folders first ...
    std::string front = host->tools_dir.string() + ":" + host->node_path.parent_path().string() + ":" +
                        (dir.path() / "python" / "bin").string() + ":" + (dir.path() / "login-path").string();
    if (terminal) {
      front = (host->root / ".venv" / "bin").string() + ":" + (host->root / "node_modules" / ".bin").string() + ":" +
              front;
    }
    ASSERT_EQ(planned.rfind(front + ":", 0), 0u) << planned;
    // ... and still has them first, in that order, after its profile set PATH outright; what
    // the profile files added follows, and no entry is there twice.
    EXPECT_EQ(result.path.rfind(planned + ":", 0), 0u) << result.path;
    const auto entries = split(result.path);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size()) << result.path;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "/profile/bin"), entries.end()) << result.path;
    EXPECT_EQ(result.files, c.files);
    EXPECT_EQ(result.node, host->node_path.string());
    EXPECT_EQ(result.user_vars, c.user_vars);
    EXPECT_EQ(result.ours, "");
  }
}

// The terminal's bash is a login shell to itself: "logout" ends it with the last status and
// ~/.bash_logout runs.
TEST_F(LoginShell, TerminalBashStaysALoginShell) {
  host->shell_path = "/bin/bash";
  start("t", request("ignored", {}, true, {}),
        "shopt -q login_shell && printf 'QX%sL<on>\\n' 1; logout\nprintf 'QX%sL<logout refused>\\n' 1; exit 7\n");
  EXPECT_EQ(host->wait_exit("t"), 0) << host->output("t");
  const std::string output = host->output("t");
  EXPECT_EQ(field(output, 'L'), "on") << output;
  EXPECT_EQ(field(output, 'O'), "ran") << output;
}

// Apart from PATH, the terminal's bash is in the state a plain "bash -l -i" is in: the same
// options, history file and mail check, and the same exported functions, also those whose
// names bash takes from the environment only outside posix mode.
TEST_F(LoginShell, TerminalBashIsInTheStateOfAPlainLoginBash) {
  constexpr const char* kDump =
      "printf 'QX%sBEGIN\\n' 1; shopt -p; set +o; echo \"$- ${HISTFILE-unset} ${MAILCHECK-unset} "
      "${POSIXLY_CORRECT-unset}\"; declare -F; a-b; eval; printf 'QX%sEND\\n' 1; exit\n";
  json::object env;
  env["BASH_FUNC_a-b%%"] = "() {  echo 'a-b runs'\n}";
  env["BASH_FUNC_eval%%"] = "() {  echo 'eval runs'\n}";
  env["BASH_FUNC_unset%%"] = "() {  echo 'unset runs'\n}";
  env["BASH_FUNC_plain%%"] = "() {  echo 'plain runs'\n}";
  host->shell_path = "/bin/bash";
  start("ours", request("ignored", {}, true, env), kDump);
  // "env" is no shell: the login bash it starts is left as it is.
  start("plain", request("/usr/bin/env", {"bash", "-l", "-i"}, false, env), kDump);
  EXPECT_EQ(host->wait_exit("ours"), 0);
  EXPECT_EQ(host->wait_exit("plain"), 0);
  const auto dump = [this](const std::string& id) {
    const std::string output = host->output(id);
    const auto begin = output.find("QX1BEGIN");
    const auto end = output.find("QX1END");
    const bool found = begin != std::string::npos && end != std::string::npos;
    EXPECT_TRUE(found) << output;
    std::string text = found ? output.substr(begin, end - begin) : output;
    std::erase(text, '\r');  // the terminal's line ends (the plain shell's output is cleaned)
    return text;
  };
  const std::string ours = dump("ours");
  EXPECT_EQ(ours, dump("plain"));
  for (const char* text : {"a-b runs", "eval runs", "declare -fx unset", "declare -fx plain", "shopt -s login_shell",
                           "set +o posix"}) {
    EXPECT_NE(ours.find(text), std::string::npos) << text << "\n" << ours;
  }
  EXPECT_EQ(host->output("ours").find("error importing"), std::string::npos) << host->output("ours");
}

// A login shell run for a command gets the script text, $0 and arguments as given: error
// messages name the right line, and the search path is still the child's.
TEST_F(LoginShell, ScriptsReachTheShellUnchanged) {
  const std::string node = "printf 'QX%sN<%s>\\n' 1 \"$(command -v node)\"\n";
  const std::string script_file = (dir.path() / "script.sh").string();
  write_file(script_file, node + "printf 'QX%sA<%s|%s>\\n' 1 \"$0\" \"$1\"\nqvx_missing_command\n");
  struct Case {
    const char* name;
    std::string command;
    std::vector<std::string> args;
    int code;
    std::string expected;   // in the output
    std::string arguments;  // $0 and $1, when the case prints them
  };
  std::vector<Case> cases = {
      {"sh -lc", "sh", {"-lc", node + "true\nqvx_missing_command\n"}, 127, "sh: 3: qvx_missing_command: not found", ""},
      {"dash -l -c with a name", "dash", {"-l", "-c", node + "\nqvx_missing_command", "name", "a"}, 127,
       "name: 3: qvx_missing_command: not found", ""},
      {"dash -lc printing $0 and $1", "/usr/bin/dash", {"-lc", node + "printf 'QX%sA<%s|%s>\\n' 1 \"$0\" \"$1\""},
       0, "", "/usr/bin/dash|"},
      {"dash -lc with -e and arguments", "dash",
       {"-lec", node + "printf 'QX%sA<%s|%s>\\n' 1 \"$0\" \"$1\"; false; echo not-here", "-x", "a b"}, 1, "", "-x|a b"},
      {"dash -alc: allexport, and no variable of ours", "dash",
       {"-alc", node + "printf 'QX%sA<%s|%s>\\n' 1 \"$(env | grep -c '^__qvx')\" \"$-\""}, 0, "", "0|a"},
      {"dash -l with a script file", "dash", {"-l", script_file, "arg"}, 127,
       script_file + ": 3: qvx_missing_command: not found", script_file + "|arg"},
      {"/usr/bin/bash -l -c", "/usr/bin/bash", {"-l", "-c", node + "true\nqvx_missing_command"}, 127,
       "line 3: qvx_missing_command: command not found", ""},
      {"zsh -l -c", "zsh", {"-l", "-c", node + "true\nqvx_missing_command"}, 127,
       "zsh:3: command not found: qvx_missing_command", ""},
  };
  // A long script full of single quotes (81 KB, 27,000 of them), which the system's own
  // "sh -c" runs: its last line is line 13,502.
  std::string quotes;
  for (int i = 0; i < 13500; ++i) quotes += ": ''\n";
  const std::string long_script = node + quotes + "qvx_missing_command\n";
  cases.push_back({"sh -lc, a long script full of quotes", "sh", {"-lc", long_script}, 127,
                   "sh: 13502: qvx_missing_command: not found", ""});
  cases.push_back({"dash -l -c, a long script full of quotes, with a name", "dash",
                   {"-l", "-c", long_script, "name", "a"}, 127,
                   "name: 13502: qvx_missing_command: not found", ""});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(n++);
    start(id, request(c.command, c.args, false, {}), "");
    const auto code = host->wait_exit(id);
    const std::string output = host->output(id);
    EXPECT_EQ(code, c.code) << output;
    if (!c.expected.empty()) {
      EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    }
    if (!c.arguments.empty()) {
      EXPECT_EQ(field(output, 'A'), c.arguments) << output;
    }
    EXPECT_EQ(field(output, 'N'), host->node_path.string()) << output;
    EXPECT_EQ(output.find("not-here"), std::string::npos) << output;
  }
}

// A profile that ends in "exec zsh -l" (where the login shell cannot be changed): the zsh it
// starts reads the user's zsh files, has the child's entries first in PATH and none of our
// variables, as the terminal's zsh does.
TEST_F(LoginShell, ProfileThatStartsZsh) {
  ASSERT_TRUE(fs::exists("/usr/bin/zsh")) << "zsh is installed by scripts/install-deps.sh --test";
  struct Case {
    const char* name;
    std::string shell;    // the terminal's
    std::string profile;  // the file that starts zsh
    std::string files;    // the user's start-up files that ran, in order
  };
  const std::vector<Case> cases = {
      {"bash, ~/.bash_profile", "/bin/bash", ".bash_profile", " bash_profile zshenv zprofile zshrc zlogin"},
      {"dash, ~/.profile", "/bin/dash", ".profile", " profile zshenv zprofile zshrc zlogin"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home / c.profile, marks(c.profile.substr(1)) + "exec zsh -l\n");
    host->shell_path = c.shell;
    std::string planned;
    const auto result = run("z" + std::to_string(n++), request("ignored", {}, true, {}), true, planned);
    EXPECT_EQ(result.files, c.files);
    EXPECT_EQ(result.path.rfind(planned + ":", 0), 0u) << result.path;
    const auto entries = split(result.path);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size()) << result.path;
    EXPECT_EQ(result.node, host->node_path.string());
    EXPECT_EQ(result.user_vars, "unset|unset|unset");
    EXPECT_EQ(result.ours, "");
  }
}

// The start-up files are written once into a private folder.
TEST(ShellStartup, FolderIsPrivate) {
  const auto folder = process::shell_startup_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"bash_login", "bash_env", "sh_login", "env.sh", "login.sh", "zsh/.zshenv", "zsh/.zprofile",
                           "zsh/.zshrc", "zsh/.zlogin"}) {
    EXPECT_TRUE(fs::is_regular_file(*folder / name)) << name;
    EXPECT_EQ(fs::status(*folder / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << name;
  }
  // Files someone removed are written again; a folder someone removed is made anew.
  fs::remove(*folder / "bash_login");
  EXPECT_EQ(process::shell_startup_folder(), folder);
  EXPECT_TRUE(fs::is_regular_file(*folder / "bash_login"));
  fs::remove_all(*folder);
  const auto again = process::shell_startup_folder();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::is_regular_file(*again / "zsh" / ".zlogin"));
}

// How each kind of login shell is started; shells that keep PATH through their start-up, and
// commands that are not login shells or that read no profile, are left as the request has them.
TEST(ShellStartup, CommandLinesAndEnvironment) {
  TempDir dir;
  auto host = std::make_shared<FakeHost>(dir.path());
  const auto folder = process::shell_startup_folder();
  ASSERT_TRUE(folder.has_value());
  const auto in = [&](const char* name) { return (*folder / name).string(); };
  const std::string login_sh = "if [ -r '" + in("login.sh") + "' ]; then . '" + in("login.sh") + "'; fi; ";
  struct Case {
    const char* name;
    std::string shell;  // a terminal of this user shell; empty: a command
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> given;  // "options"."env"
    std::vector<std::string> expected_args;
    std::map<std::string, std::string> expected_env;  // "" for unset
    bool adapted;                                      // QVX_PATH_PREPEND holds the child's PATH
  };
  const std::vector<Case> cases = {
      {"bash terminal", "/usr/bin/bash", "x", {}, {}, {"--posix", "-l", "-i"}, {{"ENV", in("bash_login")}}, true},
      {"bash terminal, user's ENV", "/usr/bin/bash", "x", {}, {{"ENV", "/e"}}, {"--posix", "-l", "-i"},
       {{"ENV", in("bash_login")}, {"QVX_ENV", "/e"}}, true},
      {"bash terminal with functions bash takes only outside posix mode",
       "/usr/bin/bash",
       "x",
       {},
       {{"BASH_FUNC_a-b%%", "() { :; }"}, {"BASH_FUNC_set%%", "() { :; }"}, {"BASH_FUNC_ok%%", "() { :; }"}},
       {"--posix", "-l", "-i"},
       {{"BASH_FUNC_a-b%%", ""},
        {"BASH_FUNC_set%%", ""},
        {"BASH_FUNC_ok%%", "() { :; }"},
        {"QVX_BASH_FUNCS", "2"},
        {"QVX_BASH_FUNC_NAME_1", "a-b"},
        {"QVX_BASH_FUNC_BODY_1", "() { :; }"},
        {"QVX_BASH_FUNC_NAME_2", "set"}},
       true},
      {"bash terminal in posix mode by the environment", "/usr/bin/bash", "x", {}, {{"POSIXLY_CORRECT", "1"}},
       {"-l", "-i"}, {{"ENV", ""}}, false},
      {"zsh terminal", "/usr/bin/zsh", "x", {}, {}, {"-l", "-i"}, {{"ZDOTDIR", in("zsh")}}, true},
      {"dash terminal", "/usr/bin/dash", "x", {}, {}, {"-i"}, {{"ENV", in("sh_login")}}, true},
      {"sh terminal", "/bin/sh", "x", {}, {}, {"-i"}, {{"ENV", in("sh_login")}}, true},
      {"fish terminal", "/usr/bin/fish", "x", {}, {}, {"-l", "-i"}, {{"ENV", ""}}, false},
      {"bash -lc", "", "bash", {"-lc", "echo"}, {}, {"-lc", "echo"}, {{"BASH_ENV", in("bash_env")}}, true},
      {"bash -l -c: the flag and its script only, not a login shell", "", "bash", {"-l", "-c", "echo"}, {},
       {"-c", "echo"}, {{"BASH_ENV", ""}}, false},
      {"/usr/bin/bash -O extglob -l -c", "", "/usr/bin/bash", {"-O", "extglob", "-l", "-c", "echo"}, {},
       {"-O", "extglob", "-l", "-c", "echo"}, {{"BASH_ENV", in("bash_env")}}, true},
      {"/usr/bin/bash -l -i -c", "", "/usr/bin/bash", {"-l", "-i", "-c", "echo"}, {},
       {"--posix", "-l", "-i", "-c", "echo"}, {{"ENV", in("bash_login")}}, true},
      {"/usr/bin/bash --noprofile -l", "", "/usr/bin/bash", {"--noprofile", "-l"}, {}, {"--noprofile", "-l"},
       {{"ENV", ""}}, false},
      {"/usr/bin/bash --posix -l", "", "/usr/bin/bash", {"--posix", "-l"}, {}, {"--posix", "-l"}, {{"ENV", ""}},
       false},
      {"/usr/bin/bash --unknown -l", "", "/usr/bin/bash", {"--unknown", "-l"}, {}, {"--unknown", "-l"},
       {{"ENV", ""}}, false},
      {"sh -lc",
       "",
       "/bin/sh",
       {"-lc", "echo"},
       {},
       {"-lc", login_sh + "set +a; __qvx_script=$1; shift; exec '/bin/sh' -c -- \"$__qvx_script\" \"$0\" \"$@\"",
        "/bin/sh", "echo"},
       {{"ENV", ""}},
       true},
      {"dash -e -lo vi -c with a name",
       "",
       "dash",
       {"-e", "-lo", "vi", "-c", "it's", "name"},
       {},
       {"-e", "-lo", "vi", "-c",
        login_sh + "set +a; __qvx_script=$1; shift; exec '/usr/bin/dash' '-e' '-o' 'vi' -c -- \"$__qvx_script\" \"$0\" \"$@\"",
        "name", "it's"},
       {},
       true},
      {"dash -l -- script",
       "",
       "dash",
       {"-l", "--", "-script.sh", "a"},
       {},
       {"-l", "-c", login_sh + "exec '/usr/bin/dash' -- \"$0\" \"$@\"", "-script.sh", "a"},
       {},
       true},
      {"dash -lic", "", "dash", {"-lic", "echo"}, {}, {"-ic", "echo"}, {{"ENV", in("sh_login")}}, true},
      {"dash -n -l -c", "", "dash", {"-n", "-l", "-c", "echo"}, {}, {"-n", "-l", "-c", "echo"}, {}, false},
      {"zsh --login -c", "", "zsh", {"--login", "-c", "echo"}, {}, {"--login", "-c", "echo"},
       {{"ZDOTDIR", in("zsh")}}, true},
      {"zsh -f -l -c", "", "zsh", {"-f", "-l", "-c", "echo"}, {}, {"-f", "-l", "-c", "echo"}, {{"ZDOTDIR", ""}}, false},
      {"zsh -c: no login shell", "", "zsh", {"-c", "echo"}, {}, {"-c", "echo"}, {{"ZDOTDIR", ""}}, false},
      {"bash -c", "", "bash", {"-c", "echo"}, {}, {"-c", "echo"}, {{"BASH_ENV", ""}}, false},
      {"bash, interactive", "", "bash", {}, {}, {"--noprofile", "--norc", "-i"}, {{"ENV", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object options;
    if (!c.shell.empty()) {
      host->shell_path = c.shell;
      options["interactiveShell"] = true;
    }
    json::object given;
    for (const auto& [key, value] : c.given) given[key] = value;
    options["env"] = std::move(given);
    json::object params;
    params["id"] = "p";
    params["command"] = c.command;
    json::array args;
    for (const auto& a : c.args) args.emplace_back(a);
    params["args"] = std::move(args);
    params["options"] = std::move(options);
    auto plan = via_json::plan(*host, "conn:a", params, false);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->launch.line.args, c.expected_args);
    std::map<std::string, std::string> env;
    for (const auto& e : plan->launch.env) env.emplace(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
    for (const auto& [key, value] : c.expected_env) {
      EXPECT_EQ(env.contains(key) ? env.at(key) : std::string(), value) << key;
    }
    EXPECT_EQ(env.contains("QVX_PATH_PREPEND") ? env.at("QVX_PATH_PREPEND") : "",
              c.adapted ? plan->launch.search_path : "");
  }
}

}  // namespace
