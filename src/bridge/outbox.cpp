/*
 * Queues outgoing frames for a single writer and bounds how much may pile up. Producers add
 * replies or events under the mutex; the writer loops on next(), and each call also reports that
 * the frame handed out before is done with. The mutex guards the queue and its counters, while the
 * timers, the bell, the putter count and the stall state belong to the strand. Replies wait for
 * room or are refused, whereas an event that does not fit closes the whole outbox.
 */
#include "bridge/detail/outbox.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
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

// Needs the mutex held. The reader lane ignores the frame in flight, the other counts it: with
// event_bytes 100, 60 queued and 30 in flight, a cost of 20 fits for the reader (80) but not
// otherwise (110). The empty cases admit a frame that is larger than the limit by itself and would
// otherwise never fit.
bool Outbox::reply_fits(std::size_t cost, Lane lane) const {
  if (replies_ >= count_limit(lane)) return false;
  if (lane == Lane::reader) return queue_.empty() || bytes_ + cost <= limits_.event_bytes;
  return (queue_.empty() && in_flight_ == 0) || bytes_ + in_flight_ + cost <= limits_.event_bytes;
}

// The room timer never expires: closing the queue and every frame the writer takes cancel its
// waits, so only the task's own cancellation state tells a cancelled wait from a wake-up.
asio::awaitable<bool> Outbox::wait_for_room() {
  // The count has no lock, so callers must run on the strand; there next() cannot slip in between
  // their check and this wait, and no wake-up is lost.
  ++putters_;
  co_await room_.async_wait(asio::as_tuple(use_awaitable));
  --putters_;
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

std::size_t Outbox::count_limit(Lane lane) const {
  return lane == Lane::reader ? limits_.replies + limits_.reserve : limits_.replies;
}

bool Outbox::try_put(Frame frame, Lane lane) {
  std::unique_lock lock(m_);
  if (closed_ || !reply_fits(frame.size() + kFrameCost, lane)) return false;
  ++replies_;
  push(lock, std::move(frame), false);
  return true;
}

asio::awaitable<bool> Outbox::put(Frame frame, Lane lane) {
  for (;;) {
    {
      std::unique_lock lock(m_);
      if (closed_) co_return false;
      if (reply_fits(frame.size() + kFrameCost, lane)) {
        ++replies_;
        // The frame is moved only once it fits, so it survives any number of waits.
        push(lock, std::move(frame), false);
        co_return true;
      }
    }
    if (!co_await wait_for_room()) co_return false;
  }
}

// True reserves nothing: another producer may fill the room before the caller uses it.
asio::awaitable<bool> Outbox::room() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (closed_) co_return false;
      if (bytes_ + in_flight_ < limits_.event_bytes) co_return true;
    }
    if (!co_await wait_for_room()) co_return false;
  }
}

asio::awaitable<bool> Outbox::drained() {
  for (;;) {
    {
      std::lock_guard lock(m_);
      if (closed_) co_return false;
      if (queue_.empty() && in_flight_ == 0) co_return true;
    }
    if (!co_await wait_for_room()) co_return false;
  }
}

bool Outbox::put_event(Frame frame) {
  std::unique_lock lock(m_);
  if (closed_) return false;
  const auto cost = frame.size() + kFrameCost;
  // Only events still queued count; with none queued, the byte limit does not apply.
  if (events_ >= limits_.event_frames ||
      (events_ != 0 && event_bytes_ + cost > limits_.event_bytes)) {
    // close() locks the same mutex, which is not recursive.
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
    std::optional<Frame> taken;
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
        taken = std::move(entry.frame);
      } else {
        // Nothing is taken here, but the finished frame's bytes are free now, which is what
        // drained() waits for.
        if (freed && putters_ > 0) room_.cancel();
        // Set under the mutex, so a push is either found by the check above or sees the flag and
        // rings.
        writer_waiting_ = true;
      }
    }
    if (taken) {
      writing_ = true;
      progress_at_ = Clock::now();
      if (!stall_armed_) watch_stall(progress_at_ + limits_.stall);
      co_return taken;
    }
    writing_ = false;
    auto wait = [this](auto handler) {
      // A cancellation rings the bell from the strand; a ring that finds the writer gone or
      // waiting again only makes it look once more.
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
          if (auto self = weak.lock()) asio::post(self->strand_, [self] { self->ring(); });
        });
      }
      bell_ = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(wait, use_awaitable);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
}

void Outbox::ring() {
  // Emptied before resuming, since the writer may store a new bell while it runs.
  if (auto writer = std::move(bell_)) writer->resume();
}

void Outbox::progress() { progress_at_ = Clock::now(); }

void Outbox::close() {
  // Outlives the locked block, so the dropped frames are destroyed after the mutex is released.
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
    bytes_ = replies_ = events_ = event_bytes_ = 0;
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
  // One ring per sleep: of three pushes to a waiting writer, only the first dispatches.
  const bool wake = std::exchange(writer_waiting_, false);
  lock.unlock();
  if (!wake) return;
  asio::dispatch(strand_, [self = shared_from_this()] { self->ring(); });
}

// Progress does not move the timer; the deadline is worked out anew when it fires. With a stall of
// 30 s, a frame taken at 0 and progress at 20, it fires at 30 and is set again for 50.
void Outbox::watch_stall(Clock::time_point deadline) {
  stall_armed_ = true;
  stall_.expires_at(deadline);
  stall_.async_wait([self = shared_from_this()](boost::system::error_code) {
    self->stall_armed_ = false;
    {
      std::lock_guard lock(self->m_);
      if (self->closed_) return;
    }
    if (!self->writing_) return;  // the next frame taken arms the watch again
    const auto deadline = self->progress_at_ + self->limits_.stall;
    if (Clock::now() >= deadline) {
      self->slow_consumer();
    } else {
      self->watch_stall(deadline);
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
