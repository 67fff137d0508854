// The asynchronous runtime: one io_context run by several threads, and a pool of threads for
// blocking work.
//
// Tasks are C++20 coroutines (asio::awaitable) started with asio::co_spawn on executor().
// Blocking work (files, child processes waited on synchronously, parsing large inputs, SQLite
// hand-off) never runs on the io threads: `co_await common::runtime::blocking(f)` runs f on the
// blocking pool and resumes the coroutine on its own executor with f's result (an exception
// thrown by f is rethrown in the coroutine).
//
// Compiler caveat (g++ 12): a brace-initialised temporary (a lambda with non-trivial captures,
// an aggregate `T{...}`) written inside a co_await expression is destroyed twice. Name it first
// and pass it with std::move:
// `auto work = [p] {...}; co_await common::runtime::blocking(std::move(work));`.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "common/workers.hpp"

namespace common::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // io_threads == 0: the number of processors (at least 2). blocking_threads == 0: 16.
  explicit Runtime(unsigned io_threads = 0, unsigned blocking_threads = 0);
  // Stops the io_context and joins every thread.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return pool_; }

  // Stops the io threads and the pool (pending blocking jobs still run to their end).
  void stop();
  // Stops and joins the io threads only; the blocking pool keeps its threads.
  void stop_io();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_;
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
  std::once_flag io_stopped_;
};

// The process-wide runtime, started on first use and stopped at exit.
Runtime& global();

namespace detail {
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};
}  // namespace detail

// Runs f() on the blocking pool of `rt` and resumes on the caller's executor.
//
// The initiation is a named local and captures f by reference (f lives in this coroutine's
// frame until it resumes): g++ 12 destroys lambda captures that are temporaries of a co_await
// operand twice.
template <class F>
auto blocking(Runtime& rt, F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  detail::Outcome<R> outcome;
  auto init = [&rt, &f, &outcome](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(rt.blocking_pool(), [&f, &outcome, handler = std::move(handler),
                                    work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
        } else {
          outcome.value.emplace(f());
        }
      } catch (...) {
        outcome.error = std::current_exception();
      }
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                        asio::use_awaitable);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) {
    R value = std::move(*outcome.value);
    co_return value;
  }
}

template <class F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  return blocking(global(), std::move(f));
}

// The answer blocking_result() gives: `R`, or f's own result type when R is void.
template <class R, class F>
using BlockingResult = std::conditional_t<std::is_void_v<R>, std::invoke_result_t<F>, R>;

// blocking() for work that answers a common::Result or common::Status: an exception thrown by
// f, or by the hand-off itself, becomes the error text common::failure_text(e) (a thread the
// system refused answers kNoResources), so the caller always gets an answer. `R`, when given,
// is the Result type wanted, to which f's answer converts.
template <class R = void, class F>
auto blocking_result(Runtime& rt, F f) -> asio::awaitable<BlockingResult<R, F>> {
  try {
    BlockingResult<R, F> answer = co_await blocking(rt, std::move(f));
    co_return answer;
  } catch (const std::exception& e) {
    co_return common::fail(common::failure_text(e));
  }
}

template <class R = void, class F>
auto blocking_result(F f) -> asio::awaitable<BlockingResult<R, F>> {
  return blocking_result<R>(global(), std::move(f));
}

// Awaits `race` — operations joined with `||` of asio's awaitable operators, where the first
// to end cancels the others — on a strand of the caller's executor. On an executor that several
// threads run (the runtime's), one operation's completion could otherwise run on one thread
// while another thread, completing the other operation, cancels it: the two touch the same
// cancellation state at once. Callers on a strand or a one-thread loop need not use it.
template <class T>
asio::awaitable<T> on_one_strand(asio::awaitable<T> race) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(race), asio::use_awaitable);
}

// A counting semaphore whose waits are coroutines (FIFO, cancellable through asio's
// per-operation cancellation). Permits may be held across other waits.
class AsyncSemaphore {
 public:
  AsyncSemaphore(asio::any_io_executor ex, std::size_t permits);
  asio::awaitable<void> acquire();
  bool try_acquire();
  void release();

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// A mutex for coroutines: `auto held = co_await mutex.lock();` keeps it until `held` dies.
class AsyncMutex {
 public:
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) m_->sem_.release();
    }

   private:
    AsyncMutex* m_;
  };

  explicit AsyncMutex(asio::any_io_executor ex) : sem_(std::move(ex), 1) {}
  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  AsyncSemaphore sem_;
};

// A cancellation token shared between the side that abandons work and the work itself.
// cancel() runs the registered callbacks once, on the cancelling thread; a callback
// registered after cancel() runs at once.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const;
  // Returns an id for remove().
  std::size_t on_cancel(std::function<void()> callback) const;
  void remove(std::size_t id) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common::runtime
