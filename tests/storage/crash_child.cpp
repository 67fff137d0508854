// Helper of the crash-consistency test: streams batches into the chat database through the
// storage thread and writes the number of every answered batch to standard output, one per
// line, until it is killed.
//
// usage: storage_crash_child <root folder> <trial>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/json.hpp"
#include "storage/state.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path root = argv[1];
  const std::string trial = argv[2];
  auto state = storage::StorageState::start({.open = [root] {
    return storage::Database::open(storage::Locations{root / "config", root / "data"});
  }});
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
    auto receiver = state->send(std::move(operations));
    if (!receiver) return 3;
    auto answer = receiver->wait();
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().c_str());
      return 4;
    }
    for (const auto& reply : *answer) {
      if (!reply.ok) return 5;
    }
    const std::string line = std::to_string(batch) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return 6;
    }
  }
  return 0;
}
