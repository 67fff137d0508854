/*
 * Checks that an event sink passes events to its callback until a shared flag turns false, and
 * that the callback's own errors reach the sender. One event with a binary member goes to a
 * callback of each kind, to compare what arrives. The last two tests follow the session table of
 * the runtime state: empty, then with an entry, then after an exception has unwound through its
 * lock.
 */
#include "node_runtime/event_sink.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "node_runtime/sessions/runtime_state.hpp"

namespace {

using node_runtime::EventSink;

TEST(EventSink, DeliversWhileAliveAndRefusesOnceTheConnectionCloses) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  std::vector<boost::json::object> got;
  EventSink sink([&](boost::json::object e) -> common::Status {
    got.push_back(std::move(e));
    return {};
  }, alive);
  EventSink copy = sink;

  ASSERT_TRUE(sink.send({{"type", "status"}}).has_value());
  ASSERT_TRUE(copy.send({{"type", "exit"}}).has_value());
  ASSERT_EQ(got.size(), 2u);

  alive->store(false);
  // Both sinks hold the same flag, so one store closes the original and the copy. The refusal
  // comes before the callback runs: got stays at the two earlier events.
  for (const EventSink* s : {&sink, &copy}) {
    auto r = s->send({{"type", "output"}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "项目连接已断开");
  }
  EXPECT_EQ(got.size(), 2u);
  EXPECT_TRUE(sink.same_as(copy));
}

TEST(EventSink, PassesTheCallbacksOwnFailure) {
  EventSink sink([](boost::json::object) -> common::Status { return common::fail("channel closed"); },
                 nullptr);
  auto r = sink.send({{"type", "status"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "channel closed");
  // A sink built without a callback answers with an error result.
  EXPECT_FALSE(EventSink().send({}).has_value());
}

// A callback that takes events gets terminal output with its bytes as bytes; one that takes
// trees gets the same event as the tree it always got.
TEST(EventSink, HandsBytesOnAsBytesOrAsTheirTree) {
  std::vector<common::json::Event> events;
  std::vector<boost::json::object> trees;
  EventSink raw([&](common::json::Event e) -> common::Status {
    events.push_back(std::move(e));
    return {};
  }, nullptr);
  EventSink tree([&](boost::json::object e) -> common::Status {
    trees.push_back(std::move(e));
    return {};
  }, nullptr);
  // The explicit length 3 keeps the bytes after the embedded NUL; built from the literal alone,
  // the string would end after "a". As a tree the same bytes are 97, 0, 255.
  const common::json::Event output({{"type", "output"}, {"id", "p"}}, "bytes", std::string("a\0\xff", 3));
  ASSERT_TRUE(raw.send(output));
  ASSERT_TRUE(tree.send(output));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].has_bytes());
  EXPECT_EQ(events[0].bytes(), std::string("a\0\xff", 3));
  EXPECT_EQ(events[0].members(), (boost::json::object{{"type", "output"}, {"id", "p"}}));
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_EQ(trees[0], (boost::json::object{{"type", "output"}, {"id", "p"}, {"bytes", {97, 0, 255}}}));
}

TEST(RuntimeState, StartsEmptyAndRunning) {
  node_runtime::sessions::RuntimeState state;
  EXPECT_FALSE(state.shutting_down.load());
  auto table = state.sessions.lock();
  ASSERT_TRUE(table.has_value());
  EXPECT_TRUE((*table)->empty());
}

TEST(RuntimeState, SessionsOpenFollowsTheTable) {
  node_runtime::sessions::RuntimeState state;
  lifecycle::SessionLifecycle& seen = state;
  EXPECT_EQ(seen.sessions_open(), common::Result<bool>(false));
  (**state.sessions.lock())["conn:a"] = nullptr;
  // The key alone counts as an open session, even though its value is null.
  EXPECT_EQ(seen.sessions_open(), common::Result<bool>(true));
  try {
    // The guard is destroyed during unwinding, which poisons the lock: later callers get an error,
    // not a table that may be half changed.
    auto held = state.sessions.lock();
    throw std::runtime_error("failed while holding the table");
  } catch (const std::runtime_error&) {
  }
  const auto poisoned = seen.sessions_open();
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

}  // namespace
