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

bool Outbox::reply_fits(std::size_t cost, std::size_t limit) const {
  return replies_ < limit && (queue_.empty() || bytes_ + cost <= limits_.event_bytes);
}

bool Outbox::full() const {
  return queue_.size() >= limits_.replies || bytes_ >= limits_.event_bytes || waiting_ > 0;
}

bool Outbox::mark_full() {
  if (full_since_) return false;
  full_since_ = Clock::now();
  return true;
}

asio::awaitable<void> Outbox::wait_for_room() {
  ++putters_;
  co_await room_.async_wait(asio::as_tuple(use_awaitable));
  --putters_;
}

std::size_t Outbox::count_limit(Lane lane) const {
  return lane == Lane::reader ? limits_.replies + limits_.reserve : limits_.replies;
}

bool Outbox::try_put(Frame frame, Lane lane) {
  std::unique_lock lock(m_);
  if (closed_ || !reply_fits(frame.size() + kFrameCost, count_limit(lane))) return false;
  ++replies_;
  push(lock, std::move(frame), false);
  return true;
}

asio::awaitable<bool> Outbox::put(Frame frame, Lane lane) {
  const std::size_t limit = count_limit(lane);
  for (bool waited = false;; waited = true) {
    bool became_full = false;
    {
      std::unique_lock lock(m_);
      if (waited) --waiting_;
      if (closed_) co_return false;
      if (reply_fits(frame.size() + kFrameCost, limit)) {
        ++replies_;
        push(lock, std::move(frame), false);
        co_return true;
      }
      ++waiting_;
      became_full = mark_full();
    }
    if (became_full) watch_stall();
    co_await wait_for_room();
  }
}

asio::awaitable<bool> Outbox::room() {
  for (bool waited = false;; waited = true) {
    bool became_full = false;
    {
      std::lock_guard lock(m_);
      if (waited) --waiting_;
      if (closed_) co_return false;
      if (bytes_ + in_flight_ < limits_.event_bytes) co_return true;
      ++waiting_;
      became_full = mark_full();
    }
    if (became_full) watch_stall();
    co_await wait_for_room();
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
      // The frame written last is done with: its bytes may make room.
      const bool freed = std::exchange(in_flight_, 0) != 0;
      if (!queue_.empty()) {
        auto entry = std::move(queue_.front());
        queue_.pop_front();
        const auto cost = entry.frame.size() + kFrameCost;
        bytes_ -= cost;
        in_flight_ = cost;
        if (entry.event) {
          --events_;
          event_bytes_ -= cost;
        } else {
          --replies_;
        }
        if (putters_ > 0) room_.cancel();
        if (!full()) full_since_.reset();
        co_return std::move(entry.frame);
      }
      if (freed && putters_ > 0) room_.cancel();
      if (!full()) full_since_.reset();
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
  bytes_ += frame.size() + kFrameCost;
  queue_.push_back(Entry{std::move(frame), event});
  const bool wake = std::exchange(writer_waiting_, false);
  const bool is_full = full();
  const bool became_full = is_full && mark_full();
  if (!is_full) full_since_.reset();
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
      if (!self->full()) {
        self->full_since_.reset();
        return;
      }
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
