// Work handed to the main thread: it runs there or not at all, and a coroutine awaiting it
// (or a thread waiting for it) resumes on the runtime with its value, or with "应用正在退出"
// once the loop has ended.
#include "desktop/main_hop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/main_thread.hpp"
#include "common/runtime.hpp"
#include "desktop/main_thread.hpp"

namespace {

namespace asio = boost::asio;
using test_support::FakeMainThread;

// Runs the awaitable on `rt` and waits for its result.
template <class T>
T run(common::runtime::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

class MainHop : public testing::Test {
 protected:
  common::runtime::Runtime rt_{2, 1};
};

// How the caller waits for the hop: a coroutine of the runtime, or a thread that blocks.
enum class Wait { awaited, blocking };
constexpr Wait kWaits[] = {Wait::awaited, Wait::blocking};

// Hands `start` to the main thread with await_on_main from a coroutine of `rt`, or with
// wait_on_main from a thread of its own; the future of the result.
template <class T, class Start>
std::future<common::Result<T>> hop(common::runtime::Runtime& rt, Wait wait, Start start) {
  if (wait == Wait::awaited) {
    auto task = [](Start s) -> asio::awaitable<common::Result<T>> {
      co_return co_await desktop::await_on_main<T>(std::move(s));
    };
    return asio::co_spawn(rt.executor(), task(std::move(start)), asio::use_future);
  }
  return std::async(std::launch::async,
                    [start = std::move(start)]() mutable { return desktop::wait_on_main<T>(std::move(start)); });
}

// call_on_main from a coroutine of `rt`, or call_on_main_and_wait from a thread of its own.
template <class F>
std::future<common::Result<std::invoke_result_t<F>>> call(common::runtime::Runtime& rt, Wait wait,
                                                          F f) {
  using R = common::Result<std::invoke_result_t<F>>;
  if (wait == Wait::awaited) {
    auto task = [](F work) -> asio::awaitable<R> { co_return co_await desktop::call_on_main(std::move(work)); };
    return asio::co_spawn(rt.executor(), task(std::move(f)), asio::use_future);
  }
  return std::async(std::launch::async,
                    [f = std::move(f)]() mutable { return desktop::call_on_main_and_wait(std::move(f)); });
}

TEST_F(MainHop, GivesBackTheValueComputedOnTheMainThreadAndResumesOnTheRuntime) {
  FakeMainThread main_thread;
  std::thread::id ran_on;
  std::atomic<bool> resumed_on_runtime{false};
  auto task = [](common::runtime::Runtime* rt, std::thread::id* ran, std::atomic<bool>* resumed)
      -> asio::awaitable<common::Result<std::string>> {
    auto work = [ran] {
      *ran = std::this_thread::get_id();
      return std::string("主线程的结果");
    };
    auto value = co_await desktop::call_on_main(std::move(work));
    *resumed = rt->io().get_executor().running_in_this_thread() && !desktop::is_main_thread();
    co_return value;
  };
  EXPECT_EQ(run(rt_, task(&rt_, &ran_on, &resumed_on_runtime)), common::Result<std::string>("主线程的结果"));
  EXPECT_EQ(ran_on, main_thread.id());
  EXPECT_TRUE(resumed_on_runtime.load());
}

TEST_F(MainHop, AWaitingThreadGetsTheValueComputedOnTheMainThread) {
  FakeMainThread main_thread;
  std::thread::id ran_on;
  auto work = [&ran_on] {
    ran_on = std::this_thread::get_id();
    return std::string("主线程的结果");
  };
  EXPECT_EQ(call(rt_, Wait::blocking, std::move(work)).get(), common::Result<std::string>("主线程的结果"));
  EXPECT_EQ(ran_on, main_thread.id());

  // On the main thread itself the work runs at once, without a queue to wait for.
  std::promise<common::Result<bool>> inline_answer;
  desktop::on_main([&inline_answer] {
    auto here = [] { return desktop::is_main_thread(); };
    inline_answer.set_value(desktop::call_on_main_and_wait(std::move(here)));
  });
  EXPECT_EQ(inline_answer.get_future().get(), common::Result<bool>(true));
}

TEST_F(MainHop, VoidWorkGivesAStatus) {
  for (const auto wait : kWaits) {
    SCOPED_TRACE(static_cast<int>(wait));
    FakeMainThread main_thread;
    std::atomic<bool> ran{false};
    auto work = [&ran] { ran = true; };
    EXPECT_TRUE(call(rt_, wait, std::move(work)).get());
    EXPECT_TRUE(ran.load());
  }
}

TEST_F(MainHop, RethrowsWhatTheWorkThrows) {
  for (const auto wait : kWaits) {
    SCOPED_TRACE(static_cast<int>(wait));
    FakeMainThread main_thread;
    auto work = []() -> int { throw std::runtime_error("主线程失败"); };
    auto answer = call(rt_, wait, std::move(work));
    EXPECT_THROW(answer.get(), std::runtime_error);
  }
}

// The three ways the loop can be gone: never started, ended before the hop, ended with the hop
// still queued. The work never runs and the answer is the fixed text.
TEST_F(MainHop, AfterTheLoopEndedFailsWithTheTextAndDoesNotRunTheWork) {
  enum class Loop { never_ran, ended_before, ended_while_queued };
  for (const auto& [wait, loop] : {std::pair{Wait::awaited, Loop::never_ran},
                                   std::pair{Wait::awaited, Loop::ended_before},
                                   std::pair{Wait::awaited, Loop::ended_while_queued},
                                   std::pair{Wait::blocking, Loop::never_ran},
                                   std::pair{Wait::blocking, Loop::ended_before},
                                   std::pair{Wait::blocking, Loop::ended_while_queued}}) {
    SCOPED_TRACE(static_cast<int>(wait) * 10 + static_cast<int>(loop));
    std::optional<FakeMainThread> main_thread;
    std::promise<void> blocker_started, release_blocker;
    if (loop != Loop::never_ran) main_thread.emplace();
    if (loop == Loop::ended_before) main_thread->end();
    if (loop == Loop::ended_while_queued) {
      // Keeps the main thread busy so that the hop stays queued behind it.
      desktop::on_main([&blocker_started, blocker = release_blocker.get_future().share()] {
        blocker_started.set_value();
        blocker.wait();
      });
      blocker_started.get_future().wait();
    }
    std::atomic<int> ran{0};
    auto work = [&ran] { return ++ran; };
    auto answer = call(rt_, wait, std::move(work));
    if (loop == Loop::ended_while_queued) {
      main_thread->wait_queued(1);
      main_thread->stop(false);
      release_blocker.set_value();
    }
    EXPECT_EQ(answer.get(), std::unexpected(std::string(desktop::kMainLoopEnded)));
    if (main_thread) main_thread->end();
    EXPECT_EQ(ran.load(), 0);
  }
}

TEST_F(MainHop, AnAnswerOutstandingWhenTheLoopEndsFailsWithTheText) {
  for (const auto wait : kWaits) {
    SCOPED_TRACE(static_cast<int>(wait));
    FakeMainThread main_thread;
    std::promise<void> started;
    // The reply is kept by no one: the answer never comes, as with a dialog left open.
    auto start = [shown = &started](desktop::MainReply<int>) { shown->set_value(); };
    auto answer = hop<int>(rt_, wait, std::move(start));
    started.get_future().wait();
    main_thread.end();
    EXPECT_EQ(answer.get(), std::unexpected(std::string(desktop::kMainLoopEnded)));
  }
}

TEST_F(MainHop, ALaterReplyFromTheMainThreadResumesTheWaiter) {
  for (const auto wait : kWaits) {
    SCOPED_TRACE(static_cast<int>(wait));
    FakeMainThread main_thread;
    std::promise<desktop::MainReply<std::string>> handed;
    auto start = [out = &handed](desktop::MainReply<std::string> reply) { out->set_value(reply); };
    auto answer = hop<std::string>(rt_, wait, std::move(start));
    const auto reply = handed.get_future().get();
    desktop::on_main([reply] {
      reply("第一次");
      reply("第二次");  // only the first answer counts
    });
    EXPECT_EQ(answer.get(), common::Result<std::string>("第一次"));
  }
}

TEST(MainThread, WorkFromAnotherThreadRunsOnlyWhileTheLoopRuns) {
  std::atomic<int> ran{0}, dropped{0};
  auto hand_over = [&] {
    std::thread([&] {
      desktop::on_main([&] { ++ran; });
      desktop::on_main_or_else([&] { ++ran; }, [&] { ++dropped; });
    }).join();
  };

  hand_over();  // no loop yet
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 1);

  {
    FakeMainThread main_thread;
    hand_over();
    main_thread.end();
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(dropped.load(), 1);
  }

  hand_over();  // the loop has ended
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(dropped.load(), 2);
}

TEST(MainThread, QueuedWorkDroppedAtTheLoopEndRunsItsDroppedCallbackOnce) {
  FakeMainThread main_thread;
  std::promise<void> started, release;
  desktop::on_main([&started, blocker = release.get_future().share()] {
    started.set_value();
    blocker.wait();
  });
  started.get_future().wait();
  std::atomic<int> ran{0}, dropped{0};
  std::thread([&] { desktop::on_main_or_else([&] { ++ran; }, [&] { ++dropped; }); }).join();
  main_thread.wait_queued(1);
  main_thread.stop(false);
  release.set_value();
  main_thread.end();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 1);
}

}  // namespace
