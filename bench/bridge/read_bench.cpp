// Memory of one large answer: the peak resident memory of reading a 16 MiB file over the
// bridge, next to the size of the answer. "written" is the runtime's own "read" (the byte list
// written straight into text); "tree" builds the same byte list as a tree of JSON values, the
// way a generic answer is built, as the reference.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "../support/table.hpp"
#include "bridge/ports.hpp"
#include "runtime_port.hpp"
#include "bridge/server.hpp"
#include "common/json.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/requests.hpp"
#include "support.hpp"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = bench::tcp;
namespace asio = bench::asio;
using bench::reset_peak;
using bench::status_kib;

// Random bytes average about 2.57 decimal digits, plus a comma each, so a list of these 16,777,216
// bytes comes to roughly 57 MiB of JSON text.
constexpr std::size_t kFileBytes = 16u << 20;

// Owns one folder and removes it with its contents on destruction; a copy would remove the same
// folder, so keep a single owner.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, which is why the pattern is a writable
    // string and becomes the path afterwards.
    std::string pattern = (fs::temp_directory_path() / "qvx-read-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A bridge whose "read" answers the file named by "path" below `root`.
struct ReadBridge {
  ReadBridge(fs::path root, bool tree) {
    // Root and tree are captured by value because the function outlives this constructor inside
    // the ports.
    auto ports = bench_bridge::ports_with_runtime([root, tree](const bench_bridge::RuntimeCall& call, bridge::EventCallback,
                                   bridge::Flag) -> common::Result<common::json::Answer> {
      const bridge::Json& data = call.data;
      if (!tree) {
        auto request = node_runtime::requests::path(data);
        if (!request) return common::fail(request.error());
        auto written = node_runtime::files::read(root, *request);
        if (!written) return common::fail(written.error());
        return std::move(*written);
      }
      std::ifstream in(root / std::string(data.at("path").as_string()), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      boost::json::array list;
      // Without the reservation, growing the array would hold the old and new storage at once and
      // inflate the measured peak.
      list.reserve(bytes.size());
      // Reading each byte as unsigned keeps 0xFF at 255; a signed char would turn it into a huge
      // 64-bit number.
      for (const unsigned char b : bytes) list.emplace_back(static_cast<std::uint64_t>(b));
      return bridge::Json(std::move(list));
    });
    bridge::ServerOptions options;
    // Port 0 lets the system pick a free port, which the client later reads from the server.
    options.port = 0;
    options.upstream_url = "http://127.0.0.1:9/api";
    options.ports = ports;
    server = std::make_unique<bridge::Server>(std::move(options));
    if (!server->start()) throw std::runtime_error("bridge did not start");
  }
  std::unique_ptr<bridge::Server> server;
};

// Asks for the file and reads the answer in small pieces, so that the client holds almost
// nothing of it. Returns the answer's size.
std::size_t read_over(websocket::stream<tcp::socket>& ws, const std::string& file) {
  boost::json::object request{{"id", 1}, {"method", "runtime"},
                              {"params", boost::json::object{{"action", "read"},
                                                             {"data", boost::json::object{{"path", file}, {"session", "s"}}}}}};
  ws.write(asio::buffer(common::json::write(request)));
  std::array<char, 64 * 1024> piece{};
  std::size_t size = 0;
  // The read comes first because is_message_done still reports the previous message as finished.
  // Exactly one message is consumed, so the answer must be the next one on the socket.
  do {
    size += ws.read_some(asio::buffer(piece));
  } while (!ws.is_message_done());
  return size;
}

void BM_ReadFilePeakMemory(benchmark::State& state) {
  const bool tree = state.range(0) == 1;
  const char* variant = tree ? "tree" : "written";
  TempDir dir;
  {
    // The fixed seed gives both variants the same bytes, hence the same list to send. The block
    // frees the 16 MiB string before anything is measured.
    std::mt19937_64 random(7);
    std::string bytes(kFileBytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    std::ofstream(dir.path() / "random.bin", std::ios::binary) << bytes;
  }
  // Declared after the folder, so the bridge is destroyed before its files are removed.
  const auto bridge = bench::make_or_skip<ReadBridge>(state, dir.path(), tree);
  if (!bridge) return;
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // Beast's default limit of 16 MiB would reject the answer, which is larger than the file as
  // text.
  ws.read_message_max(std::size_t{1} << 30);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge->server->port()));
  ws.handshake("127.0.0.1:" + std::to_string(bridge->server->port()), "/v1");
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"hello","version":1})")));
  // The reply to the hello must be taken off the socket here, or read_over would count it as the
  // answer.
  beast::flat_buffer ready;
  ws.read(ready);
  (void)read_over(ws, "random.bin");  // warm-up: threads, buffers and arenas settle

  std::size_t answer = 0;
  double peak_mib = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    // The baseline follows the trim, so freed heap pages left by the warm-up don't hide new
    // growth, and precedes the read whose peak is wanted. Client and bridge share this process, so
    // both count.
    const auto before = status_kib("VmRSS");
    if (!reset_peak()) {
      state.SkipWithError("/proc/self/clear_refs cannot be written");
      return;
    }
    answer = read_over(ws, "random.bin");
    const auto peak = status_kib("VmHWM");
    // A peak at or below the baseline counts as 0; otherwise the KiB difference becomes MiB, e.g.
    // 102,400 KiB gives 100.
    peak_mib = static_cast<double>(peak > before ? peak - before : 0) / 1024.0;
  }
  const double answer_mib = static_cast<double>(answer) / (1024.0 * 1024.0);
  const double ratio = peak_mib / answer_mib;
  state.counters["answer_MiB"] = answer_mib;
  state.counters["peak_MiB"] = peak_mib;
  state.counters["peak_per_answer"] = ratio;
  bench::Report::put("read 16 MiB: answer", variant, answer_mib, "MiB", true);
  bench::Report::put("read 16 MiB: peak RSS added", variant, peak_mib, "MiB", true);
  bench::Report::put("read 16 MiB: peak / answer (<= 4)", variant, ratio, "x", true);
  // Only the direct writer has a goal: for a 57 MiB answer, at most about 228 MiB added.
  if (!tree) {
    bench_table::row("bridge read of a 16 MiB file: peak memory added",
                     bench_table::format("%.1f MiB", peak_mib),
                     bench_table::format("the answer: %.1f MiB", answer_mib), ratio, "≤ 4×",
                     ratio <= 4.0);
  }
}

// Argument 0 runs "written", 1 runs "tree". Each iteration overwrites the peak, so one is enough.
BENCHMARK(BM_ReadFilePeakMemory)->ArgName("tree")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
