// Calls a function on a thread of its own unless the Deadline is destroyed within its limit:
// a wait that ought to end does not hang the test when it does not.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "time_scale.hpp"

namespace test_support {

class Deadline {
 public:
  Deadline(std::chrono::milliseconds limit, std::function<void()> expire)
      : thread_([this, limit, expire = std::move(expire)] {
          std::unique_lock lock(m_);
          if (cv_.wait_for(lock, scaled(limit), [&] { return done_; })) return;
          expired_ = true;
          expire();
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Whether the limit passed and the function was called.
  bool expired() const { return expired_; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread thread_;
};

}  // namespace test_support
