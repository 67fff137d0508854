// Main threads for tests without a display (header-only; include by path). Work handed to the
// main thread runs only while a dispatcher is installed, so tests that reach main-thread work
// install one of these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/main_thread.hpp"

namespace test_support {

// A main thread of its own that runs what is queued for it, in order, until stop(); then the
// loop has ended (the dispatcher is removed on that thread, as the GUI backend does).
class FakeMainThread {
 public:
  FakeMainThread() {
    std::promise<void> installed;
    auto ready = installed.get_future();
    thread_ = std::thread([this, &installed] {
      id_ = std::this_thread::get_id();
      desktop::install_main_dispatcher([this](std::function<void()> f) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(f));
        wake_.notify_all();
      });
      installed.set_value();
      run();
      desktop::remove_main_dispatcher();
    });
    ready.wait();
  }
  ~FakeMainThread() { end(); }
  FakeMainThread(const FakeMainThread&) = delete;
  FakeMainThread& operator=(const FakeMainThread&) = delete;

  // Ends the loop once the function running now has returned: with `run_queued`, after what
  // is queued has run; otherwise what is queued never runs. Does not wait.
  void stop(bool run_queued = true) {
    std::lock_guard lock(mutex_);
    stop_ = true;
    discard_ = discard_ || !run_queued;
    wake_.notify_all();
  }
  // stop(run_queued) and wait until the loop has ended.
  void end(bool run_queued = true) {
    stop(run_queued);
    if (thread_.joinable()) thread_.join();
  }

  // Waits until `count` functions are queued and not yet started.
  void wait_queued(std::size_t count) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return queue_.size() >= count; });
  }

  std::thread::id id() const { return id_; }

 private:
  void run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_ && (discard_ || queue_.empty())) break;
        f = std::move(queue_.front());
        queue_.pop_front();
        wake_.notify_all();
      }
      f();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  bool discard_ = false;
  std::thread::id id_;
  std::thread thread_;
};

// Marks the calling thread as the main thread and runs work handed over from any thread at
// once, on that thread: for unit tests whose code under test hands work to the main thread
// but that need no loop.
class InlineMainThread {
 public:
  InlineMainThread() {
    desktop::install_main_dispatcher([](std::function<void()> f) { f(); });
  }
  ~InlineMainThread() { desktop::remove_main_dispatcher(); }
  InlineMainThread(const InlineMainThread&) = delete;
  InlineMainThread& operator=(const InlineMainThread&) = delete;
};

}  // namespace test_support
