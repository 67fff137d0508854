/*
 * Checks how a pool of workers with a thread cap takes jobs: post queues what cannot run yet,
 * start refuses when no thread is free, and both report a thread the system will not give. A
 * shared gate holds jobs inside their threads, so the tests can count occupied threads before
 * letting them go.
 */
#include "common/workers.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "../support/thread_limit.hpp"

namespace {

using namespace std::chrono_literals;

// Holds the jobs that wait on it until opened.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  // Counts arrivals and is never lowered, so it equals the number of blocked jobs only until the
  // gate opens.
  int waiting = 0;
  int done = 0;

  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    ++done;
    changed.notify_all();
  }
  // The condition runs with the mutex held, so it may read the counters directly but must not lock
  // the mutex itself. Gives false after ten seconds.
  bool wait(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, condition);
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(Workers, QueuedJobsShareTheBoundedThreads) {
  Gate gate;
  common::Workers workers("test-pool", 3);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(workers.post([&gate] { gate.pass(); }));
  // No job can finish while the gate is shut, so of the twenty posted three occupy the threads and
  // seventeen stay queued.
  ASSERT_TRUE(gate.wait([&] { return gate.waiting == 3; }));
  EXPECT_EQ(workers.threads(), 3u);
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.done == 20; }));
  EXPECT_LE(workers.threads(), 3u);
}

TEST(Workers, StartRefusesWhenEveryThreadIsBusy) {
  Gate gate;
  common::Workers workers("test-now", 2);
  ASSERT_TRUE(workers.start([&gate] { gate.pass(); }, "busy"));
  ASSERT_TRUE(workers.start([&gate] { gate.pass(); }, "busy"));
  // The caller's own text comes back as the error.
  EXPECT_EQ(workers.start([] {}, "busy"), common::Status(common::fail("busy")));
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.done == 2; }));
  ASSERT_TRUE(workers.start([&gate] { gate.pass(); }, "busy"));
  ASSERT_TRUE(gate.wait([&] { return gate.done == 3; }));
}

// In a child process of its own that may start no thread: both ways of handing work over
// answer the system's refusal, and a thread started before keeps serving.
TEST(Workers, ARefusedThreadIsAnAnswer) {
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  thread_limit::allow(0);
  common::Workers none("test-none", 4);
  const auto posted = none.post([] {});
  ASSERT_FALSE(posted);
  EXPECT_TRUE(posted.error().starts_with(common::kThreadFailed)) << posted.error();
  const auto started = none.start([] {}, "busy");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with(common::kThreadFailed)) << started.error();
  const auto thread = common::start_thread("test-one", [] {});
  ASSERT_FALSE(thread);
  EXPECT_TRUE(thread.error().starts_with(common::kThreadFailed)) << thread.error();

  thread_limit::allow(1);
  common::Workers one("test-one", 4);
  Gate gate;
  // Opened beforehand, so the single allowed thread is not held by the first job and can work
  // through all ten.
  gate.release();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(one.post([&gate] { gate.pass(); }));
  ASSERT_TRUE(gate.wait([&] { return gate.done == 10; }));
  EXPECT_EQ(one.threads(), 1u);
}

}  // namespace
