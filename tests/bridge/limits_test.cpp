// The bridge when the system refuses threads: its start with the task limit reached, and the
// application's bridge in a process of its own (bridge_host), pressed from outside: its tasks
// capped by a pids cgroup while clients connect and ask for MCP work, and a client that never
// reads a large answer but keeps pinging.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "bridge/server.hpp"
#include "bridge/state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "support.hpp"
#include "../support/memory.hpp"
#include "../support/pids_group.hpp"
#include "../support/temp_dir.hpp"
#include "../support/thread_limit.hpp"
#include "../support/time_scale.hpp"
#include "../support/ws_client.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using boost::json::array;
using boost::json::object;
using Json = boost::json::value;
using Clock = std::chrono::steady_clock;

bool write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A time as bridge_host's arguments take it.
std::string ms(std::chrono::milliseconds limit) { return std::to_string(limit.count()); }

// The Python the MCP servers and the selection run on: the system's, not a version manager's
// shim (a script that starts further programs).
std::string python3() {
  for (const char* candidate : {"/usr/bin/python3", "/usr/local/bin/python3", "/bin/python3"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "python3";
}

// A private HOME with the folders the host uses: XDG folders, "bin" (first on the host's PATH)
// with a Node.js stand-in that answers the version and the probe, the environment settings
// choosing it and the system's Python, and a local MCP server in Python.
class Home {
 public:
  Home() {
    for (const char* folder : {"home", "data", "config", "cache", "run", "bin"}) {
      fs::create_directories(dir_ / folder);
    }
    const auto node = bin() / "node";
    write_file(node,
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  --version) echo v22.12.0 ;;\n"
               "  -p) echo \"{\\\"version\\\":\\\"22.12.0\\\",\\\"path\\\":\\\"$0\\\"}\" ;;\n"
               "esac\n");
    fs::permissions(node, fs::perms::owner_all);
    write_file(bin() / "npm", "");
    const auto runtime = dir_ / "data/ai.quorvane.desktop/runtime";
    fs::create_directories(runtime);
    write_file(runtime / "environment.json",
               common::json::write(object{{"node", node.string()}, {"python", python3()}}));
    write_file(dir_ / "server.py", R"PY(
import json, sys
def send(o):
    sys.stdout.write(json.dumps(o) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"protocolVersion": "2025-06-18", "capabilities": {}}})
    elif m["method"] == "tools/list":
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [{"name": "echo", "inputSchema": {"type": "object"}}]}})
    else:
        send({"jsonrpc": "2.0", "id": m["id"], "result": {"content": [{"type": "text", "text": "echoed"}]}})
)PY");
  }

  const fs::path& path() const { return dir_.path(); }
  fs::path bin() const { return dir_ / "bin"; }
  // The local MCP server's configuration.
  Json mcp_config() const {
    return object{{"args", array{(dir_ / "server.py").string()}}, {"command", python3()}};
  }

 private:
  test_support::TempDir dir_;
};

// bridge_host started under `home` with `args`: its port once it listens, its memory, whether
// it still runs. Dropping it closes the host's input, which ends it; one that does not end is
// killed.
class Host {
 public:
  explicit Host(const Home& home, std::vector<std::string> args = {}) {
    std::vector<std::string> env;
    const std::map<std::string, std::string> own = {
        {"HOME", (home.path() / "home").string()},
        {"XDG_DATA_HOME", (home.path() / "data").string()},
        {"XDG_CONFIG_HOME", (home.path() / "config").string()},
        {"XDG_CACHE_HOME", (home.path() / "cache").string()},
        {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const auto name = text.substr(0, text.find('='));
      if (own.count(name) == 0 && name != "PATH") env.push_back(text);
    }
    for (const auto& [name, value] : own) env.push_back(name + "=" + value);
    const char* path = std::getenv("PATH");
    env.push_back("PATH=" + home.bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = QVX_BRIDGE_HOST;
    std::vector<char*> argv{program};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    port_ = read_port(out[0]);
    ::close(out[0]);
  }

  ~Host() {
    if (input_ >= 0) ::close(input_);
    if (pid_ <= 0) return;
    if (wait_ended(10s).empty()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // Empty while the host runs; else how it ended.
  std::string ended() {
    if (!end_.empty()) return end_;
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == 0) return {};
    if (done < 0) {
      end_ = "not started";
    } else if (WIFEXITED(status)) {
      end_ = "exit status " + std::to_string(WEXITSTATUS(status));
    } else {
      end_ = "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
    }
    return end_;
  }

  // ended(), waiting up to `limit` for the host to end.
  std::string wait_ended(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + test_support::scaled(limit);
    while (ended().empty() && Clock::now() < end) std::this_thread::sleep_for(10ms);
    return ended();
  }

  // A "Vm…:" figure of the host's /proc status, in bytes.
  std::uint64_t status_bytes(std::string_view field) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
        return std::stoull(line.substr(field.size() + 1)) * 1024;
      }
    }
    return 0;
  }
  std::uint64_t resident_bytes() const { return status_bytes("VmRSS"); }
  std::uint64_t peak_resident_bytes() const { return status_bytes("VmHWM"); }

 private:
  // The first line of the host's output: its port; 0 when it ends or does not come in time.
  static std::uint16_t read_port(int fd) {
    std::string line;
    const auto end = Clock::now() + test_support::scaled(30s);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return 0;
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) return 0;
      if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    }
    return static_cast<std::uint16_t>(std::stoul(line));
  }

  pid_t pid_ = -1;
  int input_ = -1;
  std::uint16_t port_ = 0;
  std::string end_;
};

using test_support::PidsGroup;

// The start makes the event loops; a thread the system refuses there fails the start with the
// system's text instead of aborting, and a retry once threads can be had again serves clients.
TEST(BridgeStart, RefusedLoopThreadsFailTheStartAndARetryServes) {
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  bridge::ServerOptions options;
  options.upstream_url = "http://127.0.0.1:9/api";
  options.web_origins = std::vector<std::string>{};
  bridge::BridgeState state(options);
  thread_limit::allow(3);  // a few loops start, the next one cannot
  const auto refused = bridge::start(state, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(bridge::kStartFailed) + common::os_error(EAGAIN));
  EXPECT_FALSE(state.running());
  EXPECT_EQ(state.last_error(), refused.error());

  thread_limit::allow(1000);
  ASSERT_TRUE(bridge::retry(state)) << state.last_error();
  EXPECT_TRUE(state.running());
  test_support::WsClient client(state.bound_port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");
  client.request(Json(1), "ping");
  EXPECT_EQ(client.read(), R"({"id":1,"result":true})");
}

// One request: its id, method and params.
struct Ask {
  std::string id;
  std::string method;
  Json params;
};

// Reads until `count` answers have come, or until nothing more comes. Answers by id, as text.
std::map<std::string, std::string> read_answers(test_support::WsClient& client, std::size_t count) {
  std::map<std::string, std::string> answers;
  while (answers.size() < count) {
    auto frame = client.read(120s);
    if (!frame) break;
    auto parsed = common::json::parse(*frame);
    if (!parsed || !parsed->is_object()) continue;
    const auto* id = parsed->as_object().if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    answers[std::string(id->as_string())] = *frame;
  }
  return answers;
}

// Sends every request, then reads their answers.
std::map<std::string, std::string> answers_of(test_support::WsClient& client, const std::vector<Ask>& asks) {
  for (const auto& ask : asks) client.request(Json(ask.id), ask.method, ask.params);
  return read_answers(client, asks.size());
}

enum class LimitFrom { before_connecting, after_connecting };

// With the host's tasks capped at their count plus `extra`, four connections made (before or
// after the cap), 24 MCP calls sent on the first and 6 discoveries on each (each connection's
// loop takes its discoveries one at a time, so four run at once): the host stays up and
// answers every request, some of them with the error of work that could not start; with the
// cap lifted, each connection discovers the server's tools.
void every_request_answered(std::size_t extra, LimitFrom from) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under ThreadSanitizer the task count is not the program's own";
#endif
  std::string why;
  auto group = PidsGroup::make(why);
  if (!group) GTEST_SKIP() << why;
  Home home;
  Host host(home);
  ASSERT_NE(host.port(), 0) << host.ended();
  // The service answers plain requests before the cap.
  EXPECT_EQ(bridge_test::roundtrip(host.port(), bridge_test::request("GET", "/nothing", host.port())).status,
            404u);
  ASSERT_TRUE(group->add(host.pid()));
  const auto cap = [&] { return group->limit(group->current() + extra); };

  constexpr int kClients = 4;
  if (from == LimitFrom::before_connecting) {
    ASSERT_TRUE(cap());
  }
  std::vector<std::unique_ptr<test_support::WsClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    try {
      clients.push_back(std::make_unique<test_support::WsClient>(host.port()));
    } catch (const std::exception& e) {
      FAIL() << "connection " << c << ": " << e.what() << "; the host: " << host.wait_ended(5s);
    }
    ASSERT_EQ(clients.back()->hello(), R"({"type":"ready","version":1})") << host.wait_ended(5s);
  }
  if (from == LimitFrom::after_connecting) {
    ASSERT_TRUE(cap());
  }

  const Json config = home.mcp_config();
  std::vector<std::vector<Ask>> asks(kClients);
  for (int i = 0; i < 24; ++i) {
    const auto n = std::to_string(i);
    asks[0].push_back({"call-" + n, "mcp_call_tool",
                       object{{"call", object{{"arguments", object{}}, {"name", "echo"}}},
                              {"callId", "k" + n},
                              {"config", config}}});
    asks[i % kClients].push_back({"discovery-" + n, "mcp_discover_tools", object{{"config", config}}});
  }
  for (auto& mine : asks) mine.push_back({"ping", "ping", nullptr});
  for (int c = 0; c < kClients; ++c) {
    for (const auto& ask : asks[c]) clients[c]->request(Json(ask.id), ask.method, ask.params);
  }
  std::size_t refused = 0;
  std::size_t unanswered = 0;
  for (int c = 0; c < kClients; ++c) {
    const auto answers = read_answers(*clients[c], asks[c].size());
    for (const auto& ask : asks[c]) {
      const auto found = answers.find(ask.id);
      if (found == answers.end()) {
        ++unanswered;
        ADD_FAILURE() << "connection " << c << ": " << ask.id << " has no answer";
      } else if (found->second.starts_with(R"({"error":)")) {
        ++refused;
      }
    }
    // A read that ran out of time leaves its connection unusable.
    ASSERT_EQ(unanswered, 0u) << "the host: " << host.ended();
  }
  EXPECT_GT(refused, 0u) << "the cap refused nothing";
  EXPECT_EQ(host.ended(), "");

  ASSERT_TRUE(group->unlimit());
  for (int c = 0; c < kClients; ++c) {
    const auto after = answers_of(*clients[c], {{"after", "mcp_discover_tools", object{{"config", config}}}});
    ASSERT_EQ(after.count("after"), 1u) << "connection " << c << ": " << host.ended();
    const auto discovered = common::json::parse(after.at("after"));
    ASSERT_TRUE(discovered && discovered->is_object()) << after.at("after");
    const auto* result = discovered->as_object().if_contains("result");
    ASSERT_NE(result, nullptr) << after.at("after");
    EXPECT_EQ(result->at("tools").at(0).at("name"), "echo");
  }
  EXPECT_EQ(host.ended(), "");
}

TEST(BridgeTaskLimit, TheFirstConnectionAtTheLimit) { every_request_answered(0, LimitFrom::before_connecting); }

TEST(BridgeTaskLimit, McpCallsWithTwoTasksToSpare) { every_request_answered(2, LimitFrom::after_connecting); }

TEST(BridgeTaskLimit, DiscoveriesWithSixTasksToSpare) { every_request_answered(6, LimitFrom::after_connecting); }

// A client asks for a large file and never reads, but pings every two seconds: its writer
// makes no progress, so the connection is closed once the slow-consumer period (5 s) has
// passed, and the host's memory is back where it was.
TEST(BridgeSlowConsumer, AReplyPinnedByAClientThatNeverReadsIsLetGo) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  using test_support::kMiB;
  Home home;
  const auto workspace = home.path() / "workspace";
  fs::create_directories(workspace);
  // A sparse file: its byte list ("0,0,…") is twice its size.
  constexpr std::uint64_t kFileBytes = 128 * kMiB;
  {
    std::ofstream(workspace / "big.bin").close();
    fs::resize_file(workspace / "big.bin", kFileBytes);
  }
  Host host(home);
  ASSERT_NE(host.port(), 0) << host.ended();

  test_support::WsClient client(host.port(), {"Origin: qvxapp://localhost"}, 4096);
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");
  const auto canonical = fs::canonical(workspace).string();
  const auto selected =
      answers_of(client, {{"select", "agent_workspace_select", object{{"directory", canonical}, {"session", "a1"}}}});
  ASSERT_EQ(selected.at("select"),
            common::json::write(object{{"id", "select"}, {"result", object{{"directory", canonical}}}}));
  const object boot{{"agentSession", "a1"}, {"includeEnvironment", false}, {"project", "agent:a1"}, {"session", "s"}};
  const auto booted = answers_of(client, {{"boot", "runtime", object{{"action", "boot"}, {"data", boot}}}});
  ASSERT_TRUE(booted.at("boot").starts_with(R"({"id":"boot","result":)")) << booted.at("boot");

  const auto before = host.resident_bytes();
  client.request(Json("read"), "runtime", object{{"action", "read"}, {"data", object{{"path", "big.bin"}, {"session", "s"}}}});
  // Nothing is read from here on; pings go out until the host closes the connection.
  const auto closed_by = Clock::now() + test_support::scaled(60s);
  bool closed = false;
  while (!closed && Clock::now() < closed_by) {
    try {
      client.request(Json("ping"), "ping");
    } catch (const boost::system::system_error&) {
      closed = true;  // the host has gone from the connection already
      break;
    }
    closed = client.wait_for_end_unread(2s);
  }
  EXPECT_TRUE(closed) << "the connection stayed open for " << (60 * test_support::time_scale()) << " s";
  EXPECT_GT(host.peak_resident_bytes(), before + kFileBytes) << "the reply was never made";
  const auto back_by = Clock::now() + test_support::scaled(10s);
  while (host.resident_bytes() > before + 32 * kMiB && Clock::now() < back_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(host.resident_bytes(), before + 32 * kMiB)
      << (host.resident_bytes() - before) / kMiB << " MiB more than before the read";
  EXPECT_EQ(host.ended(), "");

  // Other clients are served as before.
  test_support::WsClient other(host.port());
  ASSERT_EQ(other.hello(), R"({"type":"ready","version":1})");
  other.request(Json("p"), "ping");
  EXPECT_EQ(other.read(), R"({"id":"p","result":true})");
}


// A sparse file of `bytes` zero bytes: its byte list ("[0,0,…]") is twice its size.
void sparse_file(const fs::path& file, std::uint64_t bytes) {
  std::ofstream(file).close();
  fs::resize_file(file, bytes);
}

// Selects `workspace` for the agent session `agent` and boots the runtime session `session`
// on it; empty when both were answered as they should be, else what went wrong.
std::string boot_on(test_support::WsClient& client, const fs::path& workspace, const std::string& agent,
                    const std::string& session) {
  const auto canonical = fs::canonical(workspace).string();
  const auto selected = answers_of(
      client, {{"select", "agent_workspace_select", object{{"directory", canonical}, {"session", agent}}}});
  if (selected.count("select") == 0 ||
      selected.at("select") !=
          common::json::write(object{{"id", "select"}, {"result", object{{"directory", canonical}}}})) {
    return "select: " + (selected.count("select") != 0 ? selected.at("select") : "no answer");
  }
  const object boot{{"agentSession", agent}, {"includeEnvironment", false}, {"project", "agent:" + agent},
                    {"session", session}};
  const auto booted = answers_of(client, {{"boot", "runtime", object{{"action", "boot"}, {"data", boot}}}});
  if (booted.count("boot") == 0 || !booted.at("boot").starts_with(R"({"id":"boot","result":)")) {
    return "boot: " + (booted.count("boot") != 0 ? booted.at("boot") : "no answer");
  }
  return {};
}

// The id of a reply frame (a string id), read without parsing a large frame whole.
std::string string_id(const std::string& frame) {
  constexpr std::string_view kResult = R"({"id":")";
  if (frame.size() > (1u << 20)) {
    if (!frame.starts_with(kResult)) return {};
    return frame.substr(kResult.size(), frame.find('"', kResult.size()) - kResult.size());
  }
  auto parsed = common::json::parse(frame);
  if (!parsed || !parsed->is_object()) return {};
  const auto* id = parsed->as_object().if_contains("id");
  return id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string();
}

// Frames by id until every one of `ids` has come, or nothing more comes.
std::map<std::string, std::string> frames_of(test_support::WsClient& client, const std::set<std::string>& ids) {
  std::map<std::string, std::string> frames;
  while (frames.size() < ids.size()) {
    auto frame = client.read(120s);
    if (!frame) break;
    if (auto id = string_id(*frame); ids.count(id) != 0) frames[id] = std::move(*frame);
  }
  return frames;
}

// A frame that does not parse costs no other request. Sent behind a 40 MB read and a clock of
// the runtime: a string with a lone surrogate escape (as JavaScript's JSON.stringify writes a
// lone surrogate) is read with U+FFFD in its place and an id holding one is answered with the
// id as sent; a number beyond a double's range and a value nested deeper than 128 levels are
// errors of their own requests, answered with their ids, while the connection goes on; a frame
// that is no JSON at all ends the connection, but only once the read and the clock are
// answered, with the close code for invalid data (1007).
TEST(BridgeBadFrames, RequestsInFlightAreAnsweredBehindAFrameThatDoesNotParse) {
  Home home;
  const auto workspace = home.path() / "workspace";
  fs::create_directories(workspace);
  constexpr std::uint64_t kFileBytes = 40'000'000;
  sparse_file(workspace / "big.bin", kFileBytes);
  Host host(home);
  ASSERT_NE(host.port(), 0) << host.ended();
  const std::string read_prefix = R"({"id":"read","result":[)";
  const std::size_t read_size = read_prefix.size() + 2 * kFileBytes - 1 + 2;  // "0,"…"0" and "]}"
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

  // Each round: its frames, each with its id and its answer (a prefix of it for an error).
  struct Frame {
    std::string text;
    std::string id;
    std::string answer;
  };
  struct Round {
    const char* what;
    std::vector<Frame> frames;
  };
  const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600, a surrogate pair escaped
  // One round (a debug build makes a byte list slowly): each frame alone stopped the reader.
  const Round rounds[] = {
      {"lone surrogates, numbers beyond a double, values nested too deep",
       {{R"({"id":"bad\ud800","method":"ping"})", "bad" + replacement,
         R"({"id":"bad\ud800","result":true})"},
        {R"({"id":"big","method":"runtime","params":{"action":"clock","data":{"n":1e400,"session":"s"}}})", "big",
         R"({"error":"请求中的数字超出范围：number out of range at line 1 column )"},
        {R"({"id":"odd\udc00\ud83d\ude00\ud800x","method":"ping"})", "odd" + replacement + smile + replacement + "x",
         R"({"id":"odd\udc00\ud83d\ude00\ud800x","result":true})"},
        {R"({"id":"deep","method":"runtime","params":{"action":"clock","data":)" + std::string(1000, '[') +
             std::string(1000, ']') + "}}",
         "deep", R"({"error":"请求的嵌套层数超过 128 层：recursion limit exceeded at line 1 column )"},
        {R"({"id":"small","method":"ping","params":{"n":1E-400,"m":-0.0000000001e-399}})", "small",
         R"({"id":"small","result":true})"}}},
  };
  test_support::WsClient client(host.port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");
  ASSERT_EQ(boot_on(client, workspace, "a1", "s"), "");
  const object read{{"action", "read"}, {"data", object{{"path", "big.bin"}, {"session", "s"}}}};
  const object clock{{"action", "clock"}, {"data", object{{"session", "s"}}}};
  for (const auto& round : rounds) {
    client.request(Json("read"), "runtime", read);
    client.request(Json("clock"), "runtime", clock);
    std::set<std::string> ids = {"read", "clock", "after"};
    for (const auto& frame : round.frames) {
      client.send(frame.text);
      ids.insert(frame.id);
    }
    client.request(Json("after"), "ping");
    auto frames = frames_of(client, ids);
    ASSERT_EQ(frames.count("read"), 1u) << round.what << "; the host: " << host.ended();
    EXPECT_EQ(frames["read"].size(), read_size) << round.what;
    EXPECT_TRUE(frames["read"].starts_with(read_prefix)) << round.what;
    EXPECT_TRUE(frames["clock"].starts_with(R"({"id":"clock","result":)")) << round.what << ": " << frames["clock"];
    for (const auto& frame : round.frames) {
      EXPECT_TRUE(frames[frame.id].starts_with(frame.answer)) << round.what << ": " << frames[frame.id];
    }
    EXPECT_EQ(frames["after"], R"({"id":"after","result":true})") << round.what;
  }

  // No JSON at all: what was sent before is answered, then the connection closes with 1007.
  client.request(Json("read"), "runtime", read);
  client.request(Json("clock"), "runtime", clock);
  client.send(R"({"id":"broken","method":"ping")");
  client.request(Json("after"), "ping");
  auto frames = frames_of(client, {"read", "clock", "after"});
  EXPECT_EQ(frames["read"].size(), read_size);
  EXPECT_TRUE(frames["clock"].starts_with(R"({"id":"clock","result":)")) << frames["clock"];
  EXPECT_EQ(frames.count("after"), 0u);  // sent after the broken frame: never read
  EXPECT_FALSE(client.timed_out());
  EXPECT_EQ(client.close_code(), 1007u);
  EXPECT_EQ(host.ended(), "");
}

// Six clients that never read, each with a read of a 255 MiB file in flight and pinging every
// two seconds: the replies the process holds for them share one budget, so the host's peak
// resident memory stays within 2 GiB of what it was before the reads (a debug build: 64 MiB
// files, 768 MiB) (without the budget each
// connection held its own reply, about 600 MB, all at once). Each connection is closed as a
// slow consumer in turn, and the memory is given back.
TEST(BridgeReplyBudget, SixClientsThatNeverReadShareOneBound) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  using test_support::kMiB;
  // The release build reads the largest file a read takes; a debug build, which makes a byte
  // list several times slower, a smaller one with the bound scaled down (without the budget
  // the six replies of 96 MiB files cost 1.6 GiB there, of 64 MiB files about 1.1 GiB).
#ifdef NDEBUG
  constexpr std::uint64_t kFileBytes = 255 * kMiB;
  constexpr std::uint64_t kBound = 2048 * kMiB;
#else
  constexpr std::uint64_t kFileBytes = 64 * kMiB;
  constexpr std::uint64_t kBound = 768 * kMiB;
#endif
  Home home;
  Host host(home);
  ASSERT_NE(host.port(), 0) << host.ended();

  // A folder of its own for each client: the runtime serves the sessions of one folder one
  // operation at a time.
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<test_support::WsClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    const auto workspace = home.path() / ("workspace-" + std::to_string(c));
    fs::create_directories(workspace);
    sparse_file(workspace / "big.bin", kFileBytes);
    clients.push_back(std::make_unique<test_support::WsClient>(
        host.port(), std::vector<std::string>{"Origin: qvxapp://localhost"}, 4096));
    ASSERT_EQ(clients.back()->hello(), R"({"type":"ready","version":1})");
    ASSERT_EQ(boot_on(*clients.back(), workspace, "a" + std::to_string(c), "s"), "");
  }
  const auto before = host.resident_bytes();
  // The peak from here on (VmHWM is reset to the resident size now).
  ASSERT_TRUE(write_file("/proc/" + std::to_string(host.pid()) + "/clear_refs", "5"));
  const object read{{"action", "read"}, {"data", object{{"path", "big.bin"}, {"session", "s"}}}};
  for (auto& client : clients) client->request(Json("read"), "runtime", read);

  // Nothing is read from here on; each client pings until the host closes its connection.
  std::vector<bool> closed(kClients, false);
  const auto closed_by = Clock::now() + test_support::scaled(180s);
  while (std::count(closed.begin(), closed.end(), true) < kClients && Clock::now() < closed_by) {
    for (int c = 0; c < kClients; ++c) {
      if (closed[c]) continue;
      try {
        clients[c]->request(Json("ping"), "ping");
      } catch (const boost::system::system_error&) {
        closed[c] = true;  // the host has gone from the connection already
        continue;
      }
      closed[c] = clients[c]->wait_for_end_unread(300ms);
    }
  }
  const auto peak = host.peak_resident_bytes();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), kClients)
      << "connections still open after " << (180 * test_support::time_scale()) << " s";
  EXPECT_GT(peak, before + kFileBytes) << "no reply was made";
  EXPECT_LT(peak, before + kBound) << (peak - before) / kMiB << " MiB over the resident size before the reads";
  const auto back_by = Clock::now() + test_support::scaled(10s);
  while (host.resident_bytes() > before + 64 * kMiB && Clock::now() < back_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(host.resident_bytes(), before + 64 * kMiB)
      << (host.resident_bytes() - before) / kMiB << " MiB more than before the reads";
  EXPECT_EQ(host.ended(), "");
}

// A client that writes its frames by hand once its hello is answered, for what a WebSocket
// library will not send: the first fragment of a message and then only pings, or a message a
// small piece at a time, or a large frame without the cost of masking it. It reads what the
// host sends as it goes (its replies, its pongs, its close frame, which it answers and then ends
// its side of the connection, as a client does), also while a write waits for the host to read.
class HandFrames {
 public:
  explicit HandFrames(std::uint16_t port) : client_(port) {
    ready_ = client_.hello() == R"({"type":"ready","version":1})";
    fd_ = client_.native_handle();
  }

  bool ready() const { return ready_; }
  int pongs() const { return pongs_; }
  // The code of the host's close frame; 0 while none came.
  unsigned close_code() const { return close_code_; }
  // Whether the host has closed the connection (its close frame, or the socket).
  bool ended() const { return ended_; }

  // A frame as a client writes it: masked with a key of zero, so its payload goes as it is.
  // `length` is the payload's whole length; `payload` may be its start only.
  static std::string frame(unsigned opcode, bool fin, std::string_view payload,
                           std::uint64_t length) {
    std::string bytes(1, static_cast<char>((fin ? 0x80u : 0u) | opcode));
    if (length < 126) {
      bytes += static_cast<char>(0x80u | length);
    } else if (length <= 0xffff) {
      bytes += static_cast<char>(0x80u | 126u);
      for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xff);
    } else {
      bytes += static_cast<char>(0x80u | 127u);
      for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xff);
    }
    bytes.append(4, '\0');
    bytes += payload;
    return bytes;
  }

  // Writes `bytes`, reading meanwhile. False once the connection has ended, or after `limit`.
  bool write(std::string_view bytes, std::chrono::milliseconds limit = 60s) {
    const auto end = Clock::now() + test_support::scaled(limit);
    while (!bytes.empty() && !ended_ && Clock::now() < end) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        drain();
        return false;
      } else {
        pollfd p{fd_, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) read_some();
      }
    }
    return bytes.empty() && !ended_;
  }

  // The next text frame the host sent, waiting for it up to `limit`; nullopt when none came
  // before the host closed the connection or the time was up.
  std::optional<std::string> text(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + test_support::scaled(limit);
    while (texts_.empty() && !ended_ && Clock::now() < end) read_for(100ms);
    if (texts_.empty()) return std::nullopt;
    auto first = std::move(texts_.front());
    texts_.pop_front();
    return first;
  }

  // Reads what the host sends for `limit`, or until it has closed the connection.
  void read_for(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) read_some();
    }
  }

 private:
  // After a failed write: what the host sent before it closed, its close frame included.
  void drain() {
    while (!ended_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      read_some();
    }
    ended_ = true;
  }

  void read_some() {
    char piece[16384];
    const ssize_t n = ::recv(fd_, piece, sizeof piece, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
      return;
    }
    if (n < 0) return;
    in_.append(piece, static_cast<std::size_t>(n));
    // The host's frames are not masked; only control frames and small replies come here.
    while (in_.size() >= 2) {
      const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
      const unsigned opcode = byte(0) & 0x0f;
      std::uint64_t length = byte(1) & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (in_.size() < 4) return;
        length = (byte(2) << 8) | byte(3);
        header = 4;
      } else if (length == 127) {
        if (in_.size() < 10) return;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        header = 10;
      }
      if (in_.size() < header + length) return;
      if (opcode == 0xa) ++pongs_;
      if (opcode == 0x1) texts_.push_back(in_.substr(header, length));
      if (opcode == 0x8) {
        close_code_ = length >= 2 ? (byte(header) << 8) | byte(header + 1) : 1005u;
        const std::string code = in_.substr(header, std::min<std::uint64_t>(length, 2));
        const auto reply = frame(0x8, true, code, code.size());
        (void)::send(fd_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd_, SHUT_WR);
        ended_ = true;
        return;
      }
      in_.erase(0, header + length);
    }
  }

  test_support::WsClient client_;
  int fd_ = -1;
  bool ready_ = false;
  std::string in_;
  std::deque<std::string> texts_;
  // Written by the thread that writes and reads, looked at by the test's.
  std::atomic<int> pongs_{0};
  std::atomic<unsigned> close_code_{0};
  std::atomic<bool> ended_{false};
};

// 24 clients each send a frame of 2 MiB at once, as browsers send a message, a ping carrying a
// long text, to a host whose parse budget is 16 MiB: the bytes of a message count in the budget
// before they are read, so a frame waits for room before its payload is taken off the socket,
// not after, and the host's peak stays within the budget and 16 MiB of what it was (the frames
// alone are 48 MiB, and each costs about twice its size parsed). The clients write their frames by hand, so that their own cost is a
// system call, not a masking of every byte. A reader waiting for room is no idle client: every frame is served, and a client
// that comes after them too. The same storm at the application's scale (24 frames of 120 MiB
// against 1 GiB) is bench_bridge's "parse budget storm".
TEST(BridgeParseBudget, AStormOfLargeFramesWaitsBeforeItIsRead) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  using test_support::kMiB;
  constexpr int kClients = 24;
  constexpr std::uint64_t kBudget = 16 * kMiB;
  constexpr std::uint64_t kMessage = 2 * kMiB;
  constexpr std::uint64_t kBound = kBudget + 16 * kMiB;
  const std::string head = R"({"id":"big","method":"ping","params":{"x":")";
  const std::string tail = R"("}})";
  std::string message = head;
  message.reserve(kMessage);
  message.append(kMessage - head.size() - tail.size(), 'a');
  message += tail;
  const std::string answer = R"({"id":"big","result":true})";

  Home home;
  // Each client waits for the budget as long as the storm takes on a loaded machine: the bound
  // on that wait is another test's.
  Host host(home, {"--parse-budget=" + std::to_string(kBudget),
                   "--budget-wait=" + ms(test_support::scaled(120s))});
  ASSERT_NE(host.port(), 0) << host.ended();
  std::vector<std::unique_ptr<HandFrames>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<HandFrames>(host.port()));
    ASSERT_TRUE(clients.back()->ready());
  }
  const auto before = host.resident_bytes();
  ASSERT_TRUE(write_file("/proc/" + std::to_string(host.pid()) + "/clear_refs", "5"));

  // Each client on a thread of its own: its write blocks until the host has read the message.
  struct Outcome {
    std::optional<std::string> reply;
    unsigned close_code = 0;
    bool written = false;
  };
  std::vector<Outcome> outcomes(kClients);
  std::vector<std::thread> threads;
  const std::string header = HandFrames::frame(0x1, true, "", message.size());
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      auto& client = *clients[c];
      auto& outcome = outcomes[c];
      outcome.written = client.write(header, 90s) && client.write(message, 90s);
      outcome.reply = client.text(90s);
      outcome.close_code = client.close_code();
    });
  }
  for (auto& thread : threads) thread.join();
  const auto peak = host.peak_resident_bytes();

  int served = 0;
  for (int c = 0; c < kClients; ++c) {
    const auto& outcome = outcomes[c];
    EXPECT_TRUE(outcome.written) << "client " << c;
    EXPECT_EQ(outcome.reply, answer) << "client " << c << ": closed with " << outcome.close_code;
    served += outcome.reply == answer ? 1 : 0;
  }
  EXPECT_GT(peak, before + kMessage) << "no message was read";
  EXPECT_LT(peak, before + kBound)
      << (peak - before) / kMiB << " MiB over the resident size before the storm";
  std::cerr << "[ storm    ] " << served << " of " << kClients << " served, peak +"
            << (peak - before) / kMiB << " MiB\n";

  test_support::WsClient later(host.port());
  ASSERT_EQ(later.hello(), R"({"type":"ready","version":1})");
  later.request(Json("p"), "ping");
  EXPECT_EQ(later.read(), R"({"id":"p","result":true})");
  EXPECT_EQ(host.ended(), "");
}

// The text of a "ping" request with the id `id` whose params carry `size` bytes in all; its
// first `size` bytes when `whole` is false (the start of a larger one).
std::string ping_of_size(const std::string& id, std::size_t size, bool whole = true) {
  const std::string head = R"({"id":")" + id + R"(","method":"ping","params":{"x":")";
  const std::string tail = R"("}})";
  std::string text = head;
  text.reserve(size);
  text.append(size - head.size() - (whole ? tail.size() : 0), 'a');
  if (whole) text += tail;
  return text;
}

// Two clients each send the first fragment (FIN=0) of a large text message to a host whose
// parse budget it fills, and then only a ping every 200 ms; a third client's request of
// 200 KiB waits for room. The holders make no progress however many pings they send, so each
// is closed (1008; or refused, 1009, when the two could never both fit) and the request is
// served, while the host's peak stays within the budget. (Before, the request waited as long
// as the pings came, the idle watch being fed by them.)
TEST(BridgeParseBudget, AMessageThatStopsComingLosesItsShareWhateverPingsItSends) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  using test_support::kMiB;
  constexpr std::uint64_t kBudget = 16 * kMiB;
  constexpr std::uint64_t kFragment = 4 * kMiB;
  Home home;
  Host host(home, {"--parse-budget=" + std::to_string(kBudget),
                   "--progress-limit=" + ms(test_support::scaled(1000ms))});
  ASSERT_NE(host.port(), 0) << host.ended();
  const auto before = host.resident_bytes();
  ASSERT_TRUE(write_file("/proc/" + std::to_string(host.pid()) + "/clear_refs", "5"));

  // The first fragment of a message of 100 MiB.
  const std::string fragment = ping_of_size("held", kFragment, false);
  std::vector<std::unique_ptr<HandFrames>> holders;
  for (int h = 0; h < 2; ++h) {
    holders.push_back(std::make_unique<HandFrames>(host.port()));
    ASSERT_TRUE(holders.back()->ready());
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (auto& holder : holders) {
    threads.emplace_back([&stop, &fragment, h = holder.get()] {
      if (!h->write(HandFrames::frame(0x1, false, fragment, fragment.size()))) return;
      while (!stop && !h->ended() && h->write(HandFrames::frame(0x9, true, "", 0))) {
        h->read_for(200ms);
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, threads};
  // A pong after its fragment: that holder's fragment is read and its share covers the whole
  // budget, before the request below asks for any.
  ASSERT_TRUE(test_support::wait_until([&] {
    return std::any_of(holders.begin(), holders.end(), [](const auto& h) { return h->pongs() > 0; });
  }, 30s));

  test_support::WsClient waiting(host.port());
  waiting.whole_frames();
  ASSERT_EQ(waiting.hello(), R"({"type":"ready","version":1})");
  const auto sent = Clock::now();
  waiting.send(ping_of_size("waiting", 200 * 1024));
  EXPECT_EQ(waiting.read(60s), R"({"id":"waiting","result":true})")
      << "closed with " << waiting.close_code() << (waiting.timed_out() ? ", timed out" : "");
  const auto served_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);

  EXPECT_TRUE(test_support::wait_until([&] {
    return std::all_of(holders.begin(), holders.end(), [](const auto& h) { return h->ended(); });
  }, 30s));
  int stalled = 0;
  for (const auto& holder : holders) {
    EXPECT_TRUE(holder->close_code() == 1008 || holder->close_code() == 1009) << holder->close_code();
    stalled += holder->close_code() == 1008 ? 1 : 0;
  }
  EXPECT_GE(stalled, 1);
  const auto peak = host.peak_resident_bytes();
  EXPECT_LT(peak, before + kBudget + 16 * kMiB) << (peak - before) / kMiB << " MiB over the resident size before";
  std::cerr << "[ held     ] the waiting request served after " << served_after.count() << " ms, peak +"
            << (peak - before) / kMiB << " MiB\n";
  EXPECT_EQ(host.ended(), "");
}

// A client sends a large message a small piece at a time (64 KiB every 500 ms), enough to show
// progress, holding the whole parse budget while it does; a request that waits for room behind it is refused with a
// code (1013, "try again later") once it has waited its time, after the request sent before it
// has been answered, and the slow message goes on. (Before, it waited as long as the message
// took.)
TEST(BridgeParseBudget, ARequestWaitingForTheBudgetIsRefusedWithACodeInTime) {
  using test_support::kMiB;
  constexpr std::uint64_t kBudget = 16 * kMiB;
  constexpr std::uint64_t kFragment = 4 * kMiB;
  const auto wait_limit = test_support::scaled(3000ms);
  Home home;
  Host host(home, {"--parse-budget=" + std::to_string(kBudget),
                   "--progress-limit=" + ms(test_support::scaled(2000ms)),
                   "--budget-wait=" + ms(wait_limit)});
  ASSERT_NE(host.port(), 0) << host.ended();

  // The start of a message of 100 MiB: the first fragment, and room for what the sender's share
  // lets it send after it.
  const std::string message = ping_of_size("slow", 3 * kFragment, false);
  HandFrames slow(host.port());
  ASSERT_TRUE(slow.ready());
  std::atomic<bool> stop{false};
  std::atomic<int> pieces{0};
  std::thread sender([&] {
    if (!slow.write(HandFrames::frame(0x1, false, message.substr(0, kFragment), kFragment))) return;
    while (!stop && slow.pongs() == 0 && slow.write(HandFrames::frame(0x9, true, "", 0))) {
      slow.read_for(100ms);
    }
    // Then 64 KiB four times a progress limit: room for 64 of them is left in its share.
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t at = kFragment; at + kPiece <= message.size() && !stop && !slow.ended();
         at += kPiece) {
      if (!slow.write(HandFrames::frame(0x0, false, message.substr(at, kPiece), kPiece))) return;
      ++pieces;
      slow.read_for(test_support::scaled(500ms));
    }
  });
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, sender};
  ASSERT_TRUE(test_support::wait_until([&] { return slow.pongs() > 0; }, 30s));

  test_support::WsClient waiting(host.port());
  waiting.whole_frames();
  ASSERT_EQ(waiting.hello(), R"({"type":"ready","version":1})");
  const auto sent = Clock::now();
  waiting.request(Json("before"), "ping");
  waiting.send(ping_of_size("waiting", 200 * 1024));
  EXPECT_EQ(waiting.read(60s), R"({"id":"before","result":true})");
  EXPECT_EQ(waiting.read(60s), std::nullopt);
  const auto refused_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
  EXPECT_FALSE(waiting.timed_out());
  EXPECT_EQ(waiting.close_code(), 1013u);
  EXPECT_GE(refused_after, wait_limit);
  // The slow message was never stopped for want of progress.
  EXPECT_FALSE(slow.ended()) << "closed with " << slow.close_code();
  EXPECT_GT(pieces.load(), 0);
  std::cerr << "[ waited   ] refused after " << refused_after.count() << " ms (limit "
            << wait_limit.count() << " ms)\n";
  EXPECT_EQ(host.ended(), "");
}

// Skill steps that name ever new transfers leave nothing behind: steps refused at once (a
// probe without a skill id), refused as "queue full", or run and refused (a chunk or a cancel
// of a transfer that is not live). 100,000 of them grow the host by less than 5 MB.
TEST(BridgeSkillTransfers, FreshTransferIdsLeaveNothingBehind) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  using test_support::kMiB;
  Home home;
  Host host(home);
  ASSERT_NE(host.port(), 0) << host.ended();
  test_support::WsClient client(host.port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");
  std::uint64_t next = 0;
  const auto fresh = [&next] {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012llx", 0x5eed,
                  static_cast<unsigned long long>(++next));
    return std::string(text);
  };
  // `count` steps in batches of 150 (more than the request queue holds: most are refused as
  // "queue full"), each batch read whole.
  const auto send = [&](std::size_t count) -> std::string {
    constexpr std::size_t kBatch = 150;
    for (std::size_t sent = 0; sent < count; sent += kBatch) {
      for (std::size_t i = 0; i < kBatch; ++i) {
        object params{{"directory_name", "Report"}, {"transfer", fresh()}, {"zip_fid", "zip-1"}};
        switch (i % 3) {
          case 0:  // refused by the reader: no skill id
            params["action"] = "probe";
            break;
          case 1:
            params["action"] = "chunk";
            params["skill_id"] = "skill-1";
            params["offset"] = 0;
            params["data"] = "QQ==";
            break;
          default:
            params["action"] = "cancel";
            params["skill_id"] = "skill-1";
            break;
        }
        client.request(Json(static_cast<std::uint64_t>(i)), "skill_prepare", params);
      }
      for (std::size_t i = 0; i < kBatch; ++i) {
        if (!client.read(60s)) return "batch at " + std::to_string(sent) + ": an answer is missing";
      }
    }
    return {};
  };
  ASSERT_EQ(send(15'000), "") << host.ended();  // the allocator's own warm-up
  const auto before = host.resident_bytes();
  ASSERT_EQ(send(100'050), "") << host.ended();
  const auto after = host.resident_bytes();
  EXPECT_LT(after, before + 5 * kMiB) << (after - before) / 1024 << " KiB more after 100,000 fresh transfer ids";
  client.request(Json("p"), "ping");
  EXPECT_EQ(client.read(), R"({"id":"p","result":true})");
  EXPECT_EQ(host.ended(), "");
}

}  // namespace
