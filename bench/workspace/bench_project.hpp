// The project both workspace benchmarks open: 200 folders of 100 files of about 1 KB each, in
// the projects root of the page fixture's home. Include by path, after page_fixture.hpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace bench_project {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kFiles = kFolders * kFilesPerFolder;

// Creates and initialises the project by opening it once with `open_script` (its folder is
// empty then), then fills its folder on disk; `folder` is that folder. Fails the test on error.
inline void make(const std::string& open_script, std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  auto& page = page_test::page();
  const fs::path root = page.home() / "BenchProjects";
  fs::create_directories(root);
  fs::create_directories(page.config_directory());
  std::ofstream(page.config_directory() / "projects.json")
      << R"({"default":false,"directory":)" << page_test::js_string(root.string()) << "}";
  ASSERT_TRUE(page.open("#/skills", "skills"));

  const boost::json::value empty = page_test::evaluate_json(open_script, 300s);
  ASSERT_TRUE(empty.is_object()) << boost::json::serialize(empty);
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.is_directory() && !entry.path().filename().string().starts_with(".")) {
      folder = entry.path();
    }
  }
  ASSERT_FALSE(folder.empty());
  const std::string body(900, 'x');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path dir = folder / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << body << d << ':' << f;
    }
  }
}

}  // namespace bench_project
