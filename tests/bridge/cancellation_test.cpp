// The waits of a bridge connection that its session cancels when the session loop ends: each
// ends at once when its task is cancelled and leaves nothing behind it.
#include <exception>
#include <memory>
#include <functional>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "bridge/detail/budget.hpp"
#include "bridge/detail/frames.hpp"
#include "bridge/detail/outbox.hpp"

namespace {

namespace asio = boost::asio;
using bridge::detail::ByteBudget;
using bridge::detail::Frame;
using bridge::detail::Outbox;

// How a spawned task ended.
struct Ending {
  bool done = false;
  bool threw = false;
};

// Runs `task` on `ex`, cancellable through `signal`.
template <class T>
void spawn(const asio::any_io_executor& ex, asio::awaitable<T> task, asio::cancellation_signal& signal,
           Ending& ending, std::optional<T>& result) {
  asio::co_spawn(ex, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&ending, &result](std::exception_ptr e, T value) {
                   ending.done = true;
                   ending.threw = e != nullptr;
                   if (!e) result = std::move(value);
                 }));
}

// Runs what is ready on `io` now; poll() alone stops once the context has run out of work.
void run_ready(asio::io_context& io) {
  io.restart();
  io.poll();
}

asio::awaitable<ByteBudget::Share> take(ByteBudget& budget, std::size_t bytes) {
  co_return co_await budget.take(bytes);
}

// A wait for the budget that is cancelled gives its place in the line to the waits behind it,
// and bytes granted to it while it was being cancelled go back.
TEST(ParseBudget, ACancelledWaitGivesItsPlaceAndItsGrantBack) {
  struct Case {
    const char* name;
    bool granted_before_it_resumes;  // the bytes it waits for come free between cancel and resume
  };
  const Case cases[] = {{"cancelled while waiting", false}, {"granted while being cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ByteBudget budget(100);
    asio::cancellation_signal never, cancel;
    Ending held_end, first_end, behind_end;
    std::optional<ByteBudget::Share> held, first, behind;
    spawn(io.get_executor(), take(budget, 80), never, held_end, held);
    run_ready(io);
    ASSERT_TRUE(held && *held);
    spawn(io.get_executor(), take(budget, 50), cancel, first_end, first);
    spawn(io.get_executor(), take(budget, 10), never, behind_end, behind);
    run_ready(io);
    EXPECT_FALSE(first_end.done);
    EXPECT_FALSE(behind_end.done);  // first come, first served: it waits behind the first

    // The cancellation reaches the wait through the task's executor: one handler.
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    ASSERT_EQ(io.poll_one(), 1u);
    if (c.granted_before_it_resumes) held->reset();
    run_ready(io);
    ASSERT_TRUE(first_end.done);
    EXPECT_FALSE(first_end.threw);
    EXPECT_EQ(*first, nullptr);
    ASSERT_TRUE(behind_end.done);
    EXPECT_NE(*behind, nullptr);
    EXPECT_EQ(budget.used(), c.granted_before_it_resumes ? 10u : 90u);
    held.reset();
    behind.reset();
    EXPECT_EQ(budget.used(), 0u);
  }
}

asio::awaitable<ByteBudget::Share> resize(ByteBudget& budget, ByteBudget::Share held,
                                          std::size_t held_bytes, std::size_t bytes) {
  co_return co_await budget.resize(std::move(held), held_bytes, bytes);
}

// Readers that hold shares and wait for more go ahead of the takes; when every byte held is held
// by such waits and none fits, none could ever go on: the latest gives way (null, its share given
// back) and the others go on, then the takes. Less than a share holds is had at once; more than
// the whole budget never.
TEST(ParseBudget, GrowingSharesGoAheadAndTheLatestGivesWayWhenNoneCouldGoOn) {
  asio::io_context io;
  ByteBudget budget(100);
  // A signal of its own for each task: a slot holds one handler, and binding a second task
  // to it would end the first one's.
  std::deque<asio::cancellation_signal> signals;
  const auto never = [&signals]() -> asio::cancellation_signal& { return signals.emplace_back(); };
  Ending a_end, b_end, c_end, a_grown_end, b_grown_end;
  std::optional<ByteBudget::Share> a, b, c, a_grown, b_grown;
  spawn(io.get_executor(), take(budget, 40), never(), a_end, a);
  spawn(io.get_executor(), take(budget, 40), never(), b_end, b);
  run_ready(io);
  ASSERT_TRUE(a && *a && b && *b);
  spawn(io.get_executor(), take(budget, 30), never(), c_end, c);
  spawn(io.get_executor(), resize(budget, std::move(*a), 40, 70), never(), a_grown_end, a_grown);
  run_ready(io);
  EXPECT_FALSE(c_end.done);
  EXPECT_FALSE(a_grown_end.done);  // b's share stays counted: it may go on by itself
  EXPECT_EQ(budget.used(), 80u);

  spawn(io.get_executor(), resize(budget, std::move(*b), 40, 70), never(), b_grown_end, b_grown);
  run_ready(io);
  ASSERT_TRUE(b_grown_end.done);
  EXPECT_EQ(*b_grown, nullptr);
  ASSERT_TRUE(a_grown_end.done);
  ASSERT_NE(*a_grown, nullptr);
  ASSERT_TRUE(c_end.done);
  EXPECT_NE(*c, nullptr);
  EXPECT_EQ(budget.used(), 100u);

  std::optional<ByteBudget::Share> shrunk, refused;
  Ending shrunk_end, refused_end;
  spawn(io.get_executor(), resize(budget, std::move(*a_grown), 70, 10), never(), shrunk_end, shrunk);
  run_ready(io);
  ASSERT_TRUE(shrunk_end.done);
  EXPECT_NE(*shrunk, nullptr);
  EXPECT_EQ(budget.used(), 40u);
  spawn(io.get_executor(), resize(budget, std::move(*shrunk), 10, 101), never(), refused_end,
        refused);
  run_ready(io);
  ASSERT_TRUE(refused_end.done);
  EXPECT_EQ(*refused, nullptr);
  EXPECT_EQ(budget.used(), 30u);
  c.reset();
  EXPECT_EQ(budget.used(), 0u);
}

// The writer's wait for a frame, a reply waiting for room in the queue and a wait for room in
// the byte budget end when their task is cancelled; the queue keeps what was queued before and
// goes on as before.
TEST(Outbox, CancelledWaitsEndAndTheQueueGoesOn) {
  using Wait = std::function<asio::awaitable<bool>(Outbox&)>;
  struct Case {
    const char* name;
    std::vector<std::string> queued;  // before the wait
    Wait wait;
  };
  const Wait next = [](Outbox& o) -> asio::awaitable<bool> { co_return (co_await o.next()).has_value(); };
  const Wait put = [](Outbox& o) -> asio::awaitable<bool> {
    co_return co_await o.put(bridge::detail::text_frame("dropped"));
  };
  const Wait room = [](Outbox& o) -> asio::awaitable<bool> { co_return co_await o.room(); };
  const Case cases[] = {
      {"the writer's wait for a frame", {}, next},
      {"a reply waiting for room in the queue", {"a"}, put},
      {"a wait for room in the byte budget", {std::string(400, 'b')}, room},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const asio::any_io_executor strand = asio::make_strand(io);
    // One reply at a time, 256 bytes in all.
    auto outbox = std::make_shared<Outbox>(strand, Outbox::Limits{.replies = 1, .event_bytes = 256});
    for (const auto& text : c.queued) ASSERT_TRUE(outbox->try_put(bridge::detail::text_frame(text)));
    asio::cancellation_signal cancel, never;
    Ending waited;
    std::optional<bool> answer;
    spawn(strand, c.wait(*outbox), cancel, waited, answer);
    run_ready(io);
    ASSERT_FALSE(waited.done);

    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    run_ready(io);
    ASSERT_TRUE(waited.done);
    EXPECT_FALSE(waited.threw);
    EXPECT_EQ(answer, false);

    // What was queued before comes out; then the writer waits, and a frame queued after the
    // cancelled wait reaches it.
    const auto writer_takes = [&](std::function<void()> meanwhile) -> std::optional<std::string> {
      auto text = std::make_shared<std::optional<std::string>>();
      auto read = [](std::shared_ptr<Outbox> o, std::shared_ptr<std::optional<std::string>> text)
          -> asio::awaitable<bool> {
        auto frame = co_await o->next();
        if (frame) *text = frame->text;
        co_return frame.has_value();
      };
      Ending ending;
      std::optional<bool> got;
      spawn(strand, read(outbox, text), never, ending, got);
      run_ready(io);
      if (meanwhile) {
        meanwhile();
        run_ready(io);
      }
      EXPECT_TRUE(ending.done);
      return *text;
    };
    for (const auto& text : c.queued) EXPECT_EQ(writer_takes(nullptr), text);
    EXPECT_EQ(writer_takes([&] {
                asio::post(strand, [&] { EXPECT_TRUE(outbox->try_put(bridge::detail::text_frame("after"))); });
              }),
              "after");
    outbox->close();
    run_ready(io);
  }
}

}  // namespace
