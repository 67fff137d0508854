#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "common/c_text.hpp"
#include "common/crypto.hpp"
#include "common/guarded.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace {

TEST(Errors, OsErrorAndText) {
  EXPECT_EQ(common::os_error(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(common::err(std::make_error_code(std::errc::file_exists)), "File exists (os error 17)");
  const boost::json::value args = {{"path", "/x"}, {"n", 3}};
  EXPECT_EQ(common::text(args, "path").value(), "/x");
  EXPECT_EQ(common::text(args, "n").error(), "缺少参数 n");
  EXPECT_EQ(common::text(args, "missing").error(), "缺少参数 missing");
  EXPECT_EQ(common::text(boost::json::value(nullptr), "a").error(), "缺少参数 a");
}

TEST(Errors, TextsForTheSystemRefuseNulBytes) {
  using namespace std::string_literals;
  const boost::json::value args = {{"path", "..\0/x"s}, {"name", "a\0"s}, {"plain", "/x"}, {"n", 3}};
  EXPECT_EQ(common::path_text(args, "path").error(), "路径包含空字符");
  EXPECT_EQ(common::c_text(args, "name").error(), "参数 name 包含空字符");
  EXPECT_EQ(common::path_text(args, "plain").value(), "/x");
  EXPECT_EQ(common::c_text(args, "plain").value(), "/x");
  EXPECT_EQ(common::path_text(args, "n").error(), "缺少参数 n");
  EXPECT_EQ(common::c_text(args, "missing").error(), "缺少参数 missing");
  EXPECT_TRUE(common::has_nul("\0"s));
  EXPECT_FALSE(common::has_nul(""));
  EXPECT_EQ(common::path_without_nul("a\0b"s).error(), "路径包含空字符");
  EXPECT_TRUE(common::path_without_nul("a/b").has_value());
  EXPECT_EQ(common::text_without_nul("\0"s, "env").error(), "参数 env 包含空字符");
  // The plain reader leaves bytes alone: contents may hold NUL bytes.
  EXPECT_EQ(common::text(args, "path").value(), "..\0/x"s);
}

TEST(Guarded, PoisonedAfterExceptionInsideLock) {
  common::Guarded<int> g(1);
  {
    auto held = g.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  EXPECT_FALSE(g.poisoned());
  EXPECT_THROW(
      {
        auto held = g.lock();
        **held = 3;
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_TRUE(g.poisoned());
  auto again = g.lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  // A refused lock leaves the mutex free for the next caller.
  EXPECT_FALSE(g.lock());

  common::Guarded<int> h(0);
  auto r = h.with([](int&) -> int { throw std::runtime_error("inside"); });
  EXPECT_EQ(r.error(), "inside");
  EXPECT_EQ(h.lock().error(), common::kPoisonedLock);
}

TEST(Crypto, KnownValues) {
  EXPECT_EQ(common::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(common::hex(common::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(common::base64_encode(c.plain), c.encoded);
    EXPECT_EQ(common::base64_decode(c.encoded).value(), c.plain);
  }
  EXPECT_FALSE(common::base64_decode("Zm9v!"));
  const auto id = common::uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, common::uuid_v4());
}

// Threads may still hash while the process exits (jobs of the blocking pool): OpenSSL stays
// usable through every exit handler, also when the process's first OpenSSL call was one of
// these (random bytes for the orphan token, before the runtime starts). The case runs in a
// fresh copy of the test binary, where no OpenSSL call came before.
TEST(Crypto, UsableThroughTheExitHandlers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Registered before the library is set up: runs after its exit handlers, if any.
        std::atexit([] {
          bool hashed = false;
          try {
            hashed = common::sha256_hex("abc") ==
                     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
          } catch (const std::exception&) {
          }
          ::_exit(hashed ? 0 : 3);
        });
        (void)common::random_bytes(16);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Runtime, BlockingRunsOffTheIoThreadsAndRethrows) {
  common::runtime::Runtime rt(2, 2);
  auto task = [&]() -> boost::asio::awaitable<int> {
    const auto io_thread = std::this_thread::get_id();
    const auto worker =
        co_await common::runtime::blocking(rt, [] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, io_thread);
    try {
      co_await common::runtime::blocking(rt, []() -> int { throw std::runtime_error("bad"); });
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "bad");
    }
    co_return co_await common::runtime::blocking(rt, [] { return 42; });
  };
  auto f = boost::asio::co_spawn(rt.executor(), task(), boost::asio::use_future);
  EXPECT_EQ(f.get(), 42);
}

// A bell rung from another thread raced against a timer that expires at once, over and over,
// on a runtime of four threads: both operations often end at the same moment, each completion
// on a thread of its own, and the first must cancel the second without touching it while it
// completes (the thread sanitizer's build sees that).
TEST(Runtime, ARaceOnOneStrandEndsOnceWhateverEndsFirst) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  common::runtime::Runtime rt(4, 1);
  for (int round = 0; round < 500; ++round) {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> bell(rt.executor(), 1);
    asio::steady_timer timer(rt.executor(), std::chrono::steady_clock::now());
    auto race = [&]() -> asio::awaitable<std::size_t> {
      auto first = co_await common::runtime::on_one_strand(
          bell.async_receive(asio::as_tuple(asio::use_awaitable)) ||
          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      co_return first.index();
    };
    auto ended = asio::co_spawn(rt.executor(), race(), asio::use_future);
    bell.try_send(boost::system::error_code{});
    ASSERT_LT(ended.get(), 2u);
  }
}

// blocking_result answers what the work answered, converted to the wanted Result, and turns an
// exception the work throws into its text instead of rethrowing it.
TEST(Runtime, BlockingResultTurnsAnExceptionIntoTheError) {
  common::runtime::Runtime rt(2, 2);
  auto task = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    const auto show = [&seen](const auto& r) { seen.push_back(r ? "ok" : "error:" + r.error()); };
    const auto io_thread = std::this_thread::get_id();
    auto worker = co_await common::runtime::blocking_result(
        rt, []() -> common::Result<std::thread::id> { return std::this_thread::get_id(); });
    EXPECT_NE(*worker, io_thread);
    show(co_await common::runtime::blocking_result(rt, []() -> common::Result<int> { return 7; }));
    show(co_await common::runtime::blocking_result(
        rt, []() -> common::Result<int> { return common::fail("no"); }));
    show(co_await common::runtime::blocking_result(
        rt, []() -> common::Result<int> { throw std::runtime_error("bad"); }));
    show(co_await common::runtime::blocking_result(
        rt, []() -> common::Status { throw std::out_of_range("range"); }));
    common::Result<std::string> converted =
        co_await common::runtime::blocking_result<common::Result<std::string>>(
            rt, [] { return "text"; });
    seen.push_back(*converted);
    co_return seen;
  };
  auto f = boost::asio::co_spawn(rt.executor(), task(), boost::asio::use_future);
  EXPECT_EQ(f.get(), (std::vector<std::string>{"ok", "error:no", "error:bad", "error:range", "text"}));
}

TEST(Runtime, AsyncMutexHeldAcrossWaits) {
  common::runtime::Runtime rt(4, 4);
  common::runtime::AsyncMutex mutex(rt.executor());
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  auto worker = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) {
      auto held = co_await mutex.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      co_await common::runtime::blocking(rt, [] { std::this_thread::yield(); });
      --inside;
    }
  };
  std::vector<std::future<void>> all;
  for (int i = 0; i < 4; ++i) {
    all.push_back(boost::asio::co_spawn(rt.executor(), worker(), boost::asio::use_future));
  }
  for (auto& f : all) f.get();
  EXPECT_EQ(max_inside.load(), 1);

  common::runtime::AsyncSemaphore sem(rt.executor(), 2);
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_TRUE(sem.try_acquire());
  EXPECT_FALSE(sem.try_acquire());
  sem.release();
  EXPECT_TRUE(sem.try_acquire());
}

TEST(Runtime, CancelTokenRunsCallbacksOnce) {
  common::runtime::CancelToken token;
  int calls = 0;
  const auto removed = token.on_cancel([&] { calls += 100; });
  token.on_cancel([&] { ++calls; });
  token.remove(removed);
  token.cancel();
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(calls, 1);
  token.on_cancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

}  // namespace

namespace {

// Counts live objects: constructions (copies and moves included) minus destructions.
struct Tracked {
  static inline std::atomic<int> live{0};
  Tracked() { ++live; }
  Tracked(const Tracked&) { ++live; }
  Tracked(Tracked&&) noexcept { ++live; }
  ~Tracked() { --live; }
};

TEST(Runtime, BlockingDestroysItsWorkExactlyOnce) {
  {
    common::runtime::Runtime rt(4, 4);
    std::vector<std::future<int>> all;
    // Coroutine state lives in parameters: a capturing coroutine lambda's closure would die
    // with each loop iteration.
    auto task = [](common::runtime::Runtime& rt, int i) -> boost::asio::awaitable<int> {
        auto owned = std::make_shared<int>(i);
        Tracked tracked;
        // Named first: g++ 12 destroys a capturing lambda that is a temporary of the co_await
        // operand twice.
        auto work = [owned, tracked] { return *owned * 2; };
        const int r = co_await common::runtime::blocking(rt, std::move(work));
        EXPECT_EQ(owned.use_count(), 1);
        co_return r;
    };
    for (int i = 0; i < 16; ++i) {
      all.push_back(boost::asio::co_spawn(rt.executor(), task(rt, i), boost::asio::use_future));
    }
    for (int i = 0; i < 16; ++i) EXPECT_EQ(all[i].get(), i * 2);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

}  // namespace
