// Guarded<T>: a value behind a mutex that remembers a failure inside.
//
// If an exception leaves a scope while a Lock of the value is held, the value counts as
// poisoned from then on: every later lock() returns kPoisonedLock instead of the value, because
// the data may be half-changed. Any thread may call lock(); the Lock must be released on the
// thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "common/result.hpp"

namespace common {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Locks the value; fails with kPoisonedLock once poisoned (the mutex is not kept then).
  Result<Lock> lock() {
    Lock held(this);
    if (poisoned_.load(std::memory_order_acquire)) {
      held.owner_ = nullptr;  // a refused lock must not poison anything by itself
      return fail(std::string(kPoisonedLock));
    }
    return held;
  }

  // Runs f(value) under the lock and returns its result; an exception thrown by f poisons
  // the value and is turned into its error text.
  template <class F>
  auto with(F&& f) -> Result<std::invoke_result_t<F, T&>> {
    using R = std::invoke_result_t<F, T&>;
    auto held = lock();
    if (!held) return fail(held.error());
    try {
      if constexpr (std::is_void_v<R>) {
        f(**held);
        return {};
      } else {
        return f(**held);
      }
    } catch (const std::exception& e) {
      poisoned_.store(true, std::memory_order_release);
      return fail(err(e));
    }
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace common
