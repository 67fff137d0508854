#include "bridge/detail/budget.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::detail {

namespace asio = boost::asio;

namespace {

// Room for the largest answer a request can give (a byte list of a 256 MiB file: up to 1 GiB
// of text) beside about half as much held for clients that read slowly or not at all.
constexpr std::size_t kReplyBudget = std::size_t{1536} << 20;

}  // namespace

struct ByteBudget::Waiter {
  enum class State { waiting, granted, refused };
  Waiter(const asio::any_io_executor& ex, std::size_t n, std::size_t h)
      : bytes(n), held(h), granted(ex, 1) {}
  std::size_t bytes;  // counted, with `held` again, when granted
  std::size_t held;
  State state = State::waiting;  // under m_
  asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
};

ByteBudget::Share ByteBudget::share(std::size_t bytes) {
  return Share(static_cast<const void*>(this),
               [this, keep = weak_from_this().lock(), bytes](const void*) { give_back(bytes); });
}

asio::awaitable<ByteBudget::Share> ByteBudget::take(std::size_t bytes) {
  if (bytes > total_) co_return nullptr;
  co_return co_await wait_for(bytes, 0);
}

asio::awaitable<ByteBudget::Share> ByteBudget::resize(Share held, std::size_t held_bytes,
                                                      std::size_t bytes) {
  if (bytes > total_) co_return nullptr;
  Share resized;
  if (bytes <= held_bytes) {
    resized = charge(bytes);
  } else {
    resized = co_await wait_for(bytes - held_bytes, held_bytes);
  }
  // Counted in the new share from its grant on: given back now.
  held.reset();
  co_return resized;
}

asio::awaitable<ByteBudget::Share> ByteBudget::wait_for(std::size_t bytes, std::size_t held) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(m_);
    // A resize goes ahead of the takes and of other resizes that do not fit.
    const bool next = held > 0 || (growing_.empty() && waiters_.empty());
    if (next && used_ + bytes <= total_) {
      used_ += bytes + held;
      co_return share(bytes + held);
    }
    waiter = std::make_shared<Waiter>(ex, bytes, held);
    if (held > 0) {
      growing_.push_back(waiter);
      growing_held_ += held;
      release(0);  // it may be the last that could have gone on
    } else {
      waiters_.push_back(waiter);
    }
  }
  // release() has settled the wait when it sends.
  auto [ec] = co_await waiter->granted.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return settle(waiter, static_cast<bool>(ec));
}

ByteBudget::Share ByteBudget::settle(const std::shared_ptr<Waiter>& waiter, bool cancelled) {
  std::lock_guard lock(m_);
  switch (waiter->state) {
    case Waiter::State::granted:
      if (!cancelled) return share(waiter->bytes + waiter->held);
      // Granted while the wait was being cancelled: the bytes were counted as held.
      release(waiter->bytes + waiter->held);
      return nullptr;
    case Waiter::State::refused:
      return nullptr;
    case Waiter::State::waiting:
      break;
  }
  auto& line = waiter->held > 0 ? growing_ : waiters_;
  line.erase(std::find(line.begin(), line.end(), waiter));
  growing_held_ -= waiter->held;
  release(0);  // the waiters behind it may fit now
  return nullptr;
}

ByteBudget::Share ByteBudget::charge(std::size_t bytes) {
  {
    std::lock_guard lock(m_);
    used_ += bytes;
  }
  return share(bytes);
}

std::size_t ByteBudget::used() const {
  std::lock_guard lock(m_);
  return used_;
}

void ByteBudget::give_back(std::size_t bytes) {
  std::lock_guard lock(m_);
  release(bytes);
}

void ByteBudget::release(std::size_t bytes) {
  used_ -= bytes;
  const auto grant = [this](const std::shared_ptr<Waiter>& next) {
    used_ += next->bytes + next->held;
    next->state = Waiter::State::granted;
    next->granted.try_send(boost::system::error_code{});
  };
  for (auto it = growing_.begin(); it != growing_.end();) {
    if (used_ + (*it)->bytes > total_) {
      ++it;
      continue;
    }
    growing_held_ -= (*it)->held;
    grant(*it);
    it = growing_.erase(it);
  }
  while (growing_.empty() && !waiters_.empty() && used_ + waiters_.front()->bytes <= total_) {
    grant(waiters_.front());
    waiters_.pop_front();
  }
  // Every byte held is held by a resize that waits, and none fits: none would ever go on. The
  // latest gives way; once its bytes are back, the others are looked at again.
  if (!growing_.empty() && used_ == growing_held_) {
    auto last = std::move(growing_.back());
    growing_.pop_back();
    growing_held_ -= last->held;
    last->state = Waiter::State::refused;
    last->granted.try_send(boost::system::error_code{});
  }
}

ByteBudget& reply_budget() {
  static ByteBudget budget(kReplyBudget);
  return budget;
}

}  // namespace bridge::detail
