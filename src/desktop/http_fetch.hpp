// The HTTP-fetch plug-in: HTTP requests made by the host on behalf of the page, through the
// host's HTTP client (sys/http.hpp).
//
// The page calls "plugin:http|fetch" with its request (method, url, headers, data) and gets a
// request id; "fetch_send" answers the response head with a body id; "fetch_read_body"
// answers the next piece of the body followed by a flag byte 0, or the single byte 1 at the
// end; "fetch_cancel" aborts a request and "fetch_cancel_body" frees a body. Each request
// runs on a thread of its own while it runs, at most 64 at once: a request sent beyond that
// fails with "同时进行的网络请求过多，请稍后重试", and one whose thread the system refuses
// with "无法启动后台线程：<system error>". Answers are delivered through callbacks, never by blocking a
// caller. TLS is always verified (the `danger` option is ignored). Redirects are followed
// for http and https targets only. Bodies of 101, 103, 204, 205 and 304 answers, bodies of
// requests whose page went away (reset()) and requests left untouched for ten minutes are
// freed. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "context/access.hpp"

namespace desktop::ipc {
class Router;
}

namespace desktop::http_fetch {

inline constexpr std::string_view kCancelled = "Request cancelled";

class FetchPlugin {
 public:
  FetchPlugin();
  // Cancels every request still running.
  ~FetchPlugin();
  FetchPlugin(const FetchPlugin&) = delete;
  FetchPlugin& operator=(const FetchPlugin&) = delete;

  // Registers the five "plugin:http|…" commands. "plugin:http|fetch" reads its argument (the
  // whole request body) on the blocking pool: the router's thread only hands it over.
  void install(ipc::Router& router);

  // Checks the request's URL against `scopes` and registers it; nothing is sent yet. A method
  // or a header name or value holding a NUL byte (it would be cut short on its way to the
  // HTTP library) fails with "参数 method 包含空字符" / "参数 headers 包含空字符".
  common::Result<std::uint64_t> fetch(const boost::json::value& client_config,
                                      const std::vector<context::ScopeRecord>& scopes);
  // Starts the request and calls `done` with the head {status, statusText, url, headers, rid}.
  void send(std::uint64_t rid, std::function<void(common::Result<boost::json::value>)> done);
  // Calls `done` with the next chunk of body `rid` (bytes + flag byte).
  void read_body(std::uint64_t rid, std::function<void(common::Result<std::string>)> done);
  // Aborts request `rid`; a second call does nothing.
  common::Status cancel(std::uint64_t rid);
  // Frees body `rid`, aborting its transfer.
  common::Status cancel_body(std::uint64_t rid);
  // Cancels and frees everything (the page that owned the requests is gone).
  void reset();

  // Open request and body ids.
  std::size_t resources() const;

  struct Transfer;
  struct Table;

 private:
  static common::Result<std::uint64_t> admit(const std::shared_ptr<Table>& table,
                                              const boost::json::value& client_config,
                                              const std::vector<context::ScopeRecord>& scopes);
  std::shared_ptr<Transfer> find(std::uint64_t rid, bool body);
  static void sweep_idle(Table& table);

  std::shared_ptr<Table> table_;
};

}  // namespace desktop::http_fetch
