/*
 * Gathers one HTTP response body in memory. The head handler refuses a response by its status, the
 * piece handler appends each chunk to a local string, and that string is returned only when send()
 * succeeds, so a failed transfer never yields a partial body.
 */
#include "node_runtime/environment/transfer.hpp"

#include "sys/http.hpp"

namespace node_runtime::environment::detail {

common::Result<std::string> fetch(const std::string& url, std::chrono::seconds timeout,
                                  std::uint64_t max_bytes) {
  sys::http::Options options;
  options.total_timeout = timeout;
  options.redirects = sys::http::RedirectPolicy::follow(10);
  options.redirects.https_only = true;
  options.user_agent = "quorvaneai";
  options.max_bytes = max_bytes;
  options.too_large = std::string(kTooLarge);
  const sys::http::Client client(std::move(options));

  std::string body;
  sys::http::Handlers handlers;
  // Both handlers capture by reference, so they must not be called after fetch() returns.
  handlers.head = [&url](const sys::http::Head& head) -> common::Status {
    if (head.status >= 400) {
      return common::fail("下载失败：HTTP " + std::to_string(head.status) + "（" + url + "）");
    }
    return {};
  };
  handlers.piece = [&body](std::string_view piece) -> common::Status {
    body.append(piece);
    return {};
  };
  sys::http::Request request;
  request.url = url;
  if (auto done = client.send(request, handlers); !done) return common::fail(done.error());
  return body;
}

}  // namespace node_runtime::environment::detail
