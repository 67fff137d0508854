/*
 * Turns the upstream's host into endpoints and keeps the last good answer under mutex_. A lookup
 * answers through a callback, so the coroutine sleeps on a timer set to the deadline, while the
 * callback stores its result in a shared state and cancels that timer. Whichever side takes the
 * state's lock first settles the outcome.
 */
#include "bridge/relay/lookup.hpp"

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"

namespace bridge::detail {

asio::awaitable<std::optional<std::vector<tcp::endpoint>>> UpstreamAddresses::resolve(
    const http::UpstreamBase& base, const http::UpstreamLookup& lookup,
    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  {
    // Released before the first co_await, since a mutex must not be held while the coroutine is
    // suspended.
    std::lock_guard lock(mutex_);
    if (resolved_ && resolved_->until > Clock::now()) co_return resolved_->endpoints;
  }
  auto ex = co_await asio::this_coro::executor;
  struct State {
    explicit State(const asio::any_io_executor& e) : timer(e) {}
    std::mutex m;
    std::optional<common::Result<std::vector<std::string>>> result;
    asio::steady_timer timer;
  };
  // Shared with the callback, which may outlive this coroutine after a timeout.
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  auto done = [state, ex](common::Result<std::vector<std::string>> addresses) {
    {
      std::lock_guard lock(state->m);
      if (state->result) return;
      state->result = std::move(addresses);
    }
    // A timer must not be used from two threads at once and done may run on any thread, so the
    // cancel goes through the executor.
    asio::post(ex, [state] { state->timer.cancel(); });
  };
  const auto& host = base.connect_host;
  if (lookup) {
    lookup(host, done);
  } else {
    // The handler holds the resolver, because destroying it would cancel the lookup.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    resolver->async_resolve(
        host, std::to_string(base.port),
        [resolver, done](const boost::system::error_code& ec, tcp::resolver::results_type found) {
          if (ec) {
            done(common::fail(common::err(ec)));
            return;
          }
          std::vector<std::string> addresses;
          for (const auto& entry : found) addresses.push_back(entry.endpoint().address().to_string());
          done(std::move(addresses));
        });
  }
  // Expiry and cancel both resume here; the stored result, not the wait's error, tells them apart.
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::vector<tcp::endpoint> endpoints;
  {
    std::lock_guard lock(state->m);
    if (!state->result) {
      state->result = common::fail(std::string("lookup timed out"));  // a late answer is dropped
      co_return std::nullopt;
    }
    if (!*state->result) co_return std::nullopt;
    for (const auto& text : **state->result) {
      boost::system::error_code ec;
      const auto address = asio::ip::make_address(text, ec);
      if (!ec) endpoints.emplace_back(address, base.port);
    }
  }
  if (endpoints.empty()) co_return std::nullopt;
  std::lock_guard lock(mutex_);
  // Only a usable answer gets here, so after a failure the next call looks up again.
  resolved_ = Resolved{endpoints, Clock::now() + kTtl};
  co_return endpoints;
}

void UpstreamAddresses::forget() {
  std::lock_guard lock(mutex_);
  resolved_.reset();
}

}  // namespace bridge::detail
