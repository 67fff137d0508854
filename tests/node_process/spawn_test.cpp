// spawn with a probe child that plays the shells, Node.js, npm and SSH.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "node_runtime/process/spawn.hpp"
#include "support.hpp"

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// Starts children through via_json::spawn against a FakeHost in a temporary folder and checks what
// they were given. The child is the probe, reached through links named like real programs; it
// prints its argv, environment, folder and terminal size, and run() waits for its exit and parses
// that report from the recorded output events. Refusals go to via_json directly and compare the
// error text. Tests change the host's fields before they spawn, and ids must differ within a test,
// because waiting and reading search all recorded events by id.
class Spawn : public testing::Test {
 protected:
  // These names exist only in tools_dir, so a child started by one of them proves that the child's
  // own search path was used. The npm and npx links matter only while no npm-cli.js or npx-cli.js
  // lies beside node.
  Spawn() : host(std::make_shared<FakeHost>(dir.path())) {
    link_probe(host->tools_dir / "bash");
    link_probe(host->tools_dir / "npm");
    link_probe(host->tools_dir / "npx");
    link_probe(host->tools_dir / "only-on-child-path");
  }

  // Runs a spawn to its end; returns the probe's report and the process's output.
  json::object run(const std::string& id, json::object params, bool ssh = false, std::string caller = "conn:a") {
    // `params` is a copy, so the caller's request stays without an id and can be sent again under
    // another one.
    params["id"] = id;
    auto started = via_json::spawn(host, caller, params, ssh);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    // Without this return a refused spawn would wait the full 30 seconds for an exit that cannot
    // come.
    if (!started) return {};
    // The probe exits with 0 unless PROBE_EXIT says otherwise; a timeout gives -1 and fails here
    // too.
    EXPECT_EQ(host->wait_exit(id), 0);
    return probe_report(host->output(id));
  }

  // at() throws on the empty report of a failed run, which also ends the test.
  static std::vector<std::string> argv(const json::object& report) {
    std::vector<std::string> out;
    for (const auto& a : report.at("argv").as_array()) out.emplace_back(a.as_string());
    return out;
  }
  // "<unset>" keeps a missing variable apart from one set to an empty text.
  static std::string var(const json::object& report, const char* key) {
    const auto* v = report.at("env").as_object().if_contains(key);
    return v == nullptr ? "<unset>" : std::string(v->as_string());
  }
  // The hook path as NODE_OPTIONS must carry it: quoted and escaped like a JSON string.
  std::string hook_literal() const {
    std::string quoted;
    common::json::write_string(quoted, host->hook_path.string());
    return quoted;
  }
  // The order is part of the expectation: tools first, then node's folder, then the three system
  // folders FakeHost starts with. A test that changes host->paths cannot use this.
  std::string base_path() const {
    return host->tools_dir.string() + ":" + host->node_path.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
  }

  // Declared before `host`, because members are built in this order and the host is made from
  // dir.path(). Destruction runs the other way, so the folder outlives the fixture's hold on the
  // host.
  TempDir dir;
  std::shared_ptr<FakeHost> host;
};

// Leaves "id" out on purpose: run() adds it, and tests that call via_json::spawn themselves set
// their own.
json::object request(const std::string& command, std::vector<std::string> args = {}, json::object options = {}) {
  json::object params;
  params["command"] = command;
  json::array list;
  for (auto& a : args) list.emplace_back(a);
  params["args"] = std::move(list);
  params["options"] = std::move(options);
  return params;
}

// Only the flag and the one argument after it reach the shell, so "ignored" is dropped. The number
// put in front must not count as an argument either, or "-lc" would no longer lead.
TEST_F(Spawn, ShellWithFlagRunsOneScriptNonInteractively) {
  auto params = request("bash", {"-lc", "npm run dev", "ignored"});
  params["args"].as_array().emplace(params["args"].as_array().begin(), 42);  // non-text: dropped
  const auto report = run("p", params);
  // "bash" is the probe on the child's own search path (the test's PATH does not have it).
  EXPECT_EQ(argv(report), (std::vector<std::string>{"bash", "-lc", "npm run dev"}));
  // A script run gets settings that keep programs from drawing or asking: a dumb terminal, CI and
  // no colour.
  EXPECT_EQ(var(report, "TERM"), "dumb");
  EXPECT_EQ(var(report, "CI"), "1");
  EXPECT_EQ(var(report, "NO_COLOR"), "1");
  // The script begins with the word npm, so progress is turned off under both spellings of the
  // variable.
  EXPECT_EQ(var(report, "NPM_CONFIG_PROGRESS"), "false");
  EXPECT_EQ(var(report, "npm_config_progress"), "false");
  EXPECT_EQ(var(report, "PATH"), base_path());
  EXPECT_EQ(report.at("cwd").as_string(), host->root.string());
  const auto first = host->events("p", "output").front();
  // rfind with position 0 matches only at the very start, so 0 means the first event begins with
  // the probe's own text.
  EXPECT_EQ(bytes_of(first.body).rfind("PROBE", 0), 0u);  // no interactive marker
  // The probe writes a bare "\n"; the carriage return is added by the terminal, which shows that
  // the child writes to one and not to a pipe.
  EXPECT_NE(host->output("p").find("}\r\n"), std::string::npos);
}

// A request that sets one spelling of the variable keeps its value, and the other spelling is not
// added beside it. Otherwise the child would see two settings that contradict each other.
TEST_F(Spawn, NpmProgressLeftToTheRequest) {
  json::object env;
  env["npm_config_progress"] = "true";
  json::object options;
  options["env"] = env;
  // The first word after Unicode white space decides.
  const auto report = run("p", request("bash", {"-c", "\u3000npx vite"}, options));
  EXPECT_EQ(var(report, "NPM_CONFIG_PROGRESS"), "<unset>");
  EXPECT_EQ(var(report, "npm_config_progress"), "true");
  // The whole first word has to match: "npmx" merely begins with npm and gets no progress setting.
  const auto other = run("q", request("bash", {"-c", "npmx run"}));
  EXPECT_EQ(var(other, "npm_config_progress"), "<unset>");
}

// One row of the command line table. `name` serves as the spawn id and as the trace text, so it
// must be unique among the rows.
struct LineCase {
  const char* name;
  std::string command;
  std::vector<std::string> args;
  bool interactive_shell;
  std::vector<std::string> expected_args;  // after argv[0]
  bool interactive;
  bool npm;
};

TEST_F(Spawn, CommandLineTable) {
  // The ".." stays in the expected text: the script is passed exactly as joined from node's
  // folder, not in normalized form.
  const fs::path script = host->node_path.parent_path() / ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  const fs::path npx_script = script.parent_path() / "npx-cli.js";
  // Only the presence of the scripts matters here, since "node" is the probe and never runs them.
  write_file(script, "// npm");
  write_file(npx_script, "// npx");
  // A shell runs a script only if a flag such as -c or /C is among its arguments; what stands
  // before the flag and after the script is dropped, so "-x -c 'echo hi' a b" becomes "-c 'echo
  // hi'". Without a flag the arguments are discarded and an interactive shell starts.
  // "interactiveShell" overrides command and arguments alike, and npm and npx become node with
  // their script first.
  const std::vector<LineCase> cases = {
      {"bare_shell", "bash", {}, false, {"--noprofile", "--norc", "-i"}, true, false},
      {"shell_without_flag", "bash", {"script.sh", "x"}, false, {"--noprofile", "--norc", "-i"}, true, false},
      {"flag_then_more", "bash", {"-x", "-c", "echo hi", "a", "b"}, false, {"-c", "echo hi"}, false, false},
      {"cmd_flag", "bash", {"/C", "dir"}, false, {"/C", "dir"}, false, false},
      {"login_shell", "anything", {"ignored"}, true, {"-l", "-i"}, true, false},
      {"npm_script", "npm", {"run", "dev"}, false, {script.string(), "run", "dev"}, false, true},
      {"npx_script", "npx", {"vite"}, false, {npx_script.string(), "vite"}, false, true},
      {"node", "node", {"server.js"}, false, {"server.js"}, false, false},
      {"bare_name_on_child_path", "only-on-child-path", {"1"}, false, {"1"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object options;
    // Set only when true, so the other rows also cover a request without the option.
    if (c.interactive_shell) options["interactiveShell"] = true;
    const auto report = run(c.name, request(c.command, c.args, options));
    // Stops before argv() would throw on an empty report.
    ASSERT_FALSE(report.empty());
    const auto got = argv(report);
    // argv[0] is skipped because it depends on how the program was resolved; the next test checks
    // it.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.expected_args);
    EXPECT_EQ(var(report, "TERM"), c.interactive ? "xterm-256color" : "dumb");
    EXPECT_EQ(var(report, "NPM_CONFIG_PROGRESS"), c.npm ? "false" : "<unset>");
    // The marker must arrive as an event of its own, ahead of anything the child prints, hence the
    // comparison with the whole first event.
    const auto first = bytes_of(host->events(c.name, "output").front().body);
    EXPECT_EQ(first == process::kInteractiveMarker, c.interactive);
    if (c.interactive) {
      EXPECT_EQ(first.size(), 18u);
      // CI is not forced for interactive terminals. The child inherits it from the test process,
      // so the expected value depends on where the tests run.
      const char* host_ci = std::getenv("CI");
      EXPECT_EQ(var(report, "CI"), host_ci != nullptr ? host_ci : "<unset>");
    }
  }
}

// Looks at argv[0], which the table leaves out. With the script in place npm is started as node,
// and "interactiveShell" picks the user's shell although the command says bash.
TEST_F(Spawn, ProgramsResolveToWhatTheTableNames) {
  // An empty file is enough, as the script is looked for and not read.
  write_file(host->node_path.parent_path() / ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  EXPECT_EQ(argv(run("npm", request("npm", {"-v"})))[0], host->node_path.string());
  EXPECT_EQ(argv(run("node", request("node", {})))[0], host->node_path.string());
  json::object login;
  login["interactiveShell"] = true;
  EXPECT_EQ(argv(run("shell", request("bash", {"-c", "x"}, login)))[0], host->shell_path.string());
}

// Nothing is written under node's lib folder here, so npm and npx fall back to the links in
// tools_dir. argv[0] stays the bare name, all arguments pass through, and progress is still off.
TEST_F(Spawn, NpmWithoutScriptRunsNpmFromTheChildPath) {
  const auto report = run("p", request("npm", {"install"}));
  EXPECT_EQ(argv(report), (std::vector<std::string>{"npm", "install"}));
  EXPECT_EQ(var(report, "npm_config_progress"), "false");
  const auto npx = run("q", request("npx", {"vite", "--port", "0"}));
  EXPECT_EQ(argv(npx), (std::vector<std::string>{"npx", "vite", "--port", "0"}));
  EXPECT_EQ(var(npx, "NPM_CONFIG_PROGRESS"), "false");
}

// A login shell gets the project's own programs ahead of the bundled ones: virtual environment,
// node_modules/.bin, tools, node, python, then the system folders.
TEST_F(Spawn, LoginShellSearchPath) {
  write_file(host->root / ".venv" / "pyvenv.cfg", "home = /usr/bin\n");
  fs::create_directories(host->root / ".venv" / "bin");
  // Neither this folder nor node_modules/.bin is created, yet both are expected in PATH: these
  // entries are listed without a check that they exist.
  host->python_path = dir.path() / "python" / "bin" / "python3";
  json::object options;
  options["interactiveShell"] = true;
  const auto report = run("p", request("zsh", {}, options));
  EXPECT_EQ(var(report, "PATH"), (host->root / ".venv" / "bin").string() + ":" +
                                     (host->root / "node_modules" / ".bin").string() + ":" + host->tools_dir.string() +
                                     ":" + host->node_path.parent_path().string() + ":" +
                                     (dir.path() / "python" / "bin").string() + ":/usr/local/bin:/usr/bin:/bin");

  // .venv/bin stays in place, so the second run shows that pyvenv.cfg decides whether the
  // environment counts.
  fs::remove(host->root / ".venv" / "pyvenv.cfg");
  const auto without_venv = run("q", request("zsh", {}, options));
  // The path must now begin with node_modules/.bin, with nothing before it.
  EXPECT_EQ(var(without_venv, "PATH").rfind((host->root / "node_modules" / ".bin").string() + ":", 0), 0u);
}

// Covers three treatments of request variables: NODE_OPTIONS is extended with the hook, PATH, TERM
// and CI are replaced by the spawn's own values, and the rest are passed on as text.
TEST_F(Spawn, EnvironmentFromTheRequest) {
  json::object env;
  env["NODE_OPTIONS"] = "--max-old-space-size=100";
  env["NUMBER"] = 5;
  env["FLAG"] = true;
  // The keys are given as b, a and expected as a, b: objects become JSON text with sorted keys.
  env["OBJECT"] = json::parse(R"({"b":1,"a":[2]})");
  env["PATH"] = "/evil";
  env["TERM"] = "vt100";
  env["CI"] = "0";
  json::object options;
  options["env"] = env;
  const auto report = run("p", request("node", {}, options));
  EXPECT_EQ(var(report, "NODE_OPTIONS"), "--max-old-space-size=100 --require " + hook_literal());
  EXPECT_EQ(var(report, "NUMBER"), "5");
  EXPECT_EQ(var(report, "FLAG"), "true");
  EXPECT_EQ(var(report, "OBJECT"), R"({"a":[2],"b":1})");
  EXPECT_EQ(var(report, "PATH"), base_path());
  EXPECT_EQ(var(report, "TERM"), "dumb");
  EXPECT_EQ(var(report, "CI"), "1");

  // With no NODE_OPTIONS in the request the value begins with the separating space, which is why
  // the expected text does too.
  const auto plain = run("q", request("node", {}));
  EXPECT_EQ(var(plain, "NODE_OPTIONS"), " --require " + hook_literal());
}

TEST_F(Spawn, HookPathIsWrittenAsAJsonString) {
  // The folder is not created; the probe ignores NODE_OPTIONS, so nothing tries to load the hook.
  host->hook_path = dir.path() / "run \"time\"" / "server-hook.cjs";
  const auto report = run("p", request("node", {}));
  // The escaped text is written out by hand instead of taken from hook_literal(), so the test does
  // not check the JSON writer against itself.
  EXPECT_EQ(var(report, "NODE_OPTIONS"),
            " --require \"" + (dir.path() / "run \\\"time\\\"" / "server-hook.cjs").string() + "\"");
}

TEST_F(Spawn, WorkingDirectory) {
  // Both folders must exist, because a missing working folder is refused.
  fs::create_directories(host->root / "web" / "app");
  json::object options;
  // The project is known to callers as /workspace; a relative path such as "web" below starts from
  // the same root.
  options["cwd"] = "/workspace/web/app";
  EXPECT_EQ(run("p", request("node", {}, options)).at("cwd").as_string(), (host->root / "web" / "app").string());
  options["cwd"] = "web";
  EXPECT_EQ(run("q", request("node", {}, options)).at("cwd").as_string(), (host->root / "web").string());
}

TEST_F(Spawn, TerminalSize) {
  struct SizeCase {
    json::value rows, cols;
    int expected_rows, expected_cols;
  };
  // A null leaves the member out. 65560 and 65616 are 65536 + 24 and 65536 + 80, so cutting them
  // to 16 bits would give 24 by 80, which looks just like the default; the bound gives 500 by
  // 1000. Negative numbers, fractions, text and booleans count as absent and take the default,
  // while 0 is a number and is raised to 1.
  const std::vector<SizeCase> cases = {
      {json::value(), json::value(), 24, 80},
      {40, 100, 40, 100},
      // Bounded as "resize" bounds them: at most 500 rows and 1000 columns, whatever the low
      // 16 bits of a larger number would give.
      {500, 1000, 500, 1000},
      {501, 1001, 500, 1000},
      {65560, 65616, 500, 1000},
      {65535, 65535, 500, 1000},
      {json::value(std::uint64_t{0xFFFFFFFFFFFFFFFF}), json::value(std::uint64_t{0x1000003E7}), 500, 1000},
      {-3, 2.5, 24, 80},
      {"30", true, 24, 80},
      {0, 65536, 1, 1000},  // never a terminal of zero rows or columns
  };
  int n = 0;
  for (const auto& c : cases) {
    json::object terminal;
    if (!c.rows.is_null()) terminal["rows"] = c.rows;
    if (!c.cols.is_null()) terminal["cols"] = c.cols;
    json::object options;
    options["terminal"] = terminal;
    // Each case needs its own id, or wait_exit would find the exit of an earlier one.
    const auto report = run("size" + std::to_string(n++), request("node", {}, options));
    EXPECT_EQ(report.at("rows").to_number<int>(), c.expected_rows) << json::serialize(terminal);
    EXPECT_EQ(report.at("cols").to_number<int>(), c.expected_cols) << json::serialize(terminal);
  }
}

// Each request must fail with its exact text and leave nothing behind in the process table.
TEST_F(Spawn, RefusedRequests) {
  fs::create_directories(host->root / "folder");
  write_file(host->root / "file.txt", "x");
  json::object missing_dir;
  missing_dir["cwd"] = "nowhere";
  json::object file_dir;
  file_dir["cwd"] = "file.txt";
  json::object outside;
  // An absolute path outside /workspace is turned down by FakeHost::scoped, whose text is expected
  // below.
  outside["cwd"] = "/etc";
  json::object bad_env;
  // A name containing "=" could not be told from its value, since the environment is a list of
  // NAME=value texts.
  bad_env["env"] = json::parse(R"({"A=B":"1"})");
  json::object env_options;
  env_options["env"] = bad_env["env"];
  // NUL bytes are refused before anything is looked at: the working folder "..\0" would
  // otherwise reach chdir as "..".
  const auto with = [](std::string_view key, json::value v) {
    json::object o;
    o[key] = std::move(v);
    return o;
  };
  using namespace std::string_literals;

  struct Refused {
    json::value params;
    std::string error;
  };
  // The s suffix keeps the NUL bytes, which a plain literal would cut off when made into a string.
  // In the bash case "-c" is found but nothing follows it, so there is no script to run.
  const std::vector<Refused> cases = {
      {json::parse(R"({"command":"node"})"), "缺少参数 id"},
      {json::parse(R"({"id":"x","command":5})"), "缺少参数 command"},
      {json::parse("[]"), "缺少参数 id"},
      {json::value(request("bash", {"echo", "-c"})), "缺少命令内容"},
      {json::value(request("node", {}, missing_dir)), "终端工作目录不存在或不是文件夹"},
      {json::value(request("node", {}, file_dir)), "终端工作目录不存在或不是文件夹"},
      {json::value(request("node", {}, outside)), "路径超出项目范围"},
      {json::value(request("node", {}, env_options)), "环境变量名无效: A=B"},
      {json::value(request("no-such-program-here", {})), "no-such-program-here: No such file or directory (os error 2)"},
      {json::value(request("node\0x"s, {})), "参数 command 包含空字符"},
      {json::value(request("node", {"ok", "a\0b"s})), "参数 args 包含空字符"},
      {json::value(request("node", {}, with("cwd", json::value("..\0/x"s)))), "路径包含空字符"},
      {json::value(request("node", {}, with("cwd", json::value("\0"s)))), "路径包含空字符"},
      {json::value(request("node", {}, with("env", json::object{{"A\0B"s, "1"}}))), "参数 env 包含空字符"},
      {json::value(request("node", {}, with("env", json::object{{"A", "1\0"s}}))), "参数 env 包含空字符"},
  };
  for (const auto& c : cases) {
    json::value params = c.params;
    // request() sets no id, so one is added here, except where its absence is the point. The "[]"
    // case is no object and goes in as it is.
    if (params.is_object() && !params.as_object().contains("id") && c.error != "缺少参数 id") params.as_object()["id"] = "x";
    const auto result = via_json::spawn(host, "conn:a", params, false);
    ASSERT_FALSE(result.has_value()) << json::serialize(params);
    EXPECT_EQ(result.error(), c.error);
  }
  // This includes the program that does not exist: a failed start must not keep its id taken.
  EXPECT_TRUE((*host->processes().lock())->empty());
}

TEST_F(Spawn, NodePathWithoutParent) {
  // std::filesystem gives "/" as the parent of "/", not an empty path, so testing parent_path()
  // for emptiness would not catch this.
  host->node_path = "/";
  auto params = request("npm", {});
  params["id"] = "x";
  const auto result = via_json::spawn(host, "conn:a", params, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Node 路径无效");
}

TEST_F(Spawn, SearchPathEntryWithColon) {
  // PATH has no way to escape a colon: "a:b" would be read as two folders, so the spawn is refused
  // instead.
  host->tools_dir = dir.path() / "a:b";
  auto params = request("node", {});
  params["id"] = "x";
  const auto result = via_json::spawn(host, "conn:a", params, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "path segment contains separator `:`");
}

// SSH output goes to the caller alone, so a spawn needs a caller with a live sink. The request's
// command, environment and folder do not reach the child; program, arguments and folder come from
// ssh_command().
TEST_F(Spawn, SshTerminalBelongsToItsCaller) {
  host->live.insert("conn:a");
  json::object ssh;
  ssh["source"] = "config";
  ssh["alias"] = "box";
  json::object env;
  env["EXTRA"] = "no";
  json::object options;
  options["ssh"] = ssh;
  options["env"] = env;
  options["cwd"] = "nowhere";  // not used by SSH terminals
  auto params = request("npm", {}, options);
  params["id"] = "s";
  // The probe also prints a port marker: SSH output is never scanned for ports.
  ::setenv("PROBE_MODE", "port", 1);
  // PROBE_MODE is set in the test's own environment because request variables are not passed to
  // SSH children. It is unset before the first assertion, so a failure cannot leave it set for
  // later tests.
  const auto started = via_json::spawn(host, "conn:a", params, true);
  ::unsetenv("PROBE_MODE");
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(host->wait_exit("s"), 0);
  const auto report = probe_report(host->output("s"));
  EXPECT_EQ(argv(report), (std::vector<std::string>{QVX_PROBE, "-t", "dest"}));
  // This is the folder named in the SshCommand, the base of the temporary tree and not the project
  // root.
  EXPECT_EQ(report.at("cwd").as_string(), dir.path().string());
  EXPECT_EQ(var(report, "TERM"), "xterm-256color");
  EXPECT_EQ(var(report, "EXTRA"), "<unset>");
  EXPECT_EQ(var(report, "npm_config_progress"), "false");
  // Only command_path() is used; the tools and node folders are left out.
  EXPECT_EQ(var(report, "PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(bytes_of(host->events("s", "output").front().body), process::kInteractiveMarker);
  for (const auto& e : host->events("s")) EXPECT_EQ(e.to, std::optional<std::string>("conn:a"));
  EXPECT_TRUE(host->events("", "port").empty());

  // A fresh id, so that the refusal can only come from "conn:gone" having no live sink.
  params["id"] = "t";
  const auto refused = via_json::spawn(host, "conn:gone", params, true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "终端已关闭或标识已存在");
  params.erase("options");
  const auto unconfigured = via_json::spawn(host, "conn:a", params, true);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error(), "缺少参数 source");
}

// "options"."ssh" is read once, where a "spawn_ssh" request enters: a malformed target is
// refused there with the text of its first bad member, and the terminal is asked for the
// target as read. "spawn" does not read it.
TEST_F(Spawn, SshTargetIsReadWhereTheRequestEnters) {
  using namespace std::string_literals;
  // A null leaves "ssh" out altogether, which makes the first case below a request without the
  // member.
  const auto params = [](json::value ssh) {
    json::object options;
    if (!ssh.is_null()) options["ssh"] = std::move(ssh);
    return json::value{{"id", "s"}, {"command", "bash"}, {"options", std::move(options)}};
  };
  struct Case {
    json::value ssh;
    std::string error;
  };
  // "source" is checked before "alias", and a null or non-text member counts as missing.
  const Case refused[] = {
      {nullptr, "缺少参数 source"},
      {"openssh:web", "缺少参数 source"},
      {json::value{{"alias", "web"}}, "缺少参数 source"},
      {json::value{{"source", 1}, {"alias", "web"}}, "缺少参数 source"},
      {json::value{{"source", "openssh"}}, "缺少参数 alias"},
      {json::value{{"source", "openssh"}, {"alias", nullptr}}, "缺少参数 alias"},
      {json::value{{"source", "open\0ssh"s}, {"alias", "web"}}, "参数 source 包含空字符"},
      {json::value{{"source", "openssh"}, {"alias", "web\0"s}}, "参数 alias 包含空字符"},
  };
  for (const auto& c : refused) {
    const auto request = via_json::spawn_request(params(c.ssh), true);
    ASSERT_FALSE(request.has_value()) << json::serialize(c.ssh);
    EXPECT_EQ(request.error(), c.error) << json::serialize(c.ssh);
    // The same malformed target passes as a plain "spawn", which does not look at it.
    const auto plain = via_json::spawn_request(params(c.ssh), false);
    EXPECT_TRUE(plain.has_value()) << json::serialize(c.ssh);
  }

  const auto target = json::value{{"source", "vscode"}, {"alias", "box"}, {"label", "ignored"}};
  const auto request = via_json::spawn_request(params(target), true);
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->ssh_target, (process::SshTarget{.source = "vscode", .alias = "box"}));
  // Cleared so that the comparison below also proves that the plan asks for the target exactly
  // once.
  host->ssh_targets.clear();
  ASSERT_TRUE(via_json::plan(*host, "conn:a", params(target), true).has_value());
  EXPECT_EQ(host->ssh_targets, std::vector<process::SshTarget>{request->ssh_target});
}

TEST_F(Spawn, PortsOfANodeProcess) {
  json::object env;
  env["PROBE_MODE"] = "port";
  // The sign and the leading zero are accepted: the events must carry the plain number 5173.
  env["PROBE_PORT"] = "+05173";
  json::object options;
  options["env"] = env;
  run("p", request("node", {}, options));
  // Port events carry no "id", so they are selected by type alone. run() has already waited for
  // the exit, which comes after them.
  const auto events = host->events("", "port");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::value(events[0].body), json::parse(R"({"type":"port","port":5173,"state":"open","host":"127.0.0.1"})"));
  // The probe prints only an "open" marker; the "close" is made for it when the process ends.
  EXPECT_EQ(json::value(events[1].body), json::parse(R"({"type":"port","port":5173,"state":"close","host":"127.0.0.1"})"));
  EXPECT_TRUE((*host->ports().lock())->empty());
  // The marker never reaches the cleaned output, and "exit" comes last.
  EXPECT_EQ(host->output("p").find("\x1b"), std::string::npos);
}

}  // namespace
