#include "bridge/relay/pool.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace bridge::detail {

void UpstreamPool::make(const std::vector<const asio::execution_context*>& homes) {
  pools_.clear();
  for (const auto* home : homes) pools_.push_back(std::make_unique<Idle>(home));
  pools_.push_back(std::make_unique<Idle>(nullptr));
}

UpstreamPool::Idle& UpstreamPool::pool_of(const asio::execution_context* home) {
  for (std::size_t i = 0; i + 1 < pools_.size(); ++i) {
    if (pools_[i]->home == home) return *pools_[i];
  }
  return *pools_.back();
}

// An idle connection of `pool` that is still open and quiet, or null; with `plain_only` only
// one without TLS. Drops the connections kept too long and those found closed.
std::unique_ptr<Upstream> UpstreamPool::take_from(Idle& pool, bool plain_only) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Upstream>> stale;  // closed outside the lock
  std::unique_ptr<Upstream> found;
  std::lock_guard lock(pool.mutex);
  while (!pool.idle.empty() && now - pool.idle.front()->idle_since >= kIdleTime) {
    stale.push_back(std::move(pool.idle.front()));
    pool.idle.erase(pool.idle.begin());
  }
  for (auto it = pool.idle.end(); it != pool.idle.begin() && !found;) {
    --it;
    if (plain_only && (*it)->tls) continue;
    // An idle connection has nothing to say: readable means closed (or a stray byte).
    char byte;
    const ssize_t n = ::recv((*it)->socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      found = std::move(*it);
    } else {
      stale.push_back(std::move(*it));
    }
    it = pool.idle.erase(it);
  }
  return found;
}

std::unique_ptr<Upstream> UpstreamPool::take(const asio::any_io_executor& ex) {
  if (pools_.empty()) return nullptr;
  const auto* home = &asio::query(ex, asio::execution::context);
  auto& own = pool_of(home);
  if (auto up = take_from(own, false)) return up;
  for (const auto& pool : pools_) {
    if (pool.get() == &own) continue;
    auto up = take_from(*pool, true);
    if (!up) continue;
    // Registered with this loop's reactor instead of the other's.
    boost::system::error_code ec;
    const auto protocol = up->socket.local_endpoint(ec).protocol();
    if (ec) continue;
    const int fd = up->socket.release(ec);
    if (ec) continue;
    auto moved = std::make_unique<Upstream>(ex);
    moved->socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    moved->socket.non_blocking(true, ec);
    return moved;
  }
  return nullptr;
}

void UpstreamPool::give_back(std::unique_ptr<Upstream> up) {
  if (pools_.empty()) return;
  up->idle_since = std::chrono::steady_clock::now();
  auto& pool = pool_of(up->home);
  std::lock_guard lock(pool.mutex);
  if (pool.idle.size() < kIdleLimit) pool.idle.push_back(std::move(up));
}

}  // namespace bridge::detail
