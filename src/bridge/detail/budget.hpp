// A count of bytes that tasks on any executor take a share of and wait for, first come first
// served. The WebSocket readers of a server hold a share of its parse budget for each large
// message from its first frame's header, before its payload is read, until its request has been
// served, so that however many clients send large messages at once, what their frames and
// parsed requests cost together stays bounded. Large replies held in memory count against a second one until they
// have been written or dropped, and a request whose answer may be large (a file's bytes) waits
// for room for the largest answer it can give before its work starts, so that however many
// clients ask for large answers and read none, what their answers cost together stays bounded
// too.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace bridge::detail {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
 public:
  // A share of the budget, given back when the last copy of it is dropped (any thread). A
  // share of a budget owned by a shared_ptr keeps the budget alive; any other budget must
  // outlive its shares.
  using Share = std::shared_ptr<const void>;

  explicit ByteBudget(std::size_t total) : total_(total) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  std::size_t total() const { return total_; }

  // A share of `bytes`, waiting on the caller's executor until it fits behind the shares
  // asked for earlier. Null, at once, when `bytes` is more than the whole budget: such a
  // share never fits; null too when the awaiting task is cancelled while it waits (its place
  // is given up). The budget must outlive the wait.
  boost::asio::awaitable<Share> take(std::size_t bytes);

  // A share of `bytes` in place of `held`, a share of `held_bytes` taken from this budget, which
  // stays counted while the caller waits: for a reader whose frame turns out to need more than
  // it took. Less is had at once (the rest is given back). More waits ahead of every take(),
  // for the bytes beyond `held_bytes` only; such waits are served in turn, any that fits going
  // first. Null, with `held` given back: at once when `bytes` is more than the whole budget;
  // when the awaiting task is cancelled; and when no wait could ever end, every byte held being
  // held by callers of resize() that wait and none of them fitting: then the latest of them is
  // refused, one at a time until one fits.
  boost::asio::awaitable<Share> resize(Share held, std::size_t held_bytes, std::size_t bytes);

  // Any thread: a share of `bytes` counted at once, never waiting, even past the total (for
  // what already exists: a reply made); later takes wait until it has been given back.
  Share charge(std::size_t bytes);

  // Any thread: the bytes held now.
  std::size_t used() const;

 private:
  struct Waiter;
  Share share(std::size_t bytes);
  void give_back(std::size_t bytes);
  // Waits for `bytes` more, holding `held` (a resize()), or none (a take()); the share then
  // counts both.
  boost::asio::awaitable<Share> wait_for(std::size_t bytes, std::size_t held);
  // A wait that has ended: its share when it was granted and not cancelled; else null, with
  // its place in the line or the bytes granted to it meanwhile given back.
  Share settle(const std::shared_ptr<Waiter>& waiter, bool cancelled);
  // With m_ held: `bytes` are free again; grants the resizes that fit now, then, once none
  // waits, the takes at the front that fit; refuses the latest resize when none can go on.
  void release(std::size_t bytes);

  const std::size_t total_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
  std::deque<std::shared_ptr<Waiter>> growing_;  // resize()s waiting
  std::size_t growing_held_ = 0;                 // what they hold
  std::deque<std::shared_ptr<Waiter>> waiters_;  // take()s waiting
};

// The budget the WebSocket connections of the whole process share for large replies held in
// memory (kLargeReply bytes or more, queued or being written) and for the answers of requests
// that may answer a file's bytes, while they are made.
ByteBudget& reply_budget();
inline constexpr std::size_t kLargeReply = std::size_t{1} << 20;

}  // namespace bridge::detail
