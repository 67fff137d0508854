// Storage operations: the raw body of storage_batch_raw (read strictly) run as one batch on a
// real database in a private folder, kept for the whole run as the application keeps its
// own. The control operations that act outside the database folder (move, backup,
// open_directory) are left out: their paths come from the page and are checked there.
#include <memory>
#include <string>
#include <variant>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "fuzz.hpp"
#include "storage/commands.hpp"
#include "storage/database.hpp"
#include "storage/operation.hpp"
#include "storage/reply.hpp"

namespace {

storage::Database& database() {
  static std::unique_ptr<storage::Database> db = [] {
    const auto root = fuzz::fresh("storage");
    auto opened = storage::Database::open(storage::Locations{root / "config", root / "data"});
    if (!opened) fuzz::fail("cannot open the database: " + opened.error());
    opened->set_directory_launcher([](const std::filesystem::path&) { return common::Status{}; });
    return std::make_unique<storage::Database>(std::move(*opened));
  }();
  return *db;
}

bool leaves_folder(const storage::Batch& batch) {
  const auto* control = std::get_if<storage::Control>(&batch);
  return control != nullptr &&
         (std::holds_alternative<storage::Move>(*control) || std::holds_alternative<storage::Backup>(*control) ||
          std::holds_alternative<storage::OpenDirectory>(*control));
}

// The replies a batch that runs answers: one per step, one for a lone control operation.
std::size_t expected_replies(const storage::Batch& batch) {
  if (const auto* transaction = std::get_if<storage::Transaction>(&batch)) return transaction->steps.size();
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)database();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::bytes(data, size);
  // The JSON body form (a list of byte values) of the same command.
  if (const auto list = common::json::parse(bytes)) (void)storage::request_bytes(*list);

  const auto batch = storage::read_packet(bytes);
  if (!batch) {
    if (batch.error().empty()) fuzz::fail("a refused packet without a text");
    return 0;
  }
  if (leaves_folder(*batch)) return 0;
  const auto replies = database().execute_batch(*batch);
  if (!replies) return 0;
  if (replies->size() != expected_replies(*batch)) fuzz::fail("not one reply per operation");
  std::string out;
  storage::write_replies(out, *replies);
  if (!common::json::parse_strict(out)) fuzz::fail("the replies are not JSON: " + out);
  return 0;
}
