/*
 * Drives one MCP conversation with a child process over its standard streams. connect() starts the
 * server, from_server() moves its three pipes into a heap-allocated Parts, and request() then
 * performs the initialize handshake that must succeed before the session is handed out. Later
 * calls go through the same request(), sharing one id counter and the collected stderr text. A
 * failure at any step drops what was built so far, which ends the child.
 */
#include "mcp/session.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <optional>

#include "common/utf8.hpp"
#include "mcp/exchange.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;

// Dropped in this order: the stderr reader is stopped, the server's tree killed, and then
// the members close the pipes.
struct StdioSession::Parts {
  std::optional<Input> stdin_pipe;
  std::optional<LineReader> stdout_pipe;
  Server server;
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  StderrTask stderr_task;
  // The last id used; request() increments before use, so initialize gets 1 and the next request
  // 2.
  std::uint64_t next_id = 0;

  ~Parts() {
    stderr_task.stop();
    server.terminate();
  }
};

StdioSession::StdioSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

StdioSession::StdioSession() = default;
StdioSession::StdioSession(StdioSession&&) noexcept = default;
// Assigning over a live session destroys its old Parts, which blocks while that server is killed.
StdioSession& StdioSession::operator=(StdioSession&&) noexcept = default;
StdioSession::~StdioSession() = default;

std::uint64_t StdioSession::last_id() const {
  // A moved-from or default-constructed session has no Parts and reports 0; request() has no such
  // check and must not be called on one.
  return parts_ ? parts_->next_id : 0;
}

asio::awaitable<common::Result<StdioSession>> StdioSession::from_server(Server server) {
  auto in = server.take_stdin();
  if (!in) co_return common::fail(std::string(kNoStdin));
  auto out = server.take_stdout();
  if (!out) co_return common::fail(std::string(kNoStdout));
  auto err = server.take_stderr();
  if (!err) co_return common::fail(std::string(kNoStderr));
  const auto ex = co_await asio::this_coro::executor;
  auto parts = std::make_unique<Parts>();
  // Moved only after the three takes; from here Parts owns the process, while an earlier return
  // kills it through the parameter.
  parts->server = std::move(server);
  parts->stderr_task = StderrTask(ex, std::move(err), parts->stderr_tail);
  parts->stdin_pipe.emplace(ex, std::move(in));
  parts->stdout_pipe.emplace(ex, std::move(out), kCallOutputLimit);
  co_return StdioSession(std::move(parts));
}

asio::awaitable<common::Result<StdioSession>> StdioSession::connect(const Dependencies& app,
                                                                    LocalConfig config) {
  auto server = co_await spawn_stdio(app, std::move(config));
  if (!server) co_return common::fail(server.error());
  auto session = co_await from_server(std::move(*server));
  if (!session) co_return common::fail(session.error());
  auto initialized = co_await session->request("initialize", initialize_params());
  if (!initialized) co_return common::fail(initialized.error());
  if (!accepted_version(*initialized)) co_return common::fail(std::string(kUnsupportedVersion));
  const json::value notification =
      json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto sent = co_await send(*session->parts_->stdin_pipe, notification); !sent) {
    co_return common::fail(sent.error());
  }
  co_return std::move(*session);
}

asio::awaitable<common::Result<json::value>> StdioSession::request(std::string_view method,
                                                                   json::value params) {
  auto& parts = *parts_;
  // Advanced before sending, so an id is not reused even when the send fails.
  const std::uint64_t id = ++parts.next_id;
  const json::value message = json::object{
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
  if (auto sent = co_await send(*parts.stdin_pipe, message); !sent)
    co_return common::fail(sent.error());
  auto answer = co_await response(*parts.stdout_pipe, *parts.stdin_pipe, id);
  if (answer) co_return answer;
  // Only a failed answer gets the server's stderr appended, on a new line; a failed send returns
  // its error alone.
  const auto tail = parts.stderr_tail->text();
  const auto trimmed = common::utf8::trim(tail);
  if (trimmed.empty()) co_return answer;
  co_return common::fail(answer.error() + "\n" + std::string(trimmed));
}

}  // namespace mcp
