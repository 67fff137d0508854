/*
 * Plays the quit of the application against a recording host, with a real storage thread doing the
 * flushes. A request returns true while the quit is held; the page gets a script carrying the
 * number of the attempt and answers by finishing or cancelling it. If no usable answer comes, the
 * user is asked, and the reply either exits or drops the attempt. After an exit was carried out, a
 * further request returns false and the quit may go ahead. Parts of this run on other threads, so
 * the tests wait on the host before they read what it recorded.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "helpers.hpp"
#include "storage/exit.hpp"

namespace {

using namespace storage_test;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Calls can arrive from other threads while the test reads, so the recorded lists and counters are
// guarded by mutex_. Asking a question and exiting also wake the waiting test.
class FakeHost : public storage::ExitHost {
 public:
  explicit FakeHost(bool main_window) : main_window_(main_window) {}

  bool has_main_window() override { return main_window_; }
  // Without a window no page counts as loaded, whatever page_loaded says.
  bool main_page_loaded() override { return main_window_ && page_loaded; }
  common::Status evaluate_in_main(const std::string& script) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal below, so a script that was turned down is in the list as well.
    scripts.push_back(script);
    if (!main_window_ || refuse_scripts) return common::fail("no page");
    return {};
  }
  void present_main() override {
    std::lock_guard lock(mutex_);
    ++presented;
  }
  void ask(const storage::ExitQuestion& question, std::function<void(bool)> answer) override {
    std::lock_guard lock(mutex_);
    questions.push_back(question);
    // The callback is kept and not called here: the question stays open until the test answers it.
    pending_answer = std::move(answer);
    changed_.notify_all();
  }
  void shutdown_sessions() override {
    std::lock_guard lock(mutex_);
    ++shutdowns;
  }
  void exit_application(int code) override {
    std::lock_guard lock(mutex_);
    // Only notes the code; the test process goes on, so what happens after an exit can be checked
    // too.
    exit_codes.push_back(code);
    changed_.notify_all();
  }

  // Waits until a question is showing, then answers it.
  void answer(bool confirmed) {
    std::function<void(bool)> callback;
    {
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(changed_.wait_for(lock, 10s, [&] { return bool(pending_answer); }));
      // Emptied while taking it, so a later wait needs a new question and one callback is not run
      // twice.
      callback = std::exchange(pending_answer, nullptr);
    }
    // Called after the lock is released, because an answer can lead back into exit_application or
    // evaluate_in_main, which take the same mutex and would deadlock.
    callback(confirmed);
  }
  bool wait_for_exit() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return !exit_codes.empty(); });
  }
  bool wait_for_question() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return bool(pending_answer); });
  }
  // Runs f under the lock and returns its result by value, so the caller holds a copy. f must not
  // call a method that locks, as the mutex is not recursive.
  template <class F>
  auto read(F f) {
    std::lock_guard lock(mutex_);
    return f();
  }

  std::vector<std::string> scripts;
  std::vector<storage::ExitQuestion> questions;
  std::function<void(bool)> pending_answer;
  std::vector<int> exit_codes;
  int presented = 0;
  int shutdowns = 0;
  bool refuse_scripts = false;
  bool page_loaded = true;

 private:
  bool main_window_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Runs the coroutine on the shared runtime and blocks the calling thread until it ends; an
// exception thrown in it is thrown again here.
template <class T>
T await(asio::awaitable<T> task) {
  return asio::co_spawn(common::runtime::global().executor(), std::move(task), asio::use_future)
      .get();
}

class Exit : public ::testing::Test {
 protected:
  TempDir root;
  // The opener holds its own copy of the path and does not refer to the fixture.
  std::shared_ptr<storage::StorageState> state = storage::StorageState::start(
      {.open = [r = root.path()] { return storage::Database::open(locations_in(r)); }});
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(true);
  // For tests in which the wait for the page must run out.
  storage::ExitTimings quick{.page = 100ms, .sessions = 200ms};
  // The page may take 60 s, longer than the host's waits of 10 s. A question or exit seen within
  // those waits therefore has another cause than the timeout.
  storage::ExitTimings patient{.page = 60s, .sessions = 5s};

  common::Status finish(std::optional<std::uint64_t> generation) {
    return await(storage::storage_finish_exit(state, host, generation, patient));
  }
};

TEST(ExitScript, CarriesTheGenerationThreeTimes) {
  const auto script = storage::exit_script(42);
  EXPECT_TRUE(script.starts_with("Promise.resolve().then("));
  // No placeholder may be left in the script that goes to the page.
  EXPECT_EQ(script.find("__EXIT_GENERATION__"), std::string::npos);
  std::size_t uses = 0;
  for (auto at = script.find("42"); at != std::string::npos; at = script.find("42", at + 1)) ++uses;
  // Two of the three uses are the calls checked below.
  EXPECT_EQ(uses, 3u);
  EXPECT_NE(script.find("window.__QVX_SQLITE_FLUSH__(42)"), std::string::npos);
  EXPECT_NE(script.find("'storage_finish_exit', { generation: 42 }"), std::string::npos);
}

TEST_F(Exit, FirstRequestIsHeldAndThePageFinishes) {
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  // A repeated quit joins the attempt already running: it is held too, but the list still has a
  // single script, numbered 1.
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  EXPECT_EQ(host->read([&] { return host->scripts; }),
            std::vector<std::string>{storage::exit_script(1)});
  EXPECT_TRUE(finish(1));
  EXPECT_EQ(host->read([&] { return host->exit_codes; }), std::vector<int>{0});
  EXPECT_EQ(host->read([&] { return host->shutdowns; }), 1);
  EXPECT_TRUE(host->read([&] { return host->questions.empty(); }));
  // The exit is done, so this request is no longer held.
  EXPECT_FALSE(storage::request_exit(state, host, patient));
}

// A finish that names no attempt is accepted although no quit was requested.
TEST_F(Exit, FinishWithoutGenerationExitsEvenUnrequested) {
  EXPECT_TRUE(finish(std::nullopt));
  EXPECT_EQ(host->read([&] { return host->exit_codes; }), std::vector<int>{0});
  EXPECT_FALSE(storage::request_exit(state, host, patient));
}

TEST_F(Exit, UnansweredPageAsksTheUserWhoStays) {
  EXPECT_TRUE(storage::request_exit(state, host, quick));
  ASSERT_TRUE(host->wait_for_question());
  const auto question = host->read([&] { return host->questions.at(0); });
  EXPECT_EQ(question.title, "退出前保存未完成");
  EXPECT_EQ(question.text,
            "聊天数据未能确认保存完成：退出前保存等待超时，界面可能已无响应\n"
            "退出可能丢失尚未保存的记录。是否仍然退出？");
  EXPECT_EQ(question.confirm, "仍然退出");
  EXPECT_EQ(question.cancel, "返回并保留记录");
  EXPECT_EQ(host->read([&] { return host->presented; }), 1);
  // A second cancellation of the same attempt shows nothing more.
  await(storage::storage_cancel_exit(state, host, "again", 1, quick));
  EXPECT_EQ(host->read([&] { return host->questions.size(); }), 1u);

  host->answer(false);
  // The flag is cleared before the page is told: wait for both.
  const auto told = [&] {
    return host->read([&] {
      return !host->scripts.empty() && host->scripts.back() == storage::kExitCancelledScript;
    });
  };
  // The flag has no condition variable to wait on, so it is polled, for about two seconds at most
  // (1000 times 2 ms).
  for (int i = 0; i < 1000 && (state->exit_requested.load() || !told()); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_FALSE(state->exit_requested.load());
  EXPECT_EQ(host->read([&] { return host->scripts.back(); }), storage::kExitCancelledScript);
  EXPECT_TRUE(host->read([&] { return host->exit_codes.empty(); }));

  // A late finish of the abandoned attempt flushes and refuses.
  EXPECT_EQ(finish(1).error(), "本次退出已取消");
  EXPECT_TRUE(host->read([&] { return host->exit_codes.empty(); }));
  // The next quit starts attempt 3.
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  // The number goes from 1 to 3, so the late finish for 1 above cannot be taken for an answer to
  // this attempt.
  EXPECT_EQ(host->read([&] { return host->scripts.back(); }), storage::exit_script(3));
}

TEST_F(Exit, QuitAnywayExitsWithoutAFlush) {
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  // Runs on its own thread, since the cancellation may wait for the user's answer, which this
  // thread gives on the next line.
  std::thread cancel([&] { await(storage::storage_cancel_exit(state, host, std::nullopt, 1, patient)); });
  host->answer(true);
  cancel.join();
  EXPECT_EQ(host->read([&] { return host->exit_codes; }), std::vector<int>{0});
  // No reason was passed, so the question carries a general text.
  EXPECT_NE(host->read([&] { return host->questions.at(0).text; }).find("未能完成聊天数据保存"),
            std::string::npos);
}

TEST_F(Exit, CancelWithoutARequestShowsNothing) {
  // A reason alone is not enough: with no quit being held there is nothing to ask about.
  await(storage::storage_cancel_exit(state, host, "x", std::nullopt, patient));
  EXPECT_TRUE(host->read([&] { return host->questions.empty(); }));
}

TEST_F(Exit, FailedFlushRejects) {
  // With the storage thread shut down the flush cannot be sent, and its error is returned in place
  // of an exit.
  state->shutdown();
  EXPECT_EQ(finish(std::nullopt).error(), "sending on a closed channel");
  EXPECT_TRUE(host->read([&] { return host->exit_codes.empty(); }));
}

// Without a main window, or with one whose page is still loading (no page of ours runs there
// that could answer), the exit flushes and finishes at once: no script, no question, no wait.
TEST_F(Exit, WithoutAPageThatCouldAnswerFinishesDirectly) {
  for (const bool window : {false, true}) {
    SCOPED_TRACE(window ? "page still loading" : "no main window");
    TempDir own_root;
    // Each pass needs its own state, because one that has exited lets the next request through at
    // once.
    state = storage::StorageState::start(
        {.open = [r = own_root.path()] { return storage::Database::open(locations_in(r)); }});
    host = std::make_shared<FakeHost>(window);
    host->page_loaded = false;
    EXPECT_TRUE(storage::request_exit(state, host, patient));
    ASSERT_TRUE(host->wait_for_exit());
    EXPECT_FALSE(storage::request_exit(state, host, patient));
    EXPECT_TRUE(host->read([&] { return host->scripts.empty(); }));
    EXPECT_TRUE(host->read([&] { return host->questions.empty(); }));
    // Stops the storage thread before own_root is removed at the end of the pass.
    state->shutdown();
  }
}

TEST_F(Exit, WithoutMainWindowAFailedFlushAsksTheUser) {
  host = std::make_shared<FakeHost>(false);
  // Makes the flush fail, so the direct exit cannot finish unasked.
  state->shutdown();
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  host->answer(true);
  ASSERT_TRUE(host->wait_for_exit());
  // The cause of the failed flush is part of the text shown to the user.
  EXPECT_NE(host->read([&] { return host->questions.at(0).text; }).find("sending on a closed channel"),
            std::string::npos);
}

// The page's web process ended while the exit waited for its answer: the exit flushes and
// finishes without it, rather than waiting for the watchdog and asking. Without an attempt
// waiting, the end changes nothing.
TEST_F(Exit, AGonePageIsNotWaitedFor) {
  // No quit is being held yet, so losing the page must not start an exit.
  storage::page_gone(state, host, patient);
  EXPECT_TRUE(host->read([&] { return host->exit_codes.empty(); }));

  EXPECT_TRUE(storage::request_exit(state, host, patient));
  // Set before the call, so the host already reports the page as missing when the exit looks
  // again.
  host->page_loaded = false;
  storage::page_gone(state, host, patient);
  ASSERT_TRUE(host->wait_for_exit());
  EXPECT_EQ(host->read([&] { return host->exit_codes; }), std::vector<int>{0});
  EXPECT_TRUE(host->read([&] { return host->questions.empty(); }));
  EXPECT_FALSE(storage::request_exit(state, host, patient));
}

TEST_F(Exit, ScriptThatCannotBeHandedOverAsksAtOnce) {
  host->refuse_scripts = true;
  EXPECT_TRUE(storage::request_exit(state, host, patient));
  // The page's 60 s cannot have passed within this wait, so the question comes from the refused
  // script.
  ASSERT_TRUE(host->wait_for_question());
  host->answer(false);
}

}  // namespace
