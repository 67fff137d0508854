// How long a test may wait. Every wait in the suites is on a condition; its limit is only the
// deadline after which the test fails. QVX_TEST_TIME_SCALE (a whole number, at least 1) stretches
// those deadlines on a loaded or slow machine (CI sets it).
#pragma once

#include <chrono>
#include <cstdlib>

namespace test_support {

inline int time_scale() {
  static const int scale = [] {
    const char* value = std::getenv("QVX_TEST_TIME_SCALE");
    const int n = value ? std::atoi(value) : 1;
    return n < 1 ? 1 : n;
  }();
  return scale;
}

// `limit` stretched by QVX_TEST_TIME_SCALE.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(limit) * time_scale();
}

}  // namespace test_support
