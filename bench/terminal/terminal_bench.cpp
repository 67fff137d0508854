// `cat` of a 100 MB file through a pseudo-terminal: read raw, next to the whole output path of
// a non-interactive terminal process of a runtime session (reader thread, port scan, output
// cleaner, "output" events through the session to a client's event sink) and the same with
// the bridge's sink (each event framed for the WebSocket and queued on a connection's
// outgoing queue, which a writer drains). Prints the ratios of the rates; the goal is at
// least 0.8.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <thread>

#include "../support/table.hpp"
#include "bridge/detail/frames.hpp"
#include "bridge/detail/outbox.hpp"
#include "common/json_event.hpp"
#include "common/runtime.hpp"
#include "node_runtime/event_sink.hpp"
#include "node_runtime/process/pty.hpp"
#include "node_runtime/process/requests.hpp"
#include "node_runtime/process/spawn.hpp"
#include "node_runtime/services.hpp"
#include "node_runtime/sessions/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace process = node_runtime::process;

constexpr std::size_t kFileSize = 100u << 20;

struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "qvx-terminal-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    file = dir / "log.txt";
    std::ofstream out(file, std::ios::binary);
    std::size_t written = 0;
    for (int i = 0; written < kFileSize; ++i) {
      std::string line = "2025-01-0" + std::to_string(i % 9 + 1) + " 12:00:" + std::to_string(i % 60) +
                         " INFO request " + std::to_string(i) + " handled in " + std::to_string(i % 97) +
                         "ms path=/api/items/" + std::to_string(i * 7) + " 完成\n";
      if (i % 50 == 0) line = "\x1b[32m" + line.substr(0, line.size() - 1) + "\x1b[0m\n";
      if (written + line.size() > kFileSize) line.resize(kFileSize - written);
      out << line;
      written += line.size();
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path file;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// A bridge connection's outgoing queue on the strand of a runtime like the application's (an
// io_context run by a thread per processor), and its writer, which takes every frame and drops
// it: the socket write is the connection's own work on an io thread, not the event sink's.
class Connection {
 public:
  Connection()
      : strand_(boost::asio::make_strand(runtime_.io())),
        outbox_(std::make_shared<bridge::detail::Outbox>(strand_, bridge::detail::Outbox::Limits{})) {
    boost::asio::co_spawn(strand_, writer(outbox_, &written_), [this](std::exception_ptr) { ended_.set_value(); });
  }
  ~Connection() {
    outbox_->close();
    ended_.get_future().wait();
    runtime_.stop();
  }
  bridge::detail::Outbox& outbox() { return *outbox_; }

 private:
  static boost::asio::awaitable<void> writer(std::shared_ptr<bridge::detail::Outbox> outbox,
                                             std::atomic<std::size_t>* written) {
    for (;;) {
      auto frame = co_await outbox->next();
      if (!frame) break;
      *written += frame->size();
      outbox->progress();
    }
  }

  common::runtime::Runtime runtime_{0, 1};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  std::shared_ptr<bridge::detail::Outbox> outbox_;
  std::atomic<std::size_t> written_{0};
  std::promise<void> ended_;
};

// A runtime session of the folder with one client, whose sink counts the bytes it receives:
// the events take the same road through the session as they do in the application.
class BenchClient {
 public:
  // `framed`: the sink is the bridge's: each event becomes a WebSocket event frame queued on
  // a connection's outgoing queue, on the same thread.
  BenchClient(const fs::path& root, bool framed)
      : session_(std::make_shared<node_runtime::sessions::Session>(
            node_runtime::sessions::Session::Setup{root, "/usr/bin/node", "v22", root, std::nullopt,
                                                   root / "server-hook.cjs"},
            services())) {
    if (framed) connection_.emplace();
    (**session_->sinks.lock())["bench:client"] = node_runtime::EventSink(
        [this](common::json::Event event) -> common::Status {
          const bool exit = event.members().at("type") == "exit";
          if (event.members().at("type") == "output") {
            received_ += event.bytes().size();
            ++events_;
          }
          // What the bridge's sink does (bridge/methods.cpp).
          if (connection_ && !connection_->outbox().put_event(bridge::detail::event_frame("client", event))) {
            failed_ = true;
          }
          if (exit) {
            std::lock_guard lock(mutex_);
            exited_ = true;
            cv_.notify_all();
          }
          return {};
        },
        nullptr);
  }
  ~BenchClient() { node_runtime::sessions::stop(*session_); }

  const std::shared_ptr<node_runtime::sessions::Session>& session() const { return session_; }
  void wait_exit() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return exited_; });
  }
  std::size_t received() const { return received_; }
  std::size_t events() const { return events_; }
  // Whether the connection's queue refused an event (it would have closed the connection).
  bool failed() const { return failed_; }

 private:
  static std::shared_ptr<const node_runtime::Services> services() {
    auto services = std::make_shared<node_runtime::Services>();
    services->user_shell = [] { return std::string("/bin/sh"); };
    services->command_path = [] { return std::vector<std::string>{"/usr/bin", "/bin"}; };
    return services;
  }

  std::shared_ptr<node_runtime::sessions::Session> session_;
  std::atomic<std::size_t> received_{0};
  std::atomic<std::size_t> events_{0};
  std::atomic<bool> failed_{false};
  std::optional<Connection> connection_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool exited_ = false;
};

// cat in a terminal, read raw by this thread.
bool cat_raw(const Fixture& f) {
  process::Launch launch;
  launch.line = {"cat", {f.file.string()}};
  launch.cwd = f.dir;
  launch.env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  launch.search_path = "/usr/bin:/bin";
  auto started = process::start(launch);
  if (!started) return false;
  char buffer[8192];
  std::size_t total = 0;
  std::size_t reads = 0;
  for (;;) {
    const ssize_t n = ::read(started->master.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    ++reads;
  }
  benchmark::DoNotOptimize(total);
  if (std::getenv("QVX_BENCH_VERBOSE") != nullptr) std::fprintf(stderr, "%zu bytes in %zu reads\n", total, reads);
  int status = 0;
  ::waitpid(started->pid, &status, 0);
  return true;
}

// cat as a terminal process of a session, until its "exit" event.
bool cat_process(const Fixture& f, bool framed = false) {
  BenchClient client(f.dir, framed);
  boost::json::object params;
  params["id"] = "cat";
  params["command"] = "cat";
  params["args"] = boost::json::array{f.file.string()};
  auto request = process::requests::spawn(params);
  if (!request || !process::spawn(client.session(), "bench:client", *request)) return false;
  client.wait_exit();
  if (client.failed()) {
    std::fprintf(stderr, "the connection's queue refused an event\n");
    return false;
  }
  if (std::getenv("QVX_BENCH_VERBOSE") != nullptr) {
    std::fprintf(stderr, "%zu bytes in %zu events\n", client.received(), client.events());
  }
  return true;
}

void BM_RawPty(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    if (!cat_raw(f)) return state.SkipWithError("cannot start cat");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_RawPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TerminalProcess(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    if (!cat_process(f)) return state.SkipWithError("cannot spawn cat");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_TerminalProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The ratios, from rounds that alternate the paths so that all see the same machine.
  const auto& f = fixture();
  double raw_seconds = 0;
  double process_seconds = 0;
  double framed_seconds = 0;
  int rounds = 3;
  if (const char* text = std::getenv("QVX_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(text));
  const auto seconds_of = [](auto&& run) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    return ok ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : -1.0;
  };
  for (int i = 0; i < rounds; ++i) {
    const double raw = seconds_of([&] { return cat_raw(f); });
    const double process = seconds_of([&] { return cat_process(f); });
    const double framed = seconds_of([&] { return cat_process(f, true); });
    if (raw < 0 || process < 0 || framed < 0) return 1;
    raw_seconds += raw;
    process_seconds += process;
    framed_seconds += framed;
  }
  const double mb = rounds * static_cast<double>(kFileSize) / 1e6;
  const double ratio = raw_seconds / process_seconds;
  const double framed_ratio = raw_seconds / framed_seconds;
  std::printf("raw pty %.1f MB/s, terminal process %.1f MB/s, ratio %.2f (goal >= 0.80)\n", mb / raw_seconds,
              mb / process_seconds, ratio);
  std::printf("with the bridge's event frames written: %.1f MB/s, ratio %.2f\n", mb / framed_seconds,
              framed_ratio);
  const std::string peer = bench_table::format("raw pty read: %.1f MB/s", mb / raw_seconds);
  bench_table::row("terminal pipeline vs a raw pty (cat of 100 MB, events to a client's sink)",
                   bench_table::format("%.1f MB/s", mb / process_seconds), peer, ratio, "≥ 0.8×", ratio >= 0.8);
  bench_table::row("same, each event written as the bridge's WebSocket frame",
                   bench_table::format("%.1f MB/s", mb / framed_seconds), peer, framed_ratio, "≥ 0.8×",
                   framed_ratio >= 0.8);
  benchmark::Shutdown();
  return 0;
}
