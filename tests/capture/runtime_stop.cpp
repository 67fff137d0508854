// Stops the process-wide runtime after the last test, before the process's libraries are torn
// down, as the executable does before it returns from main.
#include <gtest/gtest.h>

#include "common/runtime.hpp"

namespace {

class StopRuntime : public testing::Environment {
 public:
  void TearDown() override { common::runtime::global().stop(); }
};

const auto* const kStopRuntime = testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace
