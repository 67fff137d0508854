// The outgoing queue of one bridge connection: what it sends, waiting for its writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/detail/frames.hpp"

namespace bridge::detail {

// Frames are counted by kind and all of them by bytes:
//
// - replies (the session loop and jobs, which wait for room; the reader's own answers, which
//   are dropped or held without room): at most `Limits::replies` queued;
// - events (event sinks, any thread, never waiting): at most `Limits::event_frames` frames and
//   `Limits::event_bytes` bytes of events queued. An event that does not fit closes the queue
//   and ends the connection as a slow consumer;
// - bytes (text plus a fixed cost per frame): replies and events share one budget of
//   `Limits::event_bytes`, which also counts the frame the writer is writing. A reply of the
//   session loop or a job fits while the frames queued before it, the one being written and
//   it stay within it, or alone, with nothing queued or being written, however large it is (a
//   big answer to a reading client still goes out). The reader's own answers are small and
//   bounded by their count: they are measured against the queued bytes only, so they never
//   wait for a large frame to be written. Events are not refused over replies' bytes, they
//   cannot wait.
//
// A writer that has taken a frame and makes no progress on it for `Limits::stall` ends the
// connection as a slow consumer, whatever else the client sends: the frame and the queue
// behind it are let go at once. Frames leave in the order they came.
//
// Timers and waits are used on the connection's strand only. The slow-consumer callback is
// called on the strand, at most once.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t replies = 256;
    // Room beyond `replies` kept for the reader's own answers, so that a queue filled by the
    // session loop and jobs never costs a "ping" its reply.
    std::size_t reserve = 64;
    std::size_t event_frames = 1u << 18;
    std::size_t event_bytes = 32u << 20;
    std::chrono::milliseconds stall{5000};
  };

  Outbox(boost::asio::any_io_executor strand, Limits limits);

  void on_slow_consumer(std::function<void()> f) { on_slow_ = std::move(f); }

  // Which share of the queue a reply may fill: the session loop's and the jobs' replies stay
  // within `Limits::replies`; the reader's own answers may also use `Limits::reserve`.
  enum class Lane { reply, reader };

  // Strand: queues a reply when there is room for one in its lane.
  bool try_put(Frame frame, Lane lane = Lane::reply);

  // Strand: queues a reply, waiting for room in its lane (only a client flooding the reader's
  // requests meets that in Lane::reader). False once the queue has closed, or when the
  // awaiting task is cancelled while it waits (the frame is then dropped).
  boost::asio::awaitable<bool> put(Frame frame, Lane lane = Lane::reply);

  // Strand: waits until the queued bytes and the frame being written leave room in the budget,
  // so that work whose answer is still to come does not run ahead of a client that does not
  // read. False once the queue has closed, or when the awaiting task is cancelled while it
  // waits.
  boost::asio::awaitable<bool> room();

  // Strand: waits until every queued frame has been written (nothing queued, and the writer
  // has asked for the next frame). False once the queue has closed, or when the awaiting task
  // is cancelled while it waits.
  boost::asio::awaitable<bool> drained();

  // Any thread, never waits. False when the queue has closed, or when the event does not fit,
  // which ends the connection.
  bool put_event(Frame frame);

  // Strand, the writer only: the next frame, waiting for one; nullopt once closed, or when
  // the awaiting task is cancelled while it waits. The frame counts as being written until the
  // next call.
  boost::asio::awaitable<std::optional<Frame>> next();

  // Strand, the writer only: a frame or a piece of one has been written.
  void progress();

  // Any thread. Frames still queued are dropped at once; waiting puts and the writer return.
  // It is not an error to close twice.
  void close();

  // The writer's suspended wait for a frame (outbox.cpp).
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };

 private:
  // What a queued frame costs besides its text (the entry and the string's allocation).
  static constexpr std::size_t kFrameCost = 128;

  struct Entry {
    Frame frame;
    bool event;
  };

  // Called with `lock` held; releases it.
  void push(std::unique_lock<std::mutex>& lock, Frame frame, bool event);
  // The most replies queued in `lane`.
  std::size_t count_limit(Lane lane) const;
  // With m_ held.
  bool reply_fits(std::size_t cost, Lane lane) const;
  // Strand: a producer's wait for room. False when the awaiting task was cancelled.
  boost::asio::awaitable<bool> wait_for_room();
  // Strand: ends the connection once the frame being written has made no progress for the
  // limit. Armed when the writer takes a frame and none is armed; re-armed while the writer
  // writes, so that a busy connection has one timer wait per limit, not one per frame.
  void watch_stall(Clock::time_point deadline);
  void slow_consumer();

  boost::asio::any_io_executor strand_;
  const Limits limits_;

  std::mutex m_;
  std::deque<Entry> queue_;
  std::size_t replies_ = 0;
  std::size_t events_ = 0;
  std::size_t event_bytes_ = 0;
  std::size_t bytes_ = 0;       // every queued frame
  std::size_t in_flight_ = 0;   // the frame the writer took last, until it asks for the next
  bool closed_ = false;
  bool writer_waiting_ = false;

  // Strand only. The waiting writer: rung by a direct call on the strand, so the writer goes
  // on at once instead of after a round trip through the scheduler.
  void ring();
  std::unique_ptr<Waiter> bell_;
  boost::asio::steady_timer room_;
  boost::asio::steady_timer stall_;
  std::size_t putters_ = 0;
  bool stall_armed_ = false;
  // Whether the writer has a frame, and when it took it or last wrote a piece of it.
  bool writing_ = false;
  Clock::time_point progress_at_{};
  std::function<void()> on_slow_;
};

}  // namespace bridge::detail
