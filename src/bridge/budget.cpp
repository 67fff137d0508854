#include "bridge/detail/budget.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bridge::detail {

namespace asio = boost::asio;

namespace {

// Enough for a frame at the message limit (128 MiB) that carries a file as a byte list (about
// 3.6 bytes of text per value, each value costing 16 bytes parsed: some 5.5 times the text),
// so that a "write" keeps working up to the message limit. A list of single digits costs
// nine times its text: the largest such frame that fits is about 113 MiB.
constexpr std::size_t kParseBudget = std::size_t{1} << 30;

// Room for the largest answer a request can give (a byte list of a 256 MiB file: up to 1 GiB
// of text) beside about half as much held for clients that read slowly or not at all.
constexpr std::size_t kReplyBudget = std::size_t{1536} << 20;

}  // namespace

struct ByteBudget::Waiter {
  Waiter(const asio::any_io_executor& ex, std::size_t n) : bytes(n), granted(ex, 1) {}
  std::size_t bytes;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> granted;
};

ByteBudget::Share ByteBudget::share(std::size_t bytes) {
  return Share(static_cast<const void*>(this), [this, bytes](const void*) { give_back(bytes); });
}

asio::awaitable<ByteBudget::Share> ByteBudget::take(std::size_t bytes) {
  if (bytes > total_) co_return nullptr;
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(m_);
    if (waiters_.empty() && used_ + bytes <= total_) {
      used_ += bytes;
      co_return share(bytes);
    }
    waiter = std::make_shared<Waiter>(ex, bytes);
    waiters_.push_back(waiter);
  }
  // give_back() has counted the bytes as held when it sends.
  auto [ec] = co_await waiter->granted.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    withdraw(waiter);
    co_return nullptr;
  }
  co_return share(bytes);
}

void ByteBudget::withdraw(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(m_);
  const auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
  if (it == waiters_.end()) {
    // Granted while the wait was being cancelled: the bytes were counted as held.
    release(waiter->bytes);
    return;
  }
  waiters_.erase(it);
  release(0);  // the waiters behind it may fit now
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
  while (!waiters_.empty() && used_ + waiters_.front()->bytes <= total_) {
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    used_ += next->bytes;
    next->granted.try_send(boost::system::error_code{});
  }
}

ByteBudget& parse_budget() {
  static ByteBudget budget(kParseBudget);
  return budget;
}

ByteBudget& reply_budget() {
  static ByteBudget budget(kReplyBudget);
  return budget;
}

}  // namespace bridge::detail
