// Sequential tools/call round trips on the echo tool of the reference server
// (tests/fixtures/mcp, installed by scripts/install-deps.sh) over its standard streams: the
// host's StdioSession next to the official TypeScript SDK client (sdk_client.mjs), in rounds
// that alternate the two so that both see the same machine. Prints the mean latency of each
// and their ratio; the goal is at most 0.5 of the SDK client's latency. The session runs on an
// event loop of one thread, as the application runs it (browser control drives its session
// from the bridge connection's strand on a session loop of one thread); the same calls on the
// shared multi-thread runtime are printed beside it, where each answer also wakes another io
// thread. It also prints the floor the server itself sets: a bare client that writes each
// request and blocks reading until its answer's line arrives.
//
// Then the environment tab: the "status" action and a "detect" of each kind at the same time,
// through the local_environment command, timed until the last answer (goal: 0.5 s). The
// one-shot runs of "mcp_call_tool" and tool discovery are measured through the running
// application by bench_mcp_app (app_bench.cpp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/table.hpp"
#include "common/runtime.hpp"
#include "host_environment/host_environment.hpp"
#include "local_environment/command.hpp"
#include "local_environment/probe.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kWarmUp = 200;
constexpr int kCalls = 2000;
constexpr int kRounds = 3;
constexpr int kCardRounds = 5;

// Added to the environment rows' names (the pass without a version manager).
std::string g_label;

const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp";
const fs::path kEntry =
    kFixtures / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string node() {
  const auto found =
      host_environment::find("node", host_environment::absolute_entries(std::getenv("PATH")));
  return found.empty() ? std::string("/usr/bin/node") : found.front().string();
}

const mcp::Dependencies& application() {
  static const mcp::Dependencies app{
      .selected = [](std::string_view kind,
                     sys::child::Registry*) -> common::Result<std::optional<std::string>> {
        if (kind == "node") return std::optional<std::string>(node());
        return std::optional<std::string>();
      },
      .command_path =
          [] {
            return std::vector<std::string>{"/usr/bin", "/bin"};
          },
      .sources = []() -> common::Result<local_environment::DownloadSources> {
        return local_environment::official_sources();
      },
      .npm_cli = [](const fs::path&, std::string_view) -> std::optional<fs::path> {
        return std::nullopt;
      },
      .resources = []() -> common::Result<fs::path> { return common::fail("none"); },
  };
  return app;
}

// Runs `task` on `ex` (the shared runtime unless given) and waits for its result.
template <class T>
T await(asio::awaitable<T> task,
        asio::any_io_executor ex = common::runtime::global().executor()) {
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

mcp::StdioSession connect(asio::any_io_executor ex = common::runtime::global().executor()) {
  auto session = await(mcp::StdioSession::connect(
      application(), mcp::LocalConfig{.command = "node", .args = {kEntry.string(), "stdio"}}), ex);
  if (!session) {
    std::fprintf(stderr, "cannot start the reference server: %s\n", session.error().c_str());
    std::exit(1);
  }
  return std::move(*session);
}

// `count` calls in one coroutine, as a client awaiting each answer before the next call.
asio::awaitable<void> echo_calls(mcp::StdioSession& session, int count) {
  for (int i = 0; i < count; ++i) {
    const std::string message = "message " + std::to_string(i);
    json::object params{{"name", "echo"}, {"arguments", json::object{{"message", message}}}};
    auto result = co_await session.request("tools/call", std::move(params));
    if (!result || result->at("content").at(0).at("text").as_string() != "Echo: " + message) {
      std::fprintf(stderr, "unexpected answer: %s\n",
                   result ? "wrong text" : result.error().c_str());
      std::exit(1);
    }
  }
}

// Mean microseconds per call of the host's client, its session run on `ex`.
double host_round(int calls, asio::any_io_executor ex = common::runtime::global().executor()) {
  auto session = connect(ex);
  await(echo_calls(session, kWarmUp), ex);
  const auto start = std::chrono::steady_clock::now();
  await(echo_calls(session, calls), ex);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         calls;
}

// The same on an event loop of one thread, where the session's answers complete on the thread
// that waits for them.
double host_round_on_one_loop(int calls) {
  asio::io_context loop(1);
  auto work = asio::make_work_guard(loop);
  std::thread thread([&] { loop.run(); });
  const double mean = host_round(calls, loop.get_executor());
  work.reset();
  thread.join();
  return mean;
}

// Mean microseconds per call of a bare blocking client on the same pipes.
double floor_round(int calls) {
  auto launch = mcp::prepare_launch(
      application(), mcp::LocalConfig{.command = "node", .args = {kEntry.string(), "stdio"}});
  auto server =
      launch ? mcp::start(*launch) : common::Result<mcp::Server>(common::fail(launch.error()));
  if (!server) std::exit(1);
  auto in = server->take_stdin();
  auto out = server->take_stdout();
  for (const int fd : {in.get(), out.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string buffer;
  auto exchange = [&](std::uint64_t id, const std::string& line) {
    if (::write(in.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::exit(1);
    const std::string mark = "\"id\":" + std::to_string(id);
    for (;;) {
      const auto end = buffer.find('\n');
      if (end != std::string::npos) {
        const std::string got = buffer.substr(0, end);
        buffer.erase(0, end + 1);
        if (got.find(mark) != std::string::npos && got.find("\"method\"") == std::string::npos) {
          (void)json::parse(got);
          return;
        }
        continue;
      }
      char piece[8192];
      const ssize_t n = ::read(out.get(), piece, sizeof piece);
      if (n <= 0) std::exit(1);
      buffer.append(piece, static_cast<std::size_t>(n));
    }
  };
  exchange(
      1,
      R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":{"name":"b","version":"1"},"protocolVersion":"2025-06-18"}})"
      "\n");
  const std::string note = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                           "\n";
  if (::write(in.get(), note.data(), note.size()) < 0) std::exit(1);
  std::uint64_t id = 2;
  auto call = [&] {
    exchange(
        id,
        R"({"id":)" + std::to_string(id) +
            R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"m"},"name":"echo"}})"
            "\n");
    ++id;
  };
  for (int i = 0; i < kWarmUp; ++i) call();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         calls;
}

// What the SDK client (sdk_client.mjs) prints when run with `arguments` after the fixtures'
// folder and the server's entry; ends the benchmark when it fails.
json::value sdk_client(const std::string& arguments) {
  const std::string command = "'" + node() + "' '" +
                              (fs::path(QVX_SOURCE_DIR) / "bench/mcp/sdk_client.mjs").string() +
                              "' '" + kFixtures.string() + "' '" + kEntry.string() + "' " +
                              arguments;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "the SDK client failed: %s\n", out.c_str());
    std::exit(1);
  }
  return json::parse(out);
}

// Mean microseconds per call of the SDK client.
double sdk_round(int calls) {
  return sdk_client(std::to_string(kWarmUp) + " " + std::to_string(calls))
      .at("mean_us")
      .to_number<double>();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The environment tab opening: "status", then "detect" of "node" and "python" at the same
// time, through the command body; milliseconds until the last answer.
double cards_once() {
  static local_environment::EnvironmentState state;
  const auto start = std::chrono::steady_clock::now();
  auto status = await(local_environment::local_environment(state, local_environment::Host{},
                                                           {.action = "status"}));
  if (!status) {
    std::fprintf(stderr, "status failed: %s\n", status.error().c_str());
    std::exit(1);
  }
  auto detect = [](std::string kind) {
    return asio::co_spawn(common::runtime::global().executor(),
                          local_environment::local_environment(
                              state, local_environment::Host{},
                              {.action = "detect", .kind = std::move(kind)}),
                          asio::use_future);
  };
  auto node_card = detect("node");
  auto python_card = detect("python");
  for (auto* card : {&node_card, &python_card}) {
    auto record = card->get();
    if (!record) {
      std::fprintf(stderr, "detect failed: %s\n", record.error().c_str());
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The floor of the Python card: one probe (the card's own) of the first python3 on the
// command path, which is what the card shows first; through a version manager's shim that is
// the shim's start. 0 when there is none.
double python_probe_once() {
  const auto found = host_environment::find("python3", host_environment::command_path());
  if (found.empty()) return 0;
  const auto start = std::chrono::steady_clock::now();
  auto record = local_environment::probe("python", found.front());
  if (!record) {
    std::fprintf(stderr, "probe of %s failed: %s\n", found.front().c_str(), record.error().c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void cards_row() {
  std::vector<double> runs;
  std::vector<double> floors;
  for (int round = 0; round < kCardRounds; ++round) {
    runs.push_back(cards_once());
    floors.push_back(python_probe_once());
  }
  const double m = median(runs);
  const double floor = median(floors);
  std::printf("environment tab cards%s (status, then detect node and python at once): median "
              "%.0f ms (runs:",
              g_label.c_str(), m);
  for (const double v : runs) std::printf(" %.0f", v);
  std::printf(") (goal <= 500 ms); one probe of the first python3 on the command path alone: %.0f ms\n",
              floor);
  bench_table::row("the 本地环境 tab's cards" + g_label, bench_table::format("%.2f s", m / 1000),
                   bench_table::format("one probe of the first python3 on the command path alone: %.2f s", floor / 1000),
                   std::nan(""), "≤ 0.5 s", m <= 500);
}

void BM_HostEchoRoundTrip(benchmark::State& state) {
  static auto session = connect();
  for (auto _ : state) await(echo_calls(session, 1));
}
BENCHMARK(BM_HostEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void round_trips() {
  benchmark::RunSpecifiedBenchmarks();
  double host = 0;
  double shared = 0;
  double sdk = 0;
  double bare = 0;
  for (int round = 0; round < kRounds; ++round) {
    host += host_round_on_one_loop(kCalls);
    shared += host_round(kCalls);
    sdk += sdk_round(kCalls);
    bare += floor_round(kCalls);
  }
  host /= kRounds;
  shared /= kRounds;
  sdk /= kRounds;
  bare /= kRounds;
  std::printf(
      "echo tools/call round trip: host %.1f us, TypeScript SDK client %.1f us, ratio %.2f (goal "
      "<= 0.50); the host on the shared runtime %.1f us (%.2f); "
      "bare blocking client %.1f us (%.2f of the SDK client's)\n",
      host, sdk, host / sdk, shared, shared / sdk, bare, bare / sdk);
  bench_table::row("MCP echo tools/call round trip (stdio session)",
                   bench_table::format("%.1f us", host),
                   bench_table::format("TypeScript SDK client: %.1f us; a bare blocking client %.1f us (%.2f×)",
                                       sdk, bare, bare / sdk),
                   host / sdk, "≤ 0.5×", host / sdk <= 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  // A settings file of this run's own: nothing configured, so the selections look at every
  // candidate of this machine, as on a first start.
  char data_home[] = "/tmp/bench-mcp-data-XXXXXX";
  if (::mkdtemp(data_home) == nullptr) return 1;
  ::setenv("XDG_DATA_HOME", data_home, 1);
  // "--cards" runs only the environment figures; "--plain" (used for the second pass below)
  // runs only them, labelled as that pass's.
  bool only_cards = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--cards") {
      only_cards = true;
    } else if (arg == "--plain") {
      only_cards = true;
      g_label = " (no version manager)";
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (!only_cards && !fs::exists(kEntry)) {
    std::fprintf(stderr, "%s is missing: run scripts/install-deps.sh\n", kEntry.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (!only_cards) round_trips();
  // The application reads the login-shell PATH once, right after start-up.
  (void)host_environment::command_path();
  cards_row();
  std::error_code ec;
  fs::remove_all(data_home, ec);
  if (g_label.empty()) {
    // The same figures on this machine as a user without a version manager would see it: a
    // home without one and the system's PATH, so the selections find /usr/bin's runtimes.
    char home[] = "/tmp/bench-mcp-home-XXXXXX";
    if (::mkdtemp(home) == nullptr) return 1;
    std::fflush(stdout);
    const std::string command = std::string("env HOME='") + home +
                                "' PATH=/usr/local/bin:/usr/bin:/bin '" +
                                fs::read_symlink("/proc/self/exe").string() + "' --plain";
    const int status = std::system(command.c_str());
    fs::remove_all(home, ec);
    if (status != 0) return 1;
  }
  return 0;
}
