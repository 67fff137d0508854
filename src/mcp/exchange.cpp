/*
 * Holds a JSON-RPC conversation with a started server, one line per message. exchange() takes the
 * server's pipes, performs the handshake, and then either sends one tool call or walks the pages
 * of the tool list. send() writes a message and response() reads until the matching answer,
 * refusing the server's own requests on the way. Only one request is outstanding at a time: each
 * is sent after the previous answer has arrived, and response() depends on that because it drops
 * answers with other ids.
 */
#include "mcp/exchange.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <string>

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::value request(std::uint64_t id, std::string_view method, json::value params) {
  return json::object{
      {"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// A JSON non-negative integer equal to `id`.
bool same_id(const json::value* value, std::uint64_t id) {
  if (value == nullptr) return false;
  // Boost.JSON parses an integer that fits as int64, so small ids usually arrive signed and both
  // kinds must be compared. The sign test keeps a negative id from turning into a huge unsigned
  // one. The string "1" does not match 1.
  if (value->is_uint64()) return value->get_uint64() == id;
  if (value->is_int64())
    return value->get_int64() >= 0 && static_cast<std::uint64_t>(value->get_int64()) == id;
  return false;
}

// Returns a copy and makes an absent key look like null, so the discovery result always has the
// same keys.
json::value member_or_null(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member == nullptr ? json::value(nullptr) : *member;
}

}  // namespace

json::object initialize_params() {
  return json::object{
      {"capabilities", json::object()},
      {"clientInfo", json::object{{"name", kClientName}, {"version", kClientVersion}}},
      {"protocolVersion", kProtocolVersion}};
}

bool accepted_version(const json::value& initialize_result) {
  const auto* object = initialize_result.if_object();
  const auto* version = object == nullptr ? nullptr : object->if_contains("protocolVersion");
  if (version == nullptr || !version->is_string()) return false;
  // The server may answer with another version than the proposed one: "2024-11-05" passes although
  // "2025-06-18" was sent.
  for (const auto accepted : kAcceptedVersions) {
    if (version->get_string() == accepted) return true;
  }
  return false;
}

bool callable(const ToolCall& call) {
  // Trimming serves the test only; the name is sent with its spaces. Arguments left out of the
  // call are null and so fail here.
  return !common::utf8::trim(call.name).empty() && call.arguments.is_object();
}

std::string error_text(const json::value& error) {
  const auto* object = error.if_object();
  const auto* message = object == nullptr ? nullptr : object->if_contains("message");
  if (message != nullptr && message->is_string()) return std::string(message->get_string());
  return std::string(kRequestFailed);
}

asio::awaitable<common::Status> send(Input& input, const json::value& message) {
  // The line lives in the coroutine's frame, so it stays valid while the write is suspended.
  std::string line = common::json::write(message);
  line.push_back('\n');
  co_return co_await input.write(line);
}

asio::awaitable<common::Result<json::value>> response(LineReader& output, Input& input,
                                                      std::uint64_t id) {
  for (;;) {
    auto line = co_await output.next();
    if (!line) co_return common::fail(line.error());
    // A successful read without a line means that the output has ended.
    if (!*line) co_return common::fail(std::string(kServerGone));
    boost::system::error_code ec;
    json::value message = json::parse(**line, ec);
    if (ec) continue;
    auto* object = message.if_object();
    if (object == nullptr) continue;
    // This test must come before the id comparison: the server numbers its own requests, so one of
    // them may carry the id awaited here and would otherwise be taken for the answer.
    if (object->contains("method")) {
      // An id marks a request, which gets a refusal with that id echoed back unchanged; a message
      // without one is a notification and needs no answer.
      if (const auto* request_id = object->if_contains("id")) {
        const json::value answer = json::object{
            {"error", json::object{{"code", -32601}, {"message", "Method not supported"}}},
            {"id", *request_id},
            {"jsonrpc", "2.0"}};
        if (auto sent = co_await send(input, answer); !sent) co_return common::fail(sent.error());
      }
      continue;
    }
    if (!same_id(object->if_contains("id"), id)) continue;
    // The error is looked at first, so an answer that carries both members fails.
    if (const auto* error = object->if_contains("error"))
      co_return common::fail(error_text(*error));
    if (auto* result = object->if_contains("result")) co_return std::move(*result);
    co_return common::fail(std::string(kNoResult));
  }
}

asio::awaitable<common::Result<json::value>> exchange(Server& server,
                                                      std::optional<ToolCall> call) {
  auto in_fd = server.take_stdin();
  if (!in_fd) co_return common::fail(std::string(kNoStdin));
  auto out_fd = server.take_stdout();
  if (!out_fd) co_return common::fail(std::string(kNoStdout));
  const auto ex = co_await asio::this_coro::executor;
  Input input(ex, std::move(in_fd));
  // The limit is chosen while the call is still intact; its arguments are moved out further down.
  LineReader output(ex, std::move(out_fd), call ? kCallOutputLimit : kListOutputLimit);

  if (auto sent = co_await send(input, request(1, "initialize", initialize_params())); !sent) {
    co_return common::fail(sent.error());
  }
  auto initialized = co_await response(output, input, 1);
  if (!initialized) co_return common::fail(initialized.error());
  if (!accepted_version(*initialized)) co_return common::fail(std::string(kUnsupportedVersion));
  const json::value notification =
      json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto sent = co_await send(input, notification); !sent) co_return common::fail(sent.error());

  if (call) {
    // Checked after the handshake, so an unsupported version is reported ahead of bad arguments.
    // It must also precede the next statement, which moves the arguments away.
    if (!callable(*call)) co_return common::fail(std::string(kInvalidArguments));
    json::value params =
        json::object{{"arguments", std::move(call->arguments)}, {"name", call->name}};
    if (auto sent = co_await send(input, request(2, "tools/call", std::move(params))); !sent) {
      co_return common::fail(sent.error());
    }
    co_return co_await response(output, input, 2);
  }

  json::array tools;
  std::optional<std::string> cursor;
  std::set<std::string, std::less<>> seen;
  // Ids go on from 2 because initialize used 1. The first request has empty params; later ones
  // carry the cursor of the page before.
  for (std::uint64_t id = 2;; ++id) {
    json::object params;
    if (cursor) params["cursor"] = *cursor;
    if (auto sent = co_await send(input, request(id, "tools/list", std::move(params))); !sent) {
      co_return common::fail(sent.error());
    }
    auto page = co_await response(output, input, id);
    if (!page) co_return common::fail(page.error());
    auto* object = page->if_object();
    auto* listed = object == nullptr ? nullptr : object->if_contains("tools");
    if (listed == nullptr || !listed->is_array()) co_return common::fail(std::string(kBadToolList));
    // The whole page is checked before any tool is moved out of it, and one tool without a string
    // name fails the listing.
    for (const auto& tool : listed->get_array()) {
      const auto* fields = tool.if_object();
      const auto* name = fields == nullptr ? nullptr : fields->if_contains("name");
      if (name == nullptr || !name->is_string()) co_return common::fail(std::string(kBadToolList));
    }
    for (auto& tool : listed->get_array()) tools.push_back(std::move(tool));
    const auto* next = object->if_contains("nextCursor");
    if (next == nullptr || !next->is_string() || next->get_string().empty()) break;
    std::string next_cursor(next->get_string());
    // A cursor seen before would send the loop round the same pages again. With cursors A, B, A
    // the third page fails, so cycles longer than one step are caught too.
    if (seen.contains(next_cursor)) co_return common::fail(std::string(kRepeatedCursor));
    // Page n has id n + 1, so id 1025 is page 1024. That page may end the list, but fails when it
    // names a further cursor.
    if (id >= kMaxPages + 1) co_return common::fail(std::string(kTooManyPages));
    seen.insert(next_cursor);
    cursor = std::move(next_cursor);
  }
  // Certain to be an object, since accepted_version() refuses anything else.
  const auto& init = initialized->as_object();
  const auto* server_info = init.if_contains("serverInfo");
  const auto* info = server_info == nullptr ? nullptr : server_info->if_object();
  co_return json::value(json::object{
      {"config_schema", member_or_null(init, "config_schema")},
      {"desc", member_or_null(init, "instructions")},
      {"label", info == nullptr ? json::value(nullptr) : member_or_null(*info, "name")},
      {"tools", std::move(tools)}});
}

}  // namespace mcp
