/*
 * Runs coroutines on io threads and blocking jobs on a separate pool, and supplies the semaphore,
 * mutex and cancellation token that tasks coordinate with. The semaphore is a bounded channel in
 * which each buffered message is one permit held, and the mutex is that semaphore with one permit.
 * Shutdown has two once-flags, so the io threads can stop before the pool is joined.
 */
#include "common/runtime.hpp"

#include <cstdlib>
#include <map>

#include <boost/asio/redirect_error.hpp>

#include "common/crypto.hpp"

namespace common::runtime {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : io_(),
      work_(asio::make_work_guard(io_)),
      pool_(blocking_threads == 0 ? 16 : blocking_threads) {
  if (io_threads == 0) io_threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop_io() {
  std::call_once(io_stopped_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      // A thread cannot join itself, so an io thread that makes this call detaches its own handle;
      // destroying a joinable one would terminate the process.
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
    }
  });
}

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    stop_io();
    pool_.join();
  });
}

Runtime& global() {
  // Never destroyed: blocking jobs may still run while static objects are torn down. At exit
  // the io threads are stopped and joined first, so no task races the library clean-up that
  // exit() runs (OpenSSL's own clean-up is switched off for the same reason).
  static Runtime* rt = [] {
    library_without_exit_cleanup();
    auto* created = new Runtime();
    std::atexit([] { global().stop_io(); });
    return created;
  }();
  return *rt;
}

AsyncSemaphore::AsyncSemaphore(asio::any_io_executor ex, std::size_t permits)
    : slots_(std::move(ex), permits) {}

asio::awaitable<void> AsyncSemaphore::acquire() {
  // Suspends while every slot is full, until release() receives a message and so frees one.
  co_await slots_.async_send(boost::system::error_code{}, asio::use_awaitable);
}

bool AsyncSemaphore::try_acquire() { return slots_.try_send(boost::system::error_code{}); }

void AsyncSemaphore::release() {
  slots_.try_receive([](boost::system::error_code) {});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await sem_.acquire();
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!sem_.try_acquire()) return std::nullopt;
  return Guard(this);
}

struct CancelToken::State {
  std::mutex mutex;
  bool cancelled = false;
  std::size_t next = 0;
  std::map<std::size_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  std::map<std::size_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    // Taking the callbacks out lets them run without the lock, so one may call back into this
    // token without deadlock. From here on remove() no longer stops them.
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, cb] : callbacks) cb();
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

std::size_t CancelToken::on_cancel(std::function<void()> callback) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->cancelled) {
      // Ids start at 1, so the 0 returned for a callback run at once matches no entry in remove().
      const auto id = ++state_->next;
      state_->callbacks.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void CancelToken::remove(std::size_t id) const {
  std::lock_guard lock(state_->mutex);
  state_->callbacks.erase(id);
}

}  // namespace common::runtime
