/*
 * Runs a server once and turns the outcome into a value or a readable failure. run_stdio()
 * launches it, collects its standard error, races the exchange against a timer, kills the process
 * tree and only then builds the failure text through decorate(). The other entry points merely
 * fill in the limits or leave out the call.
 */
#include "mcp/run.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <variant>

#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "mcp/exchange.hpp"
#include "mcp/stdio.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kMissingLineChars = 500;
constexpr std::string_view kMissingMarkers[] = {"ModuleNotFoundError:", "Cannot find module",
                                                "ERR_MODULE_NOT_FOUND"};

}  // namespace

std::string decorate(std::string error, std::string_view stderr_text) {
  const auto trimmed = common::utf8::trim(stderr_text);
  std::size_t begin = 0;
  while (begin < trimmed.size()) {
    auto end = trimmed.find('\n', begin);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines are tried from the top and each against all markers, so the first line with any marker
    // wins, whichever marker it is. The original error is then dropped in favour of the hint.
    for (const auto marker : kMissingMarkers) {
      if (line.find(marker) == std::string_view::npos) continue;
      return "MCP 依赖未安装或路径无效：" +
             std::string(common::utf8::prefix_chars(line, kMissingLineChars)) +
             "。请检查启动命令并安装对应依赖。";
    }
    begin = end + 1;
  }
  if (trimmed.empty()) return error;
  return error + "\n本地 MCP 错误详情：" + std::string(trimmed);
}

asio::awaitable<common::Result<json::value>> run_stdio(const Dependencies& app, LocalConfig config,
                                                       std::optional<ToolCall> call,
                                                       RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto server = co_await spawn_stdio(app, std::move(config));
  // A failed launch returns before the reader and the timer exist, so its text is not decorated.
  if (!server) co_return common::fail(server.error());

  const auto ex = co_await asio::this_coro::executor;
  auto tail = std::make_shared<StderrTail>();
  StderrTask stderr_task(ex, server->take_stderr(), tail);

  // The limit is picked before the call is moved into the exchange on the next line, and the
  // launch time does not count towards it.
  asio::steady_timer deadline(ex, call ? limits.call : limits.discovery);
  // Whichever side finishes first cancels the other. A failed exchange also counts as finished, so
  // index 0 means that it ended in time, with a value or an error.
  auto raced = co_await common::runtime::on_one_strand(exchange(*server, std::move(call)) ||
                                                       deadline.async_wait(asio::use_awaitable));
  common::Result<json::value> outcome =
      raced.index() == 0 ? std::get<0>(std::move(raced)) : common::fail(std::string(kTimedOut));

  auto kill = [&server] { server->terminate(); };
  // Killing waits for the process to be reaped, so it runs off the coroutine's thread. It precedes
  // the drain because the reader reaches the end of the pipe only once its writers are gone.
  // Successful runs take this path too.
  co_await common::runtime::blocking(std::move(kill));
  co_await stderr_task.finish(kStderrDrain);
  if (outcome) co_return outcome;
  co_return common::fail(decorate(std::move(outcome.error()), tail->text()));
}

asio::awaitable<common::Result<json::value>> run_stdio(const Dependencies& app, LocalConfig config,
                                                       std::optional<ToolCall> call) {
  return run_stdio(app, std::move(config), std::move(call), RunLimits());
}

asio::awaitable<common::Result<json::value>> mcp_discover_tools(const Dependencies& app,
                                                                LocalConfig config) {
  return run_stdio(app, std::move(config), std::nullopt, RunLimits());
}

}  // namespace mcp
