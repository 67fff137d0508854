// Handing work to the main thread and waiting for its result: the one way to hop to GTK.
//
//   auto title = co_await desktop::call_on_main(std::move(read_title));
//
// call_on_main(f) runs f on the main thread (GTK) and resumes the awaiting coroutine on its
// own executor with f's value; no thread of the runtime or of the blocking pool waits
// meanwhile. await_on_main(start) does the same for work whose answer comes in a later
// main-thread callback (a native dialog's "response"): start receives a MainReply and the
// coroutine resumes when the reply is called.
//
// A caller that is not a coroutine (a job of the blocking pool, a synchronous hook) uses the
// waiting forms, call_on_main_and_wait(f) and wait_on_main(start): the same hop, with the
// calling thread blocked until the answer. They are for short work only, and never from the
// main thread for an answer that comes in a later callback (that callback could not run).
//
// Once the main loop has ended (or when none runs) the work is not run anywhere and the result
// fails with kMainLoopEnded; the same happens when the loop ends while the work is queued or
// while its answer is outstanding. An exception thrown by the work is rethrown in the
// coroutine (or in the waiting caller).
//
// Name the function object first and pass it with std::move (g++ 12 destroys a capturing
// lambda written inside a co_await expression twice).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

// The failure of main-thread work that can no longer run: the application is exiting.
inline constexpr std::string_view kMainLoopEnded = "应用正在退出";

namespace detail {

// One awaited piece of main-thread work: finished once, by its answer, an exception, or the
// end of the loop, whichever comes first.
template <class T>
class Hop {
 public:
  void set_resume(std::move_only_function<void()> resume) { resume_ = std::move(resume); }

  // On the main thread, before the work starts: has the loop end finish the hop. False when
  // the hop is finished already (the loop has ended), and the work must not start.
  bool watch_loop_end(const std::shared_ptr<Hop>& self) {
    const auto id = on_loop_end([self] { self->drop(); });
    std::lock_guard lock(mutex_);
    if (finished_) {
      forget_loop_end(id);
      return false;
    }
    loop_end_id_ = id;
    return true;
  }

  void answer(T value) { finish(Outcome(std::in_place_index<0>, std::move(value))); }
  void fail(std::exception_ptr error) { finish(Outcome(std::in_place_index<1>, std::move(error))); }
  void drop() { finish(Outcome(std::in_place_index<2>)); }

  common::Result<T> take() {
    std::lock_guard lock(mutex_);
    if (outcome_.index() == 1) std::rethrow_exception(std::get<1>(outcome_));
    if (outcome_.index() == 0) {
      return common::Result<T>(std::in_place, std::move(std::get<0>(outcome_)));
    }
    return common::fail(std::string(kMainLoopEnded));
  }

 private:
  using Outcome = std::variant<T, std::exception_ptr, std::monostate>;

  void finish(Outcome outcome) {
    std::move_only_function<void()> resume;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      outcome_ = std::move(outcome);
      resume = std::move(resume_);
      id = loop_end_id_;
    }
    forget_loop_end(id);
    if (resume) resume();
  }

  std::mutex mutex_;
  bool finished_ = false;
  std::uint64_t loop_end_id_ = 0;
  Outcome outcome_{std::in_place_index<2>};
  std::move_only_function<void()> resume_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace detail

// The answer to await_on_main(). Copies share one answer; the first call counts and later
// ones do nothing. Any thread.
template <class T>
class MainReply {
 public:
  explicit MainReply(std::shared_ptr<detail::Hop<T>> hop) : hop_(std::move(hop)) {}
  void operator()(T value) const { hop_->answer(std::move(value)); }
  void fail(std::exception_ptr error) const { hop_->fail(std::move(error)); }

 private:
  std::shared_ptr<detail::Hop<T>> hop_;
};

namespace detail {

// Hands start(MainReply<T>) to the main thread; the loop's end, or start's exception, finishes
// the hop instead.
template <class T, class Start>
void start_on_main(const std::shared_ptr<Hop<T>>& hop, const std::shared_ptr<Start>& begin) {
  on_main_or_else(
      [hop, begin] {
        if (!hop->watch_loop_end(hop)) return;
        try {
          (*begin)(MainReply<T>(hop));
        } catch (...) {
          hop->fail(std::current_exception());
        }
      },
      [hop] { hop->drop(); });
}

// start(MainReply<S>) for f(): f's value, or an empty value for a void f.
template <class F>
auto reply_with(F f) {
  using R = std::invoke_result_t<F>;
  return [f = std::move(f)](MainReply<Stored<R>> reply) mutable {
    if constexpr (std::is_void_v<R>) {
      f();
      reply(std::monostate{});
    } else {
      reply(f());
    }
  };
}

// A hop's result for f(): a Status for a void f.
template <class R>
common::Result<R> unstored(common::Result<Stored<R>> result) {
  if constexpr (std::is_void_v<R>) {
    if (!result) return common::fail(std::move(result.error()));
    return {};
  } else {
    return result;
  }
}

}  // namespace detail

// Runs start(MainReply<T>) on the main thread and resumes, on the coroutine's executor, with
// the value given to the reply; kMainLoopEnded when no loop runs or it ends first.
template <class T, class Start>
boost::asio::awaitable<common::Result<T>> await_on_main(Start start) {
  namespace asio = boost::asio;
  auto hop = std::make_shared<detail::Hop<T>>();
  auto begin = std::make_shared<Start>(std::move(start));
  auto init = [hop, begin](auto handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    hop->set_resume([handler = std::move(handler), work = std::move(work)]() mutable {
      auto ex = work.get_executor();
      asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
    });
    detail::start_on_main(hop, begin);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                        asio::use_awaitable);
  auto result = hop->take();
  co_return result;
}

// Runs f() on the main thread and resumes with its value (for a void f, a Status).
template <class F>
auto call_on_main(F f) -> boost::asio::awaitable<common::Result<std::invoke_result_t<F>>> {
  using R = std::invoke_result_t<F>;
  auto start = detail::reply_with(std::move(f));
  co_return detail::unstored<R>(co_await await_on_main<detail::Stored<R>>(std::move(start)));
}

// await_on_main() for a caller that is not a coroutine: blocks the calling thread until the
// reply is called, the work failed, or the loop ended (kMainLoopEnded).
template <class T, class Start>
common::Result<T> wait_on_main(Start start) {
  auto hop = std::make_shared<detail::Hop<T>>();
  auto begin = std::make_shared<Start>(std::move(start));
  std::promise<void> finished;
  auto done = finished.get_future();
  hop->set_resume([finished = std::move(finished)]() mutable { finished.set_value(); });
  detail::start_on_main(hop, begin);
  done.wait();
  return hop->take();
}

// call_on_main() for a caller that is not a coroutine: runs f() on the main thread (at once
// when called there) and blocks until it has run; its value, a Status for a void f.
template <class F>
common::Result<std::invoke_result_t<F>> call_on_main_and_wait(F f) {
  using R = std::invoke_result_t<F>;
  return detail::unstored<R>(wait_on_main<detail::Stored<R>>(detail::reply_with(std::move(f))));
}

}  // namespace desktop
