// How long a test may wait. Every wait in the suites is on a condition; its limit is only the
// deadline after which the test fails. QVX_TEST_TIME_SCALE (a whole number, at least 1) stretches
// those deadlines on a loaded or slow machine (CI sets it).
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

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

// Asks `done` every 20 ms until it answers true or `limit` has passed; its last answer. For a
// wait that a passing test may expect to fail (a process that must keep running).
template <class Done>
bool poll_within(std::chrono::milliseconds limit, Done done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// poll_within with `limit` stretched: the wait for a condition that a passing test reaches.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return poll_within(scaled(limit), done);
}

}  // namespace test_support
