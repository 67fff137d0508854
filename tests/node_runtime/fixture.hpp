// A session root in a private temporary folder, with helpers for files and results.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/result.hpp"

namespace runtime_fixture {

namespace fs = std::filesystem;

class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "qvx-runtime-XXXXXX").string();
    base_ = fs::canonical(::mkdtemp(pattern.data()));
    fs::create_directories(root());
    fs::create_directories(outside());
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  const fs::path& base() const { return base_; }
  fs::path root() const { return base_ / "root"; }
  fs::path outside() const { return base_ / "outside"; }

  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path base_;
};

// The JSON text of a result, or "error: <text>".
inline std::string show(const common::Result<boost::json::value>& r) {
  return r ? common::json::write(*r) : "error: " + r.error();
}
inline std::string show(const common::Result<common::json::Answer>& r) {
  if (!r) return "error: " + r.error();
  if (const auto* written = std::get_if<common::json::Written>(&*r)) return written->text;
  return common::json::write(std::get<boost::json::value>(*r));
}

// A result as a tree of values; written text is read back.
inline common::Result<boost::json::value> tree(common::Result<common::json::Answer> r) {
  if (!r) return common::fail(r.error());
  if (const auto* written = std::get_if<common::json::Written>(&*r)) return common::json::parse(written->text);
  return std::get<boost::json::value>(std::move(*r));
}

}  // namespace runtime_fixture
