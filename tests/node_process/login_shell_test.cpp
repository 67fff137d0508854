// The search path of login shells started by spawn, with the machine's real /etc/profile and
// real bash, dash and zsh: after every start-up file has run, PATH starts with the entries the
// child was given, in their order.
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
// command cannot show ("QX%sV" there, "QX1V" in the output).
constexpr const char* kReport =
    "printf 'QX%sV<%s>\\n' 1 \"$PATH\"; "
    "printf 'QX%sF<%s>\\n' 1 \"${QVX_T_FILES-}\"; "
    "printf 'QX%sN<%s>\\n' 1 \"$(command -v node)\"; "
    "printf 'QX%sE<%s|%s|%s|%s>\\n' 1 \"${QVX_PATH_PREPEND-unset}\" \"${BASH_ENV-unset}\" \"${ENV-unset}\" "
    "\"${ZDOTDIR-unset}\"";

// A start-up file that notes that it ran.
std::string marks(const std::string& name) {
  return "QVX_T_FILES=\"${QVX_T_FILES-} " + name + "\"; export QVX_T_FILES\n";
}

struct Report {
  std::string path, files, node, leftovers;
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

class LoginShell : public testing::Test {
 protected:
  LoginShell() : host(std::make_shared<FakeHost>(dir.path())), home(dir.path() / "home") {
    host->python_path = dir.path() / "python" / "bin" / "python3";
    host->paths = {(dir.path() / "login-path").string(), "/usr/local/bin", "/usr/bin", "/bin"};
    write_file(host->root / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(host->root / ".venv" / "bin");

    // The user's files: they run the system's profile where a real account's do, add a folder
    // of their own in front, note that they ran and set a prompt the test waits for.
    write_file(home / ".profile", marks("profile") +
                                      "PATH=/profile/bin:$PATH\n"
                                      "if [ -n \"${BASH_VERSION-}\" ] && [ -f \"$HOME/.bashrc\" ]; then . "
                                      "\"$HOME/.bashrc\"; fi\n");
    write_file(home / ".bashrc", marks("bashrc") + "PS1='qvx-ready$ '\n");
    write_file(home / ".shrc", marks("shrc") + "PS1='qvx-ready$ '\n");
    write_file(home / "bash-env", marks("bash_env"));
    write_file(home / ".zshenv", marks("zshenv"));
    write_file(home / ".zprofile", "emulate sh -c '. /etc/profile'\n" + marks("zprofile") + "PATH=/profile/bin:$PATH\n");
    write_file(home / ".zshrc", marks("zshrc") + "PS1='qvx-ready%# '\n");
    write_file(home / ".zlogin", marks("zlogin"));
    for (const char* name : {".zshenv", ".zprofile", ".zlogin"}) {
      write_file(home / "zdot" / name, std::string(name) == ".zprofile"
                                           ? "emulate sh -c '. /etc/profile'\n" + marks("z:zprofile") +
                                                 "PATH=/profile/bin:$PATH\n"
                                           : marks(std::string("z:") + (name + 1)));
    }
  }

  // Runs the request to its end (typing the report into an interactive shell) and reads what
  // the shell printed; `planned` is the PATH the child was started with.
  Report run(const std::string& id, json::object params, bool interactive, std::string& planned) {
    params["id"] = id;
    auto& env = params["options"].as_object()["env"].as_object();
    env["HOME"] = home.string();
    auto plan = via_json::plan(*host, "conn:a", params, false);
    EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error());
    if (!plan) return {};
    planned = plan->launch.search_path;
    auto started = via_json::spawn(host, "conn:a", params, false);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (!started) return {};
    if (interactive) {
      EXPECT_TRUE(host->wait_output(id, "qvx-ready")) << host->output(id);
      json::object input;
      input["id"] = id;
      input["text"] = std::string(kReport) + "; exit\n";
      EXPECT_TRUE(via_json::input(*host, "conn:a", json::value(input)).has_value());
    }
    EXPECT_EQ(host->wait_exit(id), 0) << host->output(id);
    const std::string output = host->output(id);
    return {field(output, 'V'), field(output, 'F'), field(output, 'N'), field(output, 'E')};
  }

  TempDir dir;
  std::shared_ptr<FakeHost> host;
  fs::path home;
};

json::object request(const std::string& command, std::vector<std::string> args, bool terminal, json::object env) {
  json::object params;
  params["command"] = command;
  json::array list;
  for (auto& a : args) list.emplace_back(a);
  params["args"] = std::move(list);
  json::object options;
  if (terminal) options["interactiveShell"] = true;
  options["env"] = std::move(env);
  params["options"] = std::move(options);
  return params;
}

TEST_F(LoginShell, PathStartsWithTheChildsEntriesAfterTheProfile) {
  ASSERT_TRUE(fs::exists("/usr/bin/zsh")) << "zsh is installed by scripts/install-deps.sh --test";
  ASSERT_TRUE(fs::exists("/etc/profile"));
  const std::string zdot = (home / "zdot").string();
  struct Case {
    const char* name;
    std::string shell;    // the user's shell, for a terminal ("interactiveShell")
    std::string command;  // else the command run with "-lc"
    std::vector<std::pair<std::string, std::string>> env;
    std::string files;      // the user's start-up files that ran, in order
    std::string leftovers;  // QVX_PATH_PREPEND, BASH_ENV, ENV and ZDOTDIR at the end
  };
  const std::vector<Case> cases = {
      {"bash terminal", "/bin/bash", "", {}, " profile bashrc", "unset|unset|unset|unset"},
      {"bash -lc", "", "bash", {{"BASH_ENV", (home / "bash-env").string()}}, " profile bashrc bash_env",
       "unset|" + (home / "bash-env").string() + "|unset|unset"},
      {"dash terminal", "/bin/dash", "", {{"ENV", (home / ".shrc").string()}}, " profile shrc",
       "unset|unset|" + (home / ".shrc").string() + "|unset"},
      {"sh -lc", "", "sh", {}, " profile", "unset|unset|unset|unset"},
      {"dash -lc", "", "dash", {}, " profile", "unset|unset|unset|unset"},
      {"zsh terminal", "/usr/bin/zsh", "", {}, " zshenv zprofile zshrc zlogin", "unset|unset|unset|unset"},
      {"zsh -lc with the user's ZDOTDIR", "", "zsh", {{"ZDOTDIR", zdot}}, " z:zshenv z:zprofile z:zlogin",
       "unset|unset|unset|" + zdot},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool terminal = !c.shell.empty();
    if (terminal) host->shell_path = c.shell;
    json::object env;
    for (const auto& [key, value] : c.env) env[key] = value;
    std::string planned;
    const auto report = terminal ? run("t" + std::to_string(n++), request("ignored", {}, true, env), true, planned)
                                 : run("c" + std::to_string(n++), request(c.command, {"-lc", kReport}, false, env),
                                       false, planned);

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
    EXPECT_EQ(report.path.rfind(planned + ":", 0), 0u) << report.path;
    const auto entries = split(report.path);
    EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()).size(), entries.size()) << report.path;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "/profile/bin"), entries.end()) << report.path;
    EXPECT_EQ(report.files, c.files);
    EXPECT_EQ(report.node, host->node_path.string());
    EXPECT_EQ(report.leftovers, c.leftovers);
  }
}

// The start-up files are written once into a private folder.
TEST(ShellStartup, FolderIsPrivate) {
  const auto folder = process::shell_startup_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const char* name : {"bashrc", "bash_env", "env.sh", "login.sh", "zsh/.zshenv", "zsh/.zprofile",
                           "zsh/.zshrc", "zsh/.zlogin"}) {
    EXPECT_TRUE(fs::is_regular_file(*folder / name)) << name;
    EXPECT_EQ(fs::status(*folder / name).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << name;
  }
  // Files someone removed are written again; a folder someone removed is made anew.
  fs::remove(*folder / "bashrc");
  EXPECT_EQ(process::shell_startup_folder(), folder);
  EXPECT_TRUE(fs::is_regular_file(*folder / "bashrc"));
  fs::remove_all(*folder);
  const auto again = process::shell_startup_folder();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::is_regular_file(*again / "zsh" / ".zlogin"));
}

}  // namespace

namespace {

// How each kind of login shell is started; shells that keep PATH through their start-up, and
// commands that are not login shells, are left as the request has them.
TEST(ShellStartup, CommandLinesAndEnvironment) {
  TempDir dir;
  auto host = std::make_shared<FakeHost>(dir.path());
  const auto folder = process::shell_startup_folder();
  ASSERT_TRUE(folder.has_value());
  struct Case {
    const char* name;
    std::string shell;  // a terminal of this user shell; empty: a command
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> expected_args;
    std::string bash_env, env, zdotdir;  // "" for unset
    bool adapted;                        // QVX_PATH_PREPEND holds the child's PATH
  };
  const std::string bashrc = (*folder / "bashrc").string();
  const std::string prefix = "if [ -r '" + (*folder / "login.sh").string() + "' ]; then . '" +
                             (*folder / "login.sh").string() + "'; fi\n";
  const std::vector<Case> cases = {
      {"bash terminal", "/usr/bin/bash", "x", {}, {"--rcfile", bashrc, "-i"}, "", "", "", true},
      {"zsh terminal", "/usr/bin/zsh", "x", {}, {"-l", "-i"}, "", "", (*folder / "zsh").string(), true},
      {"dash terminal", "/usr/bin/dash", "x", {}, {"-l", "-i"}, "", (*folder / "env.sh").string(), "", true},
      {"fish terminal", "/usr/bin/fish", "x", {}, {"-l", "-i"}, "", "", "", false},
      {"bash -lc", "", "bash", {"-lc", "echo"}, {"-lc", "echo"}, (*folder / "bash_env").string(), "", "", true},
      {"sh -lc", "", "/bin/sh", {"-lc", "echo"}, {"-lc", prefix + "echo"}, "", "", "", true},
      {"bash -c", "", "bash", {"-c", "echo"}, {"-c", "echo"}, "", "", "", false},
      {"bash, interactive", "", "bash", {}, {"--noprofile", "--norc", "-i"}, "", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object options;
    if (!c.shell.empty()) {
      host->shell_path = c.shell;
      options["interactiveShell"] = true;
    }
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
    const auto value = [&](const char* key) { return env.contains(key) ? env.at(key) : std::string(); };
    EXPECT_EQ(value("BASH_ENV"), c.bash_env);
    EXPECT_EQ(value("ENV"), c.env);
    EXPECT_EQ(value("ZDOTDIR"), c.zdotdir);
    EXPECT_EQ(value("QVX_PATH_PREPEND"), c.adapted ? plan->launch.search_path : "");
  }
}

}  // namespace
