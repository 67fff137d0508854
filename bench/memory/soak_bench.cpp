// The host's resident memory under a mixed load and after it: whether the memory a load took
// is given back once it ends.
//
// The real quorvaneai executable is started with a fresh home and data folders, its relay
// pointed at a fake upstream of this process (bench/bridge/support.hpp). Its resident size is
// sampled every 100 ms from /proc. After the start has settled (the page loaded, the base
// figure taken), six clients on the bridge's WebSocket each work in a folder of their own, in
// a loop for the load's duration:
//   - a file that has a second hard link is written in place ("write", 64 KiB to 4 MiB, the
//     byte list as the page sends it) and read back ("read"; the answer checked by its size);
//   - the file is renamed and renamed back;
//   - a terminal runs a two-step command and is killed between its steps ("kill"; the exit
//     event awaited), and another prints some 200 KB and ends by itself;
//   - every fourth round: a one-shot MCP tool call ("echo" of the reference server of
//     tests/fixtures/mcp, through Node.js), relay calls (a streamed answer of 1 MiB and short
//     POSTs) through 127.0.0.1:17860/api;
// and once a minute the window's web process is ended (the window loads its page again).
// Every answer is checked; a wrong one is counted and printed.
//
// Then the clients leave and the host is left idle. Rows:
//   - the resident size after the idle period, against the base (before the load); goal: at
//     most the base + 128 MiB;
//   - the peak resident size during the load, against the same base (recorded).
// The log also prints where the resident memory lies (/proc/<pid>/smaps) at the base, at the
// end of the load and after the idle period.
//
// Options: --load-seconds=N (600), --idle-seconds=N (60), --clients=N (6), --app=EXECUTABLE
// (another build of quorvaneai, to compare).
// The application binds 127.0.0.1:17860 and needs a display and a session bus: bench/run.py
// runs it under tests/gui-run.sh. By hand:
//   tests/gui-run.sh build/release/bench/memory/bench_memory_soak --load-seconds=120
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "../../tests/support/ws_client.hpp"
#include "../bridge/support.hpp"
#include "../support/table.hpp"
#include "sys/spawn_setup.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kBridgePort = 17860;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGoalMiB = 128;

const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp";
const fs::path kEntry =
    kFixtures / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

struct Options {
  int load_seconds = 600;
  int idle_seconds = 60;
  int clients = 6;
  fs::path app = fs::path(QVX_BINARY_DIR) / "src/app/quorvaneai";
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<int> {
      if (!arg.starts_with(name) || arg.size() <= name.size()) return std::nullopt;
      const int n = std::atoi(arg.c_str() + name.size());
      if (n < 1) fail("bad value: " + arg);
      return n;
    };
    if (auto n = value("--load-seconds=")) {
      options.load_seconds = *n;
    } else if (auto n = value("--idle-seconds=")) {
      options.idle_seconds = *n;
    } else if (auto n = value("--clients=")) {
      options.clients = *n;
    } else if (arg.starts_with("--app=")) {
      options.app = arg.substr(6);
    } else {
      fail("usage: bench_memory_soak [--load-seconds=N] [--idle-seconds=N] [--clients=N] [--app=EXECUTABLE]");
    }
  }
  return options;
}

// A "Vm…:" figure of /proc/<pid>/status in bytes; 0 when the process is gone.
std::uint64_t status_bytes(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

double resident_mib(pid_t pid) { return static_cast<double>(status_bytes(pid, "VmRSS")) / kMiB; }

// Where the resident memory of `pid` lies (/proc/<pid>/smaps): the main heap, anonymous
// mappings (other threads' arenas, blocks mapped on their own, stacks) and mapped files.
void print_mappings(pid_t pid, const std::string& when) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  double heap = 0, anonymous = 0, files = 0;
  int anonymous_maps = 0;
  enum { kHeap, kAnonymous, kFile } kind = kFile;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, name;
      fields >> range >> perms >> offset >> device >> inode >> name;
      kind = name == "[heap]" ? kHeap : (name.empty() ? kAnonymous : kFile);
      if (kind == kAnonymous) ++anonymous_maps;
      continue;
    }
    if (!line.starts_with("Rss:")) continue;
    const double mib = std::stod(line.substr(4)) / 1024;
    (kind == kHeap ? heap : kind == kAnonymous ? anonymous : files) += mib;
  }
  std::printf("-- %s: resident %.0f MiB: main heap %.0f, anonymous %.0f (%d mappings), files and "
              "other %.0f; threads %llu\n",
              when.c_str(), resident_mib(pid), heap, anonymous, anonymous_maps, files,
              static_cast<unsigned long long>(status_bytes(pid, "Threads") / 1024));
  std::fflush(stdout);
}

// The running application, started in a process group of its own; ended (the whole group)
// with the value.
class App {
 public:
  App(const fs::path& executable, const fs::path& state, std::uint16_t upstream_port) {
    const fs::path home = state / "home";
    for (const char* dir : {"data", "config", "cache", "home"}) fs::create_directories(state / dir);
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (name == "HOME" || name == "PATH" || name == "SHELL" || name.starts_with("XDG_DATA") ||
          name.starts_with("XDG_CONFIG") || name.starts_with("XDG_CACHE") ||
          name.starts_with("QVX_API")) {
        continue;
      }
      env.push_back(text);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("PATH=" + kSystemPath);
    env.push_back("SHELL=/bin/bash");
    env.push_back("XDG_DATA_HOME=" + (state / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (state / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (state / "cache").string());
    env.push_back("QVX_API_UPSTREAM_URL=http://127.0.0.1:" + std::to_string(upstream_port) + "/api");
    env.push_back("NO_AT_BRIDGE=1");
    std::vector<std::string> argv{executable.string()};
    auto envp = sys::c_pointers(env);
    auto args = sys::c_pointers(argv);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string log = (state / "app.log").string();
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int error =
        ::posix_spawn(&pid_, executable.c_str(), &files, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) fail("cannot start " + executable.string() + ": " + std::strerror(error));
  }
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }

  bool running() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  // A bridge connection after the hello, once the application listens.
  std::unique_ptr<test_support::WsClient> connect() {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (!running()) fail("the application ended");
      try {
        auto client = std::make_unique<test_support::WsClient>(kBridgePort);
        if (client->hello() == std::optional<std::string>(R"({"type":"ready","version":1})"))
          return client;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    fail("the application's bridge did not answer within a minute");
  }

  // The application's web processes: its children named WebKitWebProcess (the kernel keeps
  // the first 15 bytes of a name).
  std::vector<pid_t> web_processes() const {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
      char state = 0;
      int parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid_) {
        found.push_back(pid);
      }
    }
    ::closedir(proc);
    return found;
  }

 private:
  pid_t pid_ = -1;
};

// The resident size of a process, sampled every 100 ms on a thread of its own.
class Sampler {
 public:
  explicit Sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}
  ~Sampler() {
    stop_ = true;
    thread_.join();
  }
  // The highest sample since the last reset, in MiB.
  double peak() const { return static_cast<double>(peak_.load()) / kMiB; }
  void reset() { peak_ = status_bytes(pid_, "VmRSS"); }

 private:
  void run() {
    while (!stop_) {
      const std::uint64_t now = status_bytes(pid_, "VmRSS");
      std::uint64_t seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(100ms);
    }
  }
  pid_t pid_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Tally {
  std::mutex m;
  std::map<std::string, long> done;
  std::map<std::string, long> wrong;
  void ok(const std::string& what) {
    std::lock_guard lock(m);
    ++done[what];
  }
  void bad(const std::string& what, const std::string& why) {
    std::lock_guard lock(m);
    if (++wrong[what] <= 3) std::fprintf(stderr, "wrong answer to %s: %s\n", what.c_str(), why.substr(0, 300).c_str());
  }
};

// One client: a connection, its own folder and runtime session, and its loop of operations.
class Worker {
 public:
  Worker(App& app, const fs::path& folder, int index, Tally& tally, const std::string& node)
      : app_(app), folder_(folder), index_(index), tally_(tally), node_(node), random_(index) {
    fs::create_directories(folder_);
    client_ = app_.connect();
  }

  void run(Clock::time_point until) {
    if (!boot()) return;
    for (long round = 0; Clock::now() < until && app_.running(); ++round) {
      try {
        write_and_read();
        rename_twice();
        kill_two_step();
        print_and_end();
        if (round % 4 == index_ % 4) {
          mcp_call();
          relay_calls();
        }
      } catch (const std::exception& e) {
        // The connection cannot be used after a read that found nothing in time: a new one.
        tally_.bad("connection", e.what());
        if (!app_.running()) break;
        client_ = app_.connect();
        if (!boot()) return;
      }
    }
    client_.reset();
  }

 private:
  std::string next_id() { return "w" + std::to_string(index_) + "-" + std::to_string(++next_); }

  // The next frame parsed, waiting until `end`; throws when none came (the connection is of no
  // use after that) or the connection ended.
  json::value next_frame(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto text = client_->read(std::max(left, std::chrono::milliseconds(1)));
    if (!text) throw std::runtime_error(client_->timed_out() ? "no frame in time" : "the connection ended");
    auto parsed = common::json::parse(*text);
    return parsed ? std::move(*parsed) : json::value(nullptr);
  }

  // Sends a request and reads frames until its reply; events that come meanwhile go to
  // `on_event`. Throws when no reply came.
  template <class OnEvent>
  json::value ask(const std::string& method, json::value params, OnEvent on_event,
                  std::chrono::seconds limit = 60s) {
    const std::string id = next_id();
    client_->request(json::value(id), method, std::move(params));
    const auto end = Clock::now() + limit;
    for (;;) {
      json::value frame = next_frame(end);
      if (!frame.is_object()) continue;
      const auto& o = frame.as_object();
      if (const auto* got = o.if_contains("id"); got != nullptr && *got == json::value(id)) return frame;
      if (o.if_contains("event") != nullptr) on_event(o.at("event"));
    }
  }
  json::value ask(const std::string& method, json::value params) {
    return ask(method, std::move(params), [](const json::value&) {});
  }
  json::value runtime(const std::string& action, json::object data) {
    data["session"] = "s";
    return ask("runtime", json::object{{"action", action}, {"data", std::move(data)}});
  }
  static bool answered(const json::value& reply) {
    return reply.is_object() && reply.as_object().if_contains("result") != nullptr;
  }

  bool boot() {
    const std::string agent = "a" + std::to_string(index_);
    const auto canonical = fs::canonical(folder_).string();
    auto selected = ask("agent_workspace_select", json::object{{"directory", canonical}, {"session", agent}});
    if (!answered(selected)) {
      tally_.bad("agent_workspace_select", json::serialize(selected));
      return false;
    }
    auto booted = runtime("boot", json::object{{"agentSession", agent},
                                               {"includeEnvironment", false},
                                               {"project", "agent:" + agent}});
    if (!answered(booted)) {
      tally_.bad("boot", json::serialize(booted));
      return false;
    }
    std::ofstream(folder_ / "data.bin") << "start";
    std::error_code ec;
    fs::create_hard_link(folder_ / "data.bin", folder_ / "data.link", ec);
    return true;
  }

  void write_and_read() {
    const std::size_t size = std::size_t{64} << 10 << std::uniform_int_distribution<int>(0, 6)(random_);
    json::array bytes;
    bytes.reserve(size);
    const auto seed = static_cast<unsigned char>(random_());
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<unsigned char>(seed + i * 7));
    auto written = runtime("write", json::object{{"path", "data.bin"}, {"bytes", std::move(bytes)}});
    if (!answered(written)) return tally_.bad("write", json::serialize(written));
    std::error_code ec;
    if (fs::file_size(folder_ / "data.bin", ec) != size) return tally_.bad("write", "the file has another size");
    tally_.ok("write");
    auto read = runtime("read", json::object{{"path", "data.bin"}});
    if (!answered(read) || !read.at("result").is_array() || read.at("result").as_array().size() != size) {
      return tally_.bad("read", answered(read) ? "another size" : json::serialize(read));
    }
    tally_.ok("read");
  }

  void rename_twice() {
    for (const auto& [from, to] : {std::pair{"data.bin", "moved.bin"}, std::pair{"moved.bin", "data.bin"}}) {
      auto renamed = runtime("rename", json::object{{"path", from}, {"destination", to}});
      if (!answered(renamed)) return tally_.bad("rename", json::serialize(renamed));
    }
    tally_.ok("rename");
  }

  // Runs `command` in a terminal; once `kill_after` output events came (0: never), kills it,
  // and waits for its exit event (a minute at most, else throws).
  void terminal(const std::string& command, int kill_after, const std::string& what) {
    const std::string id = "t" + std::to_string(++terminals_);
    int outputs = 0;
    bool exited = false;
    bool killed = false;
    const auto on_event = [&](const json::value& event) {
      if (!event.is_object()) return;
      const auto* of = event.as_object().if_contains("id");
      if (of == nullptr || *of != json::value(id)) return;
      const auto& type = event.at("type");
      if (type == "output") ++outputs;
      if (type == "exit") exited = true;
    };
    json::object spawn{{"id", id},
                       {"command", "/bin/sh"},
                       {"args", json::array{"-c", command}},
                       {"options", json::object{{"cwd", fs::canonical(folder_).string()}}},
                       {"session", "s"}};
    auto spawned = ask("runtime", json::object{{"action", "spawn"}, {"data", std::move(spawn)}}, on_event);
    if (!answered(spawned)) {
      return tally_.bad(what, json::serialize(spawned));
    }
    const auto end = Clock::now() + 60s;
    while (!exited) {
      if (kill_after > 0 && !killed && outputs >= kill_after) {
        killed = true;
        auto answer = ask("runtime", json::object{{"action", "kill"},
                                                  {"data", json::object{{"id", id}, {"session", "s"}}}},
                          on_event);
        if (!answered(answer)) tally_.bad(what, json::serialize(answer));
        continue;
      }
      json::value frame = next_frame(end);
      if (frame.is_object() && frame.as_object().if_contains("event") != nullptr) on_event(frame.at("event"));
    }
    tally_.ok(what);
  }

  void kill_two_step() { terminal("echo one; sleep 5; echo two", 1, "kill of a two-step command"); }
  void print_and_end() { terminal("seq 1 40000", 0, "terminal printing 200 KB"); }

  void mcp_call() {
    const std::string call_id = next_id();
    const json::object config{{"command", node_}, {"args", json::array{kEntry.string(), "stdio"}}};
    auto reply = ask("mcp_call_tool",
                     json::object{{"config", config},
                                  {"callId", call_id},
                                  {"call", json::object{{"name", "echo"}, {"arguments", json::object{{"message", "soak"}}}}}},
                     [](const json::value&) {}, 120s);
    if (!answered(reply) || reply.at("result").at("content").at(0).at("text") != "Echo: soak") {
      return tally_.bad("mcp_call_tool", json::serialize(reply));
    }
    tally_.ok("mcp_call_tool");
  }

  void relay_calls() {
    try {
      {
        bench::Client streamed(kBridgePort);
        const std::size_t bytes = 1u << 20;
        if (streamed.call("POST", "/api/v1/chat/completions?mode=bulk&bytes=" + std::to_string(bytes),
                          std::string(64 << 10, 'q')) < bytes) {
          return tally_.bad("relay", "a short streamed answer");
        }
      }
      bench::Client client(kBridgePort);
      for (int i = 0; i < 8; ++i) client.call("POST", "/api/v1/chat/completions?mode=short", std::string(2048, 'p'));
      tally_.ok("relay");
    } catch (const std::exception& e) {
      tally_.bad("relay", e.what());
    }
  }

  App& app_;
  fs::path folder_;
  int index_;
  Tally& tally_;
  std::string node_;
  std::mt19937 random_;
  std::unique_ptr<test_support::WsClient> client_;
  long next_ = 0;
  int terminals_ = 0;
};

std::string system_program(const std::string& name) {
  for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  fail("no " + name + " in " + kSystemPath);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  for (const fs::path& needed : {options.app, kEntry}) {
    if (!fs::exists(needed)) {
      fail(needed.string() + " is missing: build quorvaneai, run scripts/install-deps.sh --test");
    }
  }
  const std::string node = system_program("node");
  char root_text[] = "/tmp/bench-memory-soak-XXXXXX";
  if (::mkdtemp(root_text) == nullptr) fail("cannot make a temporary folder");
  const fs::path root(root_text);

  bench::Upstream upstream;
  auto app = std::make_unique<App>(options.app, root / "state", upstream.port());
  const pid_t pid = app->pid();
  // The start settles: the bridge answers, the web process has loaded the page.
  app->connect().reset();
  const auto settled_by = Clock::now() + 60s;
  while (app->web_processes().empty() && Clock::now() < settled_by) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(10s);
  const double base = resident_mib(pid);
  print_mappings(pid, "base");

  Sampler sampler(pid);
  sampler.reset();
  Tally tally;
  const auto until = Clock::now() + std::chrono::seconds(options.load_seconds);
  std::vector<std::thread> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.emplace_back([&, i] {
      Worker worker(*app, root / ("work" + std::to_string(i)), i, tally, node);
      worker.run(until);
    });
  }
  int web_ends = 0;
  auto next_end = Clock::now() + 60s;
  auto next_print = Clock::now() + 30s;
  while (Clock::now() < until && app->running()) {
    if (Clock::now() >= next_end) {
      next_end += 60s;
      for (const pid_t web : app->web_processes()) {
        ::kill(web, SIGKILL);
        ++web_ends;
      }
    }
    if (Clock::now() >= next_print) {
      next_print += 30s;
      std::printf("   %3.0f s: resident %.0f MiB, peak %.0f MiB\n",
                  options.load_seconds - std::chrono::duration<double>(until - Clock::now()).count(),
                  resident_mib(pid), sampler.peak());
      std::fflush(stdout);
    }
    std::this_thread::sleep_for(100ms);
  }
  for (auto& client : clients) client.join();
  if (!app->running()) fail("the application ended during the load");
  const double peak = sampler.peak();
  const double at_end = resident_mib(pid);
  print_mappings(pid, "end of the load");

  std::this_thread::sleep_for(std::chrono::seconds(options.idle_seconds));
  const double idle = resident_mib(pid);
  print_mappings(pid, "after the idle period");

  long wrong = 0;
  std::printf("operations:");
  for (const auto& [what, n] : tally.done) std::printf(" %s %ld;", what.c_str(), n);
  std::printf(" web process ends %d\n", web_ends);
  for (const auto& [what, n] : tally.wrong) {
    std::printf("wrong answers to %s: %ld\n", what.c_str(), n);
    wrong += n;
  }
  std::printf("host resident memory: base %.0f MiB, peak during the load %.0f MiB, at its end %.0f MiB, "
              "after %d s idle %.0f MiB (goal <= base + %.0f MiB)\n",
              base, peak, at_end, options.idle_seconds, idle, kGoalMiB);
  const std::string load = bench_table::format("%d s mixed load (%d clients)", options.load_seconds, options.clients);
  bench_table::row("host resident memory after a " + load + " and " + std::to_string(options.idle_seconds) + " s idle",
                   bench_table::format("%.0f MiB", idle), bench_table::format("base before the load: %.0f MiB", base),
                   idle / base, bench_table::format("≤ base + %.0f MiB", kGoalMiB), idle <= base + kGoalMiB);
  bench_table::row("host peak resident memory during a " + load, bench_table::format("%.0f MiB", peak),
                   bench_table::format("base before the load: %.0f MiB", base), peak / base, "", false);
  std::fflush(stdout);
  app.reset();
  std::error_code ec;
  fs::remove_all(root, ec);
  return wrong == 0 ? 0 : 1;
}
