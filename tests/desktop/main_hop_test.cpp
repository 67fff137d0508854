// Work handed to the main thread: it runs there or not at all, and a coroutine awaiting it
// resumes on the runtime with its value, or with "应用正在退出" once the loop has ended.
#include "desktop/main_hop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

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
T run(runtime::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

class MainHop : public testing::Test {
 protected:
  runtime::Runtime rt_{2, 1};
};

TEST_F(MainHop, GivesBackTheValueComputedOnTheMainThreadAndResumesOnTheRuntime) {
  FakeMainThread main_thread;
  std::thread::id ran_on;
  std::atomic<bool> resumed_on_runtime{false};
  auto task = [](runtime::Runtime* rt, std::thread::id* ran, std::atomic<bool>* resumed)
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

TEST_F(MainHop, VoidWorkGivesAStatus) {
  FakeMainThread main_thread;
  std::atomic<bool> ran{false};
  auto task = [](std::atomic<bool>* flag) -> asio::awaitable<common::Status> {
    auto work = [flag] { *flag = true; };
    co_return co_await desktop::call_on_main(std::move(work));
  };
  EXPECT_TRUE(run(rt_, task(&ran)));
  EXPECT_TRUE(ran.load());
}

TEST_F(MainHop, RethrowsWhatTheWorkThrows) {
  FakeMainThread main_thread;
  auto task = []() -> asio::awaitable<common::Result<int>> {
    auto work = []() -> int { throw std::runtime_error("主线程失败"); };
    co_return co_await desktop::call_on_main(std::move(work));
  };
  EXPECT_THROW(run(rt_, task()), std::runtime_error);
}

// The three ways the loop can be gone: never started, ended before the hop, ended with the hop
// still queued. The work never runs and the answer is the fixed text.
TEST_F(MainHop, AfterTheLoopEndedFailsWithTheTextAndDoesNotRunTheWork) {
  enum class Loop { never_ran, ended_before, ended_while_queued };
  for (const auto loop : {Loop::never_ran, Loop::ended_before, Loop::ended_while_queued}) {
    SCOPED_TRACE(static_cast<int>(loop));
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
    auto task = [](std::atomic<int>* counter) -> asio::awaitable<common::Result<int>> {
      auto work = [counter] { return ++*counter; };
      co_return co_await desktop::call_on_main(std::move(work));
    };
    auto answer = asio::co_spawn(rt_.executor(), task(&ran), asio::use_future);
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
  FakeMainThread main_thread;
  std::promise<void> started;
  auto task = [](std::promise<void>* shown) -> asio::awaitable<common::Result<int>> {
    // The reply is kept by no one: the answer never comes, as with a dialog left open.
    auto start = [shown](desktop::MainReply<int>) { shown->set_value(); };
    co_return co_await desktop::await_on_main<int>(std::move(start));
  };
  auto answer = asio::co_spawn(rt_.executor(), task(&started), asio::use_future);
  started.get_future().wait();
  main_thread.end();
  EXPECT_EQ(answer.get(), std::unexpected(std::string(desktop::kMainLoopEnded)));
}

TEST_F(MainHop, ALaterReplyFromTheMainThreadResumesTheCoroutine) {
  FakeMainThread main_thread;
  std::promise<desktop::MainReply<std::string>> handed;
  auto task = [](std::promise<desktop::MainReply<std::string>>* out)
      -> asio::awaitable<common::Result<std::string>> {
    auto start = [out](desktop::MainReply<std::string> reply) { out->set_value(reply); };
    co_return co_await desktop::await_on_main<std::string>(std::move(start));
  };
  auto answer = asio::co_spawn(rt_.executor(), task(&handed), asio::use_future);
  const auto reply = handed.get_future().get();
  desktop::on_main([reply] {
    reply("第一次");
    reply("第二次");  // only the first answer counts
  });
  EXPECT_EQ(answer.get(), common::Result<std::string>("第一次"));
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
