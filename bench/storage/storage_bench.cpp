// Chat storage throughput: 64-operation "put" batches through the whole raw command path
// (bytes → parse → storage thread → SQLite → serialise → bytes) next to a plain SQLite loop
// doing the same writes in one transaction on the same file, and "list" of a session of
// 10,000 messages. Ends with the ratio of the raw path to the plain loop, both run in
// alternation (goal for 64 x 1 KiB: at most 1.5).
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "../support/table.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "storage/commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Shared by the raw path and the plain loop, so both write the same number of records in a round.
constexpr int kBatch = 64;

// A storage state over its own temporary folder, so each benchmark starts with a fresh database.
// Failures abort, since a timing taken after one would mean nothing.
struct Store {
  fs::path root;
  std::shared_ptr<storage::StorageState> state;

  Store() {
    std::string tmpl = (fs::temp_directory_path() / "qvx-storage-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    // The callback holds its own copy of the path, so it does not depend on this object's members.
    state = storage::StorageState::start({.open = [r = root] {
      return storage::Database::open(storage::Locations{r / "config", r / "data"});
    }});
  }
  ~Store() {
    // The storage is shut down before its folder is deleted. The error_code overload below reports
    // a failed removal without throwing, which in a destructor would end the program.
    state->shutdown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Has to match the path the storage layer creates, because PlainLoop opens this file without
  // permission to create it.
  fs::path file() const { return root / "data" / "quorvane.sqlite3"; }

  // Runs the command coroutine on the global runtime and blocks until its answer arrives, so one
  // caller has one batch in flight. The wait also keeps `*state` alive for the coroutine. An error
  // answer aborts.
  std::string raw(std::string body) {
    auto answer = asio::co_spawn(common::runtime::global().executor(),
                                 storage::storage_batch_raw(*state, {std::move(body), false}),
                                 asio::use_future)
                      .get();
    if (!answer) std::abort();
    return std::move(*answer);
  }
};

// `size` counts the text field alone; the ids and the JSON syntax come on top, so a 1,024-byte
// record is somewhat longer when written.
std::string record(const std::string& id, const std::string& session, std::size_t size) {
  boost::json::object r;
  r["id"] = id;
  r["session_id"] = session;
  r["text"] = std::string(size, 'x');
  return common::json::write_record(r);
}

std::string put_body(const std::string& prefix, std::size_t size) {
  boost::json::array operations;
  for (int i = 0; i < kBatch; ++i) {
    boost::json::object op;
    op["kind"] = "put";
    op["table"] = "chat";
    // The record goes in as a string holding JSON, not as a nested object, so its quotes are
    // escaped again when the body is written.
    op["data"] = record(prefix + std::to_string(i), "bench", size);
    operations.push_back(std::move(op));
  }
  boost::json::object body;
  body["operations"] = std::move(operations);
  return common::json::write(body);
}

void BM_RawPutBatch(benchmark::State& bench) {
  Store store;
  // Built once outside the timed loop; every iteration therefore sends the same 64 ids, raw-0 to
  // raw-63.
  const std::string body = put_body("raw-", static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    benchmark::DoNotOptimize(store.raw(body));
  }
  // Counts payload text only: 64 x 1,024 = 65,536 bytes an iteration for the smaller size.
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * kBatch * bench.range(0));
}
// Wall time is used because the calling thread mostly waits on a future while other threads work;
// its own CPU time would miss that.
BENCHMARK(BM_RawPutBatch)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The fixed cost of the path itself: an empty batch (no write, no sync).
void BM_RawEmptyBatch(benchmark::State& bench) {
  Store store;
  for (auto _ : bench) {
    benchmark::DoNotOptimize(store.raw(R"({"operations":[]})"));
  }
}
BENCHMARK(BM_RawEmptyBatch)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The peer: the same inserts as a plain sqlite3 loop in one transaction, on a second
// connection to the store's file.
struct PlainLoop {
  sqlite3* db = nullptr;
  // Filled in the constructor and left unchanged afterwards, since run() binds pointers straight
  // into these strings.
  std::vector<std::string> ids, records;

  PlainLoop(Store& store, std::size_t size) {
    store.raw(R"({"operations":[{"kind":"info"}]})");  // the database exists and has its schema
    if (sqlite3_open_v2(store.file().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::abort();
    }
    // With WAL, synchronous=FULL syncs the log at each commit, so the loop's time includes a sync
    // for every batch.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
    for (int i = 0; i < kBatch; ++i) {
      ids.push_back("plain-" + std::to_string(i));
      records.push_back(record(ids.back(), "bench", size));
    }
  }
  ~PlainLoop() { sqlite3_close(db); }

  void run() {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    for (int i = 0; i < kBatch; ++i) {
      // The statement is compiled and finalised for each row, so a batch pays for 64 preparations.
      sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO messages(id,session_id,data) VALUES(?1,?2,?3)",
                         -1, &stmt, nullptr);
      // SQLITE_STATIC tells SQLite not to copy the text; the strings have to stay in place until
      // the statement is finalised.
      sqlite3_bind_text(stmt, 1, ids[i].data(), static_cast<int>(ids[i].size()), SQLITE_STATIC);
      sqlite3_bind_text(stmt, 2, "bench", 5, SQLITE_STATIC);
      sqlite3_bind_text(stmt, 3, records[i].data(), static_cast<int>(records[i].size()),
                        SQLITE_STATIC);
      // An INSERT without RETURNING yields no rows, so success is SQLITE_DONE rather than
      // SQLITE_ROW.
      if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
      sqlite3_finalize(stmt);
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
};

void BM_PlainSqlitePutBatch(benchmark::State& bench) {
  Store store;
  PlainLoop plain(store, static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) plain.run();
  bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations()) * kBatch * bench.range(0));
}
BENCHMARK(BM_PlainSqlitePutBatch)->Arg(1024)->Arg(16 * 1024)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ListSession10k(benchmark::State& bench) {
  Store store;
  // Fills the session before timing: 10,000 = 156 x 64 + 16, so 157 batches are sent and the last
  // carries records 9,984 to 9,999.
  for (int first = 0; first < 10'000; first += kBatch) {
    boost::json::array records;
    for (int i = first; i < std::min(first + kBatch, 10'000); ++i) {
      records.push_back(boost::json::string(record("m" + std::to_string(i), "big", 256)));
    }
    boost::json::object op{{"kind", "bulk_add"}, {"table", "chat"}};
    op["records"] = std::move(records);
    boost::json::object body;
    body["operations"] = boost::json::array{std::move(op)};
    store.raw(common::json::write(body));
  }
  const std::string list = R"({"operations":[{"kind":"list","table":"chat","session":"big"}]})";
  std::size_t bytes = 0;
  for (auto _ : bench) {
    bytes = store.raw(list).size();
  }
  // Size of the last answer, reported beside the time to show how much was serialised.
  bench.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListSession10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two paths in alternation on one store, so that both see the same disk and the same
// load; the medians of their round times.
void print_ratio(std::size_t size) {
  constexpr int kRounds = 300;
  Store store;
  PlainLoop plain(store, size);
  // The raw- ids differ from the loop's plain- ids, so the two paths write separate rows of the
  // same session.
  const std::string body = put_body("raw-", size);
  std::vector<double> ours, peer;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(store.raw(body));
    // One reading ends the raw round and starts the plain one, leaving no untimed gap between
    // them.
    auto t1 = std::chrono::steady_clock::now();
    plain.run();
    auto t2 = std::chrono::steady_clock::now();
    ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    peer.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  // Takes the element at index size / 2 without a full sort: for 300 rounds the 151st smallest,
  // not the mean of the middle two. It reorders the vector and needs at least one element.
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double a = median(ours), b = median(peer);
  std::printf("%d x %zu B put batch: raw path %.0f us, plain sqlite3 loop %.0f us, ratio %.2f%s\n",
              kBatch, size, a, b, a / b, size == 1024 ? " (goal <= 1.5)" : "");
  // Only the 1 KiB size has a goal, so the 16 KiB run prints its ratio but adds no table row.
  if (size == 1024) {
    bench_table::row("chat storage, 64 × 1 KiB put batch through the raw command path",
                     bench_table::format("%.0f µs", a),
                     bench_table::format("plain sqlite3 loop %.0f µs", b), a / b, "≤ 1.5×",
                     a / b <= 1.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Runs after the registered benchmarks and outside the library, so a benchmark filter on the
  // command line does not skip it.
  print_ratio(1024);
  print_ratio(16 * 1024);
  return 0;
}
