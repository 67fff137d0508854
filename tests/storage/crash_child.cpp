// Helper of the crash-consistency tests, killed by them.
//
// usage: storage_crash_child <root folder> <trial> [flush | migrate]
//
// Streams batches into the chat database through the storage thread and writes the number of
// every answered batch to standard output, one per line, until it is killed. With "flush",
// each batch is followed by the exit's flush (a checkpoint of the write-ahead log) and counts
// as answered once that is answered too. With "migrate", it writes "start" and only opens the
// database (which migrates an older store into the default folder), writes "opened" and waits.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "storage/state.hpp"

namespace {

bool say(const std::string& line) {
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  const std::filesystem::path root = argv[1];
  const std::string trial = argv[2];
  const std::string mode = argc == 4 ? argv[3] : "";
  const storage::Locations locations{root / "config", root / "data"};
  if (mode == "migrate") {
    if (!say("start\n")) return 6;
    auto opened = storage::Database::open(locations);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().c_str());
      return 4;
    }
    if (!say("opened\n")) return 6;
    for (;;) ::pause();
  }
  const bool flush = mode == "flush";
  auto state = storage::StorageState::start(
      {.open = [locations] { return storage::Database::open(locations); }});
  const std::string filler(1024, 'x');
  for (int batch = 0; batch < 100000; ++batch) {
    boost::json::array operations;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "t" + trial + "-b" + std::to_string(batch) + "-" + std::to_string(i);
      boost::json::object record;
      record["id"] = id;
      record["session_id"] = "t" + trial;
      record["text"] = filler;
      boost::json::object op;
      op["kind"] = "put";
      op["table"] = "chat";
      op["data"] = common::json::write_record(record);
      operations.push_back(std::move(op));
    }
    auto receiver = state->send(storage::read_batch(operations));
    if (!receiver) return 3;
    auto answer = receiver->wait();
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().c_str());
      return 4;
    }
    for (const auto& reply : *answer) {
      if (!reply.ok) return 5;
    }
    if (flush) {
      auto flushed = state->send(storage::flush_batch());
      if (!flushed) return 3;
      auto done = flushed->wait();
      if (!done || done->size() != 1 || !done->front().ok) return 5;
    }
    if (!say(std::to_string(batch) + "\n")) return 6;
  }
  return 0;
}
