// A local MCP server kept running across many requests.
//
// connect() starts and initialises the server once; request() then sends one JSON-RPC
// request at a time and returns the "result" of its answer. Every request gets a new, larger
// id (the first after connecting is 2), so an answer that arrives after its caller gave up
// is skipped by the next request. Standard output is limited to 128 MiB over the session's
// whole life; the last 8192 bytes of standard error are kept and appended (after a line
// feed, trimmed) to the error of a request that got no usable answer.
//
// A session is used by one caller at a time (request() needs it exclusively) and sets no
// time limit of its own. Dropping it stops the standard-error reader, then kills the
// server's process tree (server.hpp), then closes the pipes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "mcp/config.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"

namespace mcp {

class StdioSession {
 public:
  // Starts the server (its launch errors unchanged), sends "initialize" (a failure carries
  // the standard-error tail), refuses a protocol version outside the accepted ones
  // ("MCP 协议版本不受支持") and sends the initialized notification (a write failure is the
  // writer's text). On any failure the server's tree is killed before the error returns.
  static boost::asio::awaitable<common::Result<StdioSession>> connect(const Dependencies& app,
                                                                      LocalConfig config);

  // Builds a session on a started server: takes its three streams ("MCP 标准输入不可用",
  // "MCP 标准输出不可用", "MCP 标准错误不可用" when one was taken) and starts the
  // standard-error reader on the calling coroutine's executor.
  static boost::asio::awaitable<common::Result<StdioSession>> from_server(Server server);

  // Sends `method` with `params` under the next id and returns the answer's "result". A
  // failed write gives the writer's text alone; a missing, failed or result-less answer gives
  // the exchange's text (exchange.hpp), then a line feed and the trimmed standard-error tail
  // when that is not empty.
  boost::asio::awaitable<common::Result<boost::json::value>> request(std::string_view method,
                                                                     boost::json::value params);

  // The id of the last request (0 before the first).
  std::uint64_t last_id() const;

  // An empty session, to be assigned; request() must not be called on it.
  StdioSession();
  StdioSession(StdioSession&&) noexcept;
  StdioSession& operator=(StdioSession&&) noexcept;
  ~StdioSession();

 private:
  struct Parts;
  explicit StdioSession(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace mcp
