// Sequential tools/call round trips on the echo tool of the reference server
// (tests/fixtures/mcp, installed by scripts/install-deps.sh) over its standard streams: the
// host's StdioSession next to the official TypeScript SDK client (sdk_client.mjs), in rounds
// that alternate the two so that both see the same machine. Prints the mean latency of each
// and their ratio; the goal is at most 0.5 of the SDK client's latency. It also prints the
// floor the server itself sets: a bare client that writes each request and blocks reading
// until its answer's line arrives.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/runtime.hpp"
#include "host_environment/host_environment.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

constexpr int kWarmUp = 200;
constexpr int kCalls = 2000;
constexpr int kRounds = 3;

const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp";
const fs::path kEntry =
    kFixtures / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

std::string node() {
  const auto found =
      host_environment::find("node", host_environment::absolute_entries(std::getenv("PATH")));
  return found.empty() ? std::string("/usr/bin/node") : found.front().string();
}

const mcp::Application& application() {
  static const mcp::Application app{
      .selected = [](std::string_view kind,
                     sys::child::Registry*) -> common::Result<std::optional<std::string>> {
        if (kind == "node") return std::optional<std::string>(node());
        return std::optional<std::string>();
      },
      .command_path =
          [] {
            return std::vector<std::string>{"/usr/bin", "/bin"};
          },
      .settings = []() -> common::Result<json::value> { return json::object(); },
      .npm_cli = [](const fs::path&, std::string_view) -> std::optional<fs::path> {
        return std::nullopt;
      },
      .resources = []() -> common::Result<fs::path> { return common::fail("none"); },
  };
  return app;
}

template <class T>
T await(asio::awaitable<T> task) {
  return asio::co_spawn(common::runtime::global().executor(), std::move(task), asio::use_future)
      .get();
}

mcp::StdioSession connect() {
  auto session = await(mcp::StdioSession::connect(
      application(), mcp::LocalConfig{.command = "node", .args = {kEntry.string(), "stdio"}}));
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

// Mean microseconds per call of the host's client.
double host_round(int calls) {
  auto session = connect();
  await(echo_calls(session, kWarmUp));
  const auto start = std::chrono::steady_clock::now();
  await(echo_calls(session, calls));
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         calls;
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

// Mean microseconds per call of the SDK client.
double sdk_round(int calls) {
  const std::string command = "'" + node() + "' '" +
                              (fs::path(QVX_SOURCE_DIR) / "bench/mcp/sdk_client.mjs").string() +
                              "' '" + kFixtures.string() + "' '" + kEntry.string() + "' " +
                              std::to_string(kWarmUp) + " " + std::to_string(calls);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::exit(1);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "the SDK client failed: %s\n", out.c_str());
    std::exit(1);
  }
  return json::parse(out).at("mean_us").to_number<double>();
}

void BM_HostEchoRoundTrip(benchmark::State& state) {
  static auto session = connect();
  for (auto _ : state) await(echo_calls(session, 1));
}
BENCHMARK(BM_HostEchoRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!fs::exists(kEntry)) {
    std::fprintf(stderr, "%s is missing: run scripts/install-deps.sh\n", kEntry.c_str());
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  double host = 0;
  double sdk = 0;
  double bare = 0;
  for (int round = 0; round < kRounds; ++round) {
    host += host_round(kCalls);
    sdk += sdk_round(kCalls);
    bare += floor_round(kCalls);
  }
  host /= kRounds;
  sdk /= kRounds;
  bare /= kRounds;
  std::printf(
      "echo tools/call round trip: host %.1f us, TypeScript SDK client %.1f us, ratio %.2f (goal "
      "<= 0.50); "
      "bare blocking client %.1f us (%.2f of the SDK client's)\n",
      host, sdk, host / sdk, bare, bare / sdk);
  return 0;
}
