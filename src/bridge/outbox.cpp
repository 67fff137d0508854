#include "bridge/detail/outbox.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::detail {

namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// The writer's wait; resume() goes on with it at once.
template <class Handler>
struct WaiterOf final : Outbox::Waiter {
  explicit WaiterOf(Handler&& h) : handler(std::move(h)) {}
  void resume() override { std::move(handler)(); }
  Handler handler;
};

}  // namespace

Outbox::Outbox(asio::any_io_executor strand, Limits limits)
    : strand_(std::move(strand)), limits_(limits), room_(strand_), stall_(strand_) {
  // Waits on it end only when it is cancelled.
  room_.expires_at(asio::steady_timer::time_point::max());
}

bool Outbox::try_put(Frame frame) {
  std::unique_lock lock(m_);
  if (closed_ || replies_ >= limits_.replies) return false;
  ++replies_;
  push(lock, std::move(frame), false);
  return true;
}

bool Outbox::try_put_fast(Frame frame) {
  std::unique_lock lock(m_);
  if (closed_ || replies_ >= limits_.replies + limits_.reserve) return false;
  ++replies_;
  push(lock, std::move(frame), false);
  return true;
}

asio::awaitable<bool> Outbox::put_fast(Frame frame) {
  for (;;) {
    {
      std::unique_lock lock(m_);
      if (closed_) co_return false;
      if (replies_ < limits_.replies + limits_.reserve) {
        ++replies_;
        push(lock, std::move(frame), false);
        co_return true;
      }
    }
    ++putters_;
    co_await room_.async_wait(asio::as_tuple(use_awaitable));
    --putters_;
  }
}

asio::awaitable<bool> Outbox::put(Frame frame) {
  for (;;) {
    {
      std::unique_lock lock(m_);
      if (closed_) co_return false;
      if (replies_ < limits_.replies) {
        ++replies_;
        push(lock, std::move(frame), false);
        co_return true;
      }
    }
    ++putters_;
    co_await room_.async_wait(asio::as_tuple(use_awaitable));
    --putters_;
  }
}

bool Outbox::put_event(Frame frame) {
  std::unique_lock lock(m_);
  if (closed_) return false;
  const auto cost = frame.size() + kFrameCost;
  if (events_ >= limits_.event_frames ||
      (events_ != 0 && event_bytes_ + cost > limits_.event_bytes)) {
    lock.unlock();
    slow_consumer();
    return false;
  }
  ++events_;
  event_bytes_ += cost;
  push(lock, std::move(frame), true);
  return true;
}

asio::awaitable<std::optional<Frame>> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (closed_) co_return std::nullopt;
      if (!queue_.empty()) {
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        if (entry.event) {
          --events_;
          event_bytes_ -= entry.frame.size() + kFrameCost;
        } else {
          --replies_;
          if (putters_ > 0) room_.cancel();
        }
        if (queue_.size() < limits_.replies) full_since_.reset();
        co_return std::move(entry.frame);
      }
      writer_waiting_ = true;
    }
    auto wait = [this](auto handler) {
      bell_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, use_awaitable);
  }
}

void Outbox::ring() {
  if (auto writer = std::move(bell_)) writer->resume();
}

void Outbox::progress() {
  std::lock_guard lock(m_);
  progress_at_ = Clock::now();
}

void Outbox::close() {
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
  }
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->ring();
    self->room_.cancel();
    self->stall_.cancel();
  });
}

void Outbox::push(std::unique_lock<std::mutex>& lock, Frame frame, bool event) {
  queue_.push_back(Entry{std::move(frame), event});
  const bool wake = std::exchange(writer_waiting_, false);
  const bool became_full = queue_.size() >= limits_.replies && !full_since_;
  if (became_full) full_since_ = Clock::now();
  lock.unlock();
  if (!wake && !became_full) return;
  asio::dispatch(strand_, [self = shared_from_this(), wake, became_full] {
    if (wake) self->ring();
    if (became_full) self->watch_stall();
  });
}

void Outbox::watch_stall() {
  if (stall_armed_) return;
  Clock::time_point deadline;
  {
    std::lock_guard lock(m_);
    if (closed_ || !full_since_) return;
    deadline = std::max(*full_since_, progress_at_) + limits_.stall;
  }
  stall_armed_ = true;
  stall_.expires_at(deadline);
  stall_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->stall_armed_ = false;
    bool stalled = false;
    {
      std::lock_guard lock(self->m_);
      if (self->closed_ || !self->full_since_) return;
      stalled =
          Clock::now() >= std::max(*self->full_since_, self->progress_at_) + self->limits_.stall;
    }
    if (stalled) {
      self->slow_consumer();
    } else {
      self->watch_stall();
    }
  });
}

void Outbox::slow_consumer() {
  close();
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (auto f = std::exchange(self->on_slow_, nullptr)) f();
  });
}

}  // namespace bridge::detail
