// What the environment suites share: probe and detection records as the page receives them,
// and a fixture whose environment lives in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <string_view>

#include "../host_environment/fixtures.hpp"
#include "common/result.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/probe.hpp"

namespace env_records {

inline common::Result<boost::json::object> probe_json(
    std::string_view kind, const std::filesystem::path& executable,
    const local_environment::ProbeLimits& limits = {}) {
  auto record = local_environment::probe(kind, executable, limits);
  if (!record) return common::fail(record.error());
  return local_environment::to_json(*record);
}

inline common::Result<boost::json::object> detect_json(
    std::string_view kind, const local_environment::ProbeLimits& limits = {}) {
  auto found = local_environment::detect(kind, limits);
  if (!found) return common::fail(found.error());
  return local_environment::to_json(*found);
}

// HOME, the XDG folders and PATH (its bin folder first) under a folder of the test's own.
class IsolatedEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    env_test::isolate_environment(dir.path(), (dir / "bin").string() + ":/usr/bin:/bin");
  }
  std::filesystem::path runtime() const { return dir / "data/ai.quorvane.desktop/runtime"; }
  std::filesystem::path settings_file() const { return runtime() / "environment.json"; }
  env_test::TempDir dir;
};

}  // namespace env_records
