// Shared fixtures of the storage tests: temporary folders and small batch helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "../support/temp_dir.hpp"
#include "common/json.hpp"
#include "storage/database.hpp"
#include "storage/operation.hpp"

namespace storage_test {

namespace fs = std::filesystem;
namespace json = boost::json;

using TempDir = test_support::TempDir;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Locations with "config" and "data" folders inside `root`.
inline storage::Locations locations_in(const fs::path& root) {
  return storage::Locations{root / "config", root / "data"};
}

inline storage::Database open_in(const fs::path& root) {
  auto db = storage::Database::open(locations_in(root));
  if (!db) {
    ADD_FAILURE() << db.error();
    std::abort();
  }
  return std::move(*db);
}

// The batch of the JSON array text `text`, read as the commands read it.
inline storage::Batch ops(std::string_view text) {
  auto v = common::json::parse(text);
  if (!v || !v->is_array()) {
    ADD_FAILURE() << "bad test batch " << text;
    return {};
  }
  return storage::read_batch(v->get_array());
}

// The batch's replies as their JSON text, or "batch error: <text>".
inline std::string run(storage::Database& db, const storage::Batch& batch) {
  auto result = db.execute_batch(batch);
  if (!result) return "batch error: " + result.error();
  std::string out;
  storage::write_replies(out, *result);
  return out;
}

inline std::string run(storage::Database& db, std::string_view batch) {
  return run(db, ops(batch));
}

// A record text as a JSON string literal, for building batches and expectations.
inline std::string json_text(std::string_view text) {
  std::string out;
  common::json::write_string(out, text);
  return out;
}

}  // namespace storage_test
