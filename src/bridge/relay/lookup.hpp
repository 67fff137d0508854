// The upstream's name lookup and the cache of its addresses.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bridge/relay/relay.hpp"

namespace bridge::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The addresses of one upstream, looked up once and kept for `kTtl`, dropped by forget() when
// connecting to them failed. One upstream per relay, so one entry. May be used from any thread
// at the same time.
class UpstreamAddresses {
 public:
  static constexpr std::chrono::seconds kTtl{60};

  // The addresses of `base` (its connect host and port): the cached ones while they are
  // fresh, else those that `lookup` (the system resolver when empty) answers, which are then
  // cached. The lookup is given up at `deadline`; it may go on, and its late answer is
  // dropped. Returns nullopt when the lookup fails, is given up or answers no usable address
  // (text that is not a numeric address is skipped). The wait runs on the caller's executor.
  asio::awaitable<std::optional<std::vector<tcp::endpoint>>> resolve(
      const http::UpstreamBase& base, const http::UpstreamLookup& lookup,
      std::chrono::steady_clock::time_point deadline);

  // Drops the cached addresses. It is not an error if there are none.
  void forget();

 private:
  struct Resolved {
    std::vector<tcp::endpoint> endpoints;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex mutex_;
  std::optional<Resolved> resolved_;
};

}  // namespace bridge::detail
