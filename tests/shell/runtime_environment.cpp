// Stops the process-wide runtime after the last test, as the executable does before it
// returns from main: no task of the bridge or storage may still run while the process's
// libraries are torn down.
#include <gtest/gtest.h>

#include "common/runtime.hpp"

namespace {

class StopRuntime : public testing::Environment {
 public:
  void TearDown() override { common::runtime::global().stop(); }
};

const auto* const kStopRuntime = testing::AddGlobalTestEnvironment(new StopRuntime);

}  // namespace
