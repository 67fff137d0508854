// Where the HTTP loops seat connections and when a loop hands one on.
#include "bridge/event_loops.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Seat = bridge::EventLoops::Seat;

// Runs `body` on loop `index`'s thread and returns what it returns.
template <typename F>
auto on_loop(bridge::EventLoops& loops, std::size_t index, F body) {
  std::packaged_task<decltype(body())()> task(std::move(body));
  auto done = task.get_future();
  boost::asio::post(loops.at(index), [&task] { task(); });
  return done.get();
}

// Keeps the calling thread on its processor for `span` of processor time.
void spin_for(std::chrono::nanoseconds span) {
  const auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto until = cpu() + span;
  volatile unsigned sink = 0;
  while (cpu() < until) sink = sink + 1;
}

TEST(EventLoops, NewConnectionsFillTheLoopsInOrder) {
  bridge::EventLoops loops(3, "test-loop", {.fill = 2});
  std::vector<Seat> seats;
  for (int i = 0; i < 5; ++i) seats.push_back(loops.place());
  const std::size_t expected[] = {0, 0, 1, 1, 2};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(seats[i].index(), expected[i]) << i;
  EXPECT_EQ(loops.seated(0), 2u);
  // Every loop full: the one with the fewest.
  seats.push_back(loops.place());
  EXPECT_EQ(seats.back().index(), 2u);
  // A connection that ends frees its place.
  seats.erase(seats.begin());
  EXPECT_EQ(loops.seated(0), 1u);
  EXPECT_EQ(loops.place().index(), 0u);
}

// (Any share of a window counts as busy here from 10% on, so that a machine that gives the
// spinning thread little of its time still shows it busy.)
// A loop whose thread was busy for a whole window hands half of its connections to the first
// loop that is not busy, one at each of their next requests; a loop left nearly idle gives its
// connection back to an earlier loop with room. A loop with one connection keeps it.
TEST(EventLoops, ABusyLoopHandsConnectionsOnAndAnIdleOneGivesThemBack) {
  bridge::EventLoops loops(3, "test-loop", {.fill = 8, .window = 20ms, .busy = 100, .idle = 600});
  std::vector<Seat> seats;
  for (int i = 0; i < 4; ++i) seats.push_back(loops.place());
  ASSERT_EQ(loops.seated(0), 4u);
  const auto moved = on_loop(loops, 0, [&] {
    std::vector<bool> moved;
    moved.push_back(seats[0].hand_on());  // the first measure starts the window
    spin_for(30ms);
    for (auto& seat : seats) moved.push_back(seat.hand_on());
    return moved;
  });
  EXPECT_EQ(moved, (std::vector<bool>{false, true, true, false, false}));
  EXPECT_EQ(seats[0].index(), 1u);
  EXPECT_EQ(seats[1].index(), 1u);
  EXPECT_EQ(loops.seated(0), 2u);
  EXPECT_EQ(loops.seated(1), 2u);

  // Loop 1 idles through a window: one of its connections goes back to loop 0, which measured
  // itself busy long ago (so counts as idle now).
  std::this_thread::sleep_for(100ms);
  const auto back = on_loop(loops, 1, [&] {
    (void)seats[0].hand_on();
    std::this_thread::sleep_for(30ms);
    return seats[1].hand_on();
  });
  EXPECT_TRUE(back);
  EXPECT_EQ(seats[1].index(), 0u);

  // One connection alone on a busy loop stays.
  bridge::EventLoops two(2, "test-loop", {.fill = 8, .window = 20ms, .busy = 100, .idle = 600});
  auto alone = two.place();
  const auto stayed = on_loop(two, 0, [&] {
    (void)alone.hand_on();
    spin_for(30ms);
    return !alone.hand_on();
  });
  EXPECT_TRUE(stayed);
}

}  // namespace
