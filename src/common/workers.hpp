// Threads started on behalf of a request: named threads whose start may fail, and small pools
// of threads that requests share.
//
// A client can ask for work as often as it likes, so no request may start a thread of its own
// without a bound, and a thread that the system refuses (the task limit reached, memory
// exhausted) is an error answer, never an abort: std::thread throws std::system_error then,
// and these helpers turn it into the text thread_error() gives.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.hpp"

namespace common {

inline constexpr std::string_view kThreadFailed = "无法启动后台线程：";
// The answer to a request whose work could not start because the system refused a thread.
inline constexpr std::string_view kNoResources = "系统资源不足，请稍后重试";

// "无法启动后台线程：<system message> (os error N)".
std::string thread_error(const std::system_error& e);

// The error text of work that ended with the exception `e`: kNoResources when `e` is the
// system's refusal of a thread (the std::system_error of resource_unavailable_try_again that
// std::thread and std::async throw), else err(e).
std::string failure_text(const std::exception& e);

// Names a running thread (at most 15 bytes are kept). Failures are ignored.
void name_thread(std::thread& thread, const char* name);

// Starts a thread named `name` running `body`. When the system refuses the thread, fails with
// thread_error()'s text; `body` has then been destroyed without running.
template <class F>
Result<std::thread> start_thread(const char* name, F body) {
  try {
    std::thread thread(std::move(body));
    name_thread(thread, name);
    return thread;
  } catch (const std::system_error& e) {
    return fail(thread_error(e));
  }
}

// A pool of at most `limit` threads that start when work finds none idle and end after
// `idle` without work. Jobs run in the order they came; a job that throws is dropped, the
// thread goes on. Thread-safe; the threads hold the pool's state, never the Workers object.
class Workers {
 public:
  Workers(std::string name, std::size_t limit, std::chrono::milliseconds idle = std::chrono::seconds(10));
  // Runs what is queued, then waits until every thread has ended. Do not call it from a job.
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues `job`: an idle thread takes it, else a new thread while fewer than `limit` run,
  // else the first thread to become free. Fails with thread_error()'s text only when no
  // thread runs and none can be started; the job is then dropped without running.
  Status post(std::function<void()> job);

  // Runs `job` at once: on an idle thread, else on a new one while fewer than `limit` run.
  // Fails with `busy` when `limit` threads are busy, or with thread_error()'s text when no
  // thread can be started; the job is then dropped without running.
  Status start(std::function<void()> job, std::string_view busy);

  // Threads running now.
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace common
