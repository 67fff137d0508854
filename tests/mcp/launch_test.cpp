// Starting a local server: which program runs with which arguments, environment and working
// folder, what a failed start says, and that dropping the server leaves nothing of its tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <atomic>
#include <fstream>
#include <memory>
#include <map>
#include <set>

#include "../support/temp_dir.hpp"
#include "../support/time_scale.hpp"
#include "mcp/server.hpp"
#include "support.hpp"
#include "sys/orphans.hpp"

namespace {

namespace fs = std::filesystem;
using mcp_test::FakeEnvironment;

// As the application does: orphans of the servers started here come back to this process.
const bool kSubreaper = sys::orphans::become_subreaper();

void write_file(const fs::path& file, const std::string& text,
                fs::perms mode = fs::perms::owner_all) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, mode);
}

// A machine with Node.js, Python, npm scripts and uvx only in the second search directory.
class Launch : public testing::Test {
 protected:
  Launch() {
    write_file(dir_ / "node/bin/node", "");
    write_file(dir_ / "python/bin/python3", "");
    write_file(dir_ / "cli/npx-cli.js", "");
    fs::create_directories(dir_ / "first");
    write_file(dir_ / "second/uvx", "");
    env_.node = (dir_ / "node/bin/node").string();
    env_.python = (dir_ / "python/bin/python3").string();
    env_.npm_script = dir_ / "cli";
    env_.command_path = {(dir_ / "first").string(), (dir_ / "second").string()};
    env_.resources = dir_ / "resources";
  }

  common::Result<mcp::Launch> prepare(const std::string& json) {
    auto config = mcp::read_local_config(boost::json::parse(json));
    EXPECT_TRUE(config) << json;
    return mcp::prepare_launch(env_.application(selections_), *config);
  }

  test_support::TempDir dir_;
  FakeEnvironment env_;
  std::shared_ptr<std::atomic<int>> selections_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(Launch, ProgramChoice) {
  const std::string node = env_.node.value();
  const std::string python = env_.python.value();
  const std::string npx = (dir_ / "cli/npx-cli.js").string();
  struct Case {
    std::string config;
    std::vector<std::string> argv;  // empty: fails with `error`
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"command":"node","args":["s.js"]})", {node, "s.js"}, ""},
      {R"({"command":"nodejs"})", {node}, ""},
      {R"({"command":"npx","args":["-y","pkg"]})", {node, npx, "-y", "pkg"}, ""},
      {R"({"command":"python","args":["-m","srv"]})", {python, "-m", "srv"}, ""},
      {R"({"command":"python3"})", {python}, ""},
      {R"({"command":"uvx","args":["srv"]})", {(dir_ / "second/uvx").string(), "srv"}, ""},
      {R"({"command":"uv"})", {}, std::string(mcp::kUvMissing)},
      {R"({"command":"my-server","args":["a"]})", {"my-server", "a"}, ""},
      {R"({"command":" npx"})", {" npx"}, ""},
      {R"({"command":"NPX"})", {"NPX"}, ""},
      {R"({"command":"   "})", {}, std::string(mcp::kEmptyCommand)},
  };
  for (const auto& c : cases) {
    auto launch = prepare(c.config);
    if (c.argv.empty()) {
      ASSERT_FALSE(launch) << c.config;
      EXPECT_EQ(launch.error(), c.error) << c.config;
    } else {
      ASSERT_TRUE(launch) << c.config << ": " << launch.error();
      EXPECT_EQ(launch->argv, c.argv) << c.config;
      EXPECT_EQ(launch->program, c.argv.front()) << c.config;
    }
  }
}

TEST_F(Launch, MissingRuntimesAndFailedSelections) {
  struct Case {
    std::string command;
    std::function<void(FakeEnvironment&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"node", [](FakeEnvironment& e) { e.node.reset(); }, std::string(mcp::kNodeMissing)},
      {"npx", [](FakeEnvironment& e) { e.node.reset(); }, std::string(mcp::kNodeMissing)},
      {"npm", [](FakeEnvironment& e) { e.npm_script.reset(); }, std::string(mcp::kNpmMissing)},
      {"python3", [](FakeEnvironment& e) { e.python.reset(); }, std::string(mcp::kPythonMissing)},
      // Both runtimes are selected for every launch: Python's failure stops npx too.
      {"npx", [](FakeEnvironment& e) { e.python_error = "Python 版本过旧，需要 3.10 或更高版本"; },
       "Python 版本过旧，需要 3.10 或更高版本"},
      {"my-server", [](FakeEnvironment& e) { e.node_error = "settings unreadable"; },
       "settings unreadable"},
      {"my-server", [](FakeEnvironment& e) { e.settings = boost::json::value(); },
       ""},  // null settings: default sources
  };
  for (const auto& c : cases) {
    FakeEnvironment env = env_;
    c.change(env);
    const auto launch =
        mcp::prepare_launch(env.application(), mcp::LocalConfig{.command = c.command});
    if (c.error.empty()) {
      EXPECT_TRUE(launch) << c.command;
    } else {
      ASSERT_FALSE(launch) << c.command;
      EXPECT_EQ(launch.error(), c.error) << c.command;
    }
  }
  // A blank command is refused before anything is selected.
  *selections_ = 0;
  EXPECT_FALSE(prepare(R"({"command":"   "})"));
  EXPECT_EQ(selections_->load(), 0);
  EXPECT_TRUE(prepare(R"({"command":"x"})"));
  EXPECT_EQ(selections_->load(), 2);
}

TEST_F(Launch, EnvironmentRegistriesThenPathThenTheConfigsEntries) {
  env_.settings = boost::json::parse(
      R"({"sources":{"npm":"https://npm.mirror/","pypi":"https://pypi.mirror/simple"}})");
  auto launch = prepare(R"({"command":"node"})");
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ(launch->variable("PATH"),
            (dir_ / "python/bin").string() + ":" + (dir_ / "node/bin").string() + ":" +
                (dir_ / "first").string() + ":" + (dir_ / "second").string() +
                ":/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(launch->variable("npm_config_registry"), "https://npm.mirror/");
  EXPECT_EQ(launch->variable("PIP_INDEX_URL"), "https://pypi.mirror/simple");
  EXPECT_EQ(launch->variable("UV_INDEX_URL"), "https://pypi.mirror/simple");
  EXPECT_EQ(launch->variable("HOME"), std::string(::getenv("HOME")));  // inherited

  auto replaced = prepare(
      R"({"command":"node","env":{"PATH":"/only","npm_config_registry":"https://mine/","X":"1"}})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->variable("PATH"), "/only");
  EXPECT_EQ(replaced->variable("npm_config_registry"), "https://mine/");
  EXPECT_EQ(replaced->variable("X"), "1");
  std::set<std::string> names;
  for (const auto& entry : replaced->environment) {
    EXPECT_TRUE(names.insert(entry.substr(0, entry.find('='))).second) << "repeated: " << entry;
  }

  // Without configured sources the defaults of the local environment apply; a folder with
  // ":" cannot be joined into PATH.
  env_.settings = boost::json::object();
  env_.command_path = {"/a:b"};
  const auto colon = prepare(R"({"command":"node"})");
  ASSERT_FALSE(colon);
  EXPECT_EQ(colon.error(), "path segment contains separator `:`");

  // Texts the system cannot carry.
  env_.command_path = {"/usr/bin"};
  const auto bad_name = prepare(R"({"command":"x","env":{"A=B":"1"}})");
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error(), "无法启动本地 MCP: 环境变量名称无效: A=B");
  const auto nul = mcp::prepare_launch(
      env_.application(), mcp::LocalConfig{.command = "x", .args = {std::string("a\0b", 3)}});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "无法启动本地 MCP: 启动参数包含空字符");
}

TEST_F(Launch, WorkingFolder) {
  write_file(dir_ / "resources/local-mcp/b.js", "");
  struct Case {
    std::string config;
    std::optional<std::string> cwd;
  };
  const std::vector<Case> cases = {
      {R"({"command":"node","cwd":"relative/as/is"})", "relative/as/is"},
      {R"({"command":"node","args":["local-mcp/b.js"]})", (dir_ / "resources").string()},
      {R"({"command":"node","args":["x","local-mcp/b.js"]})", (dir_ / "resources").string()},
      // Only the first "local-mcp/" argument counts.
      {R"({"command":"node","args":["local-mcp/a.js","local-mcp/b.js"]})", std::nullopt},
      {R"({"command":"node","args":["b.js"]})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto launch = prepare(c.config);
    ASSERT_TRUE(launch) << c.config;
    EXPECT_EQ(launch->cwd, c.cwd) << c.config;
  }
}

TEST_F(Launch, StartFailures) {
  write_file(dir_ / "plain.txt", "not a program", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"command":" npx"})",
       "[MCP_COMMAND_MISSING] 未找到启动命令  npx，请安装对应工具并检查路径"},
      {R"({"command":"NPX"})",
       "[MCP_COMMAND_MISSING] 未找到启动命令 NPX，请安装对应工具并检查路径"},
      {R"({"command":"/bin/sh","cwd":")" + (dir_ / "missing").string() + R"("})",
       "[MCP_COMMAND_MISSING] 未找到启动命令 /bin/sh，请安装对应工具并检查路径"},
      {R"({"command":")" + (dir_ / "plain.txt").string() + R"("})",
       "无法启动本地 MCP: " + common::os_error(EACCES)},
  };
  for (const auto& c : cases) {
    auto launch = prepare(c.config);
    ASSERT_TRUE(launch) << c.config;
    const auto started = mcp::start(*launch);
    ASSERT_FALSE(started) << c.config;
    EXPECT_EQ(started.error(), c.error) << c.config;
  }
}

// A bare name is looked up along the server's own PATH (here set by env), not the host's.
TEST_F(Launch, BareNameFoundOnTheServersPath) {
  write_file(dir_ / "tools/only-here", "#!/bin/sh\necho \"ran in $PWD\"\n");
  env_.command_path = {"/usr/bin", "/bin"};
  auto launch = prepare(R"({"command":"only-here","cwd":")" + dir_.path().string() +
                        R"(","env":{"PATH":")" + (dir_ / "tools").string() + R"("}})");
  ASSERT_TRUE(launch);
  auto server = mcp::start(*launch);
  ASSERT_TRUE(server) << server.error();
  auto out = server->take_stdout();
  const int flags = ::fcntl(out.get(), F_GETFL);
  ::fcntl(out.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(out.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(text, "ran in " + dir_.path().string() + "\n");
}

// The server leads its own session and group and holds only its three pipes.
TEST_F(Launch, OwnSessionOnlyThreePipes) {
  auto launch = prepare(R"({"command":"/bin/sleep","args":["30"]})");
  ASSERT_TRUE(launch);
  auto server = mcp::start(*launch);
  ASSERT_TRUE(server) << server.error();
  const pid_t pid = server->pid();
  // Wait for the exec to have replaced the spawned image (until then the child may still hold
  // the launcher's descriptors).
  const auto end = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
  while (mcp_test::command_line(pid).find("sleep") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(mcp_test::command_line(pid).find("sleep"), std::string::npos) << "the server never ran";
  // The program may hold a file of its own for a moment while it starts (its locale data);
  // a descriptor handed down by the launcher would stay, so the listing is read until it
  // holds only the three pipes, and what stays past the deadline fails.
  const auto listing = [pid] {
    std::map<std::string, std::string> fds;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
      fds[entry.path().filename().string()] = fs::read_symlink(entry.path(), error).string();
    }
    return fds;
  };
  std::map<std::string, std::string> fds = listing();
  while (fds.size() != 3 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fds = listing();
  }
  std::set<std::string> names;
  for (const auto& [name, target] : fds) {
    names.insert(name);
    EXPECT_EQ(target.rfind("pipe:", 0), 0u) << name << " -> " << target;
  }
  EXPECT_EQ(names, (std::set<std::string>{"0", "1", "2"}));
  const auto snapshot = sys::process_tree::snapshot();
  for (const auto& e : snapshot) {
    if (e.pid != pid) continue;
    EXPECT_EQ(e.sid, pid);
    EXPECT_EQ(e.pgrp, pid);
  }
  server->terminate();
  EXPECT_EQ(server->pid(), -1);
  EXPECT_TRUE(test_support::ended_within(pid, std::chrono::milliseconds(0)));
}

// Dropping a server kills its child, its grandchild, a daemon that left the session but
// kept standard error, and the server itself, and reaps the server.
TEST_F(Launch, DroppingKillsTheWholeTree) {
  const auto script = dir_ / "tree.py";
  write_file(script, R"PY(
import os, sys, time
pids = open(sys.argv[1], "a", buffering=1)
child = os.fork()
if child == 0:
    grandchild = os.fork()
    if grandchild == 0:
        pids.write(f"{os.getpid()}\n"); time.sleep(300); os._exit(0)
    pids.write(f"{os.getpid()}\n"); time.sleep(300); os._exit(0)
daemon = os.fork()
if daemon == 0:
    os.setsid()
    if os.fork() == 0:
        # Keeps only standard error of the server's streams.
        devnull = os.open("/dev/null", os.O_RDWR)
        os.dup2(devnull, 0); os.dup2(devnull, 1)
        pids.write(f"{os.getpid()}\n"); time.sleep(300); os._exit(0)
    os._exit(0)
os.waitpid(daemon, 0)
pids.write(f"{os.getpid()}\n")
time.sleep(300)
)PY");
  const auto pid_file = dir_ / "pids";
  auto launch = mcp::prepare_launch(env_.application(),
                                    mcp::LocalConfig{.command = mcp_test::python3(),
                                                     .args = {script.string(), pid_file.string()}});
  ASSERT_TRUE(launch);
  std::vector<pid_t> pids;
  pid_t server_pid = -1;
  {
    auto server = mcp::start(*launch);
    ASSERT_TRUE(server) << server.error();
    server_pid = server->pid();
    pids = mcp_test::wait_for_pids(pid_file, 4);
    ASSERT_EQ(pids.size(), 4u);
  }
  for (const pid_t pid : pids)
    EXPECT_TRUE(test_support::ended_within(pid)) << pid << " " << mcp_test::command_line(pid);
  // Reaped: not even a zombie is left under our pid.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(server_pid)));
}

// A grandchild that daemonised for good (a new session, a double fork, every descriptor
// closed) holds nothing of the server's: it still ends with the server and is reaped.
TEST_F(Launch, DroppingKillsADaemonThatClosedEverything) {
  ASSERT_TRUE(kSubreaper);
  const auto script = dir_ / "daemon.py";
  write_file(script, R"PY(
import os, sys, time
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.closerange(0, 1 << 16)
        with open(sys.argv[1] + ".tmp", "w") as f:
            f.write(f"{os.getpid()}\n")
        os.rename(sys.argv[1] + ".tmp", sys.argv[1])
        time.sleep(300)
    os._exit(0)
time.sleep(300)
)PY");
  const auto pid_file = dir_ / "daemon";
  auto launch = mcp::prepare_launch(env_.application(),
                                    mcp::LocalConfig{.command = mcp_test::python3(),
                                                     .args = {script.string(), pid_file.string()}});
  ASSERT_TRUE(launch);
  pid_t daemon = -1;
  {
    auto server = mcp::start(*launch);
    ASSERT_TRUE(server) << server.error();
    const auto pids = mcp_test::wait_for_pids(pid_file, 1);
    ASSERT_EQ(pids.size(), 1u);
    daemon = pids[0];
    ASSERT_FALSE(test_support::ended_within(daemon, std::chrono::milliseconds(0)));
    const auto entry = sys::process_tree::read(daemon);
    ASSERT_TRUE(entry);
    ASSERT_NE(entry->sid, server->pid());
  }
  EXPECT_TRUE(test_support::reaped_within(daemon))
      << daemon << " " << mcp_test::command_line(daemon);
}

}  // namespace
