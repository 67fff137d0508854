// The method table and its handlers. Handlers reach other modules only through the Routes
// seams; an empty seam answers "本地服务尚未接入此功能：<method>".
#include "bridge/detail/methods.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <span>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "bridge/detail/connection.hpp"
#include "bridge/state.hpp"
#include "paths/directory_access.hpp"

namespace bridge::detail {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using boost::json::object;
using common::json::Answer;
using Outcome = common::Result<Answer>;

constexpr auto kDiscoveryPoll = std::chrono::milliseconds(100);
constexpr auto kBrowserLimit = std::chrono::seconds(170);

constexpr std::string_view kUnknownMethod = "未知的本地服务方法";
constexpr std::string_view kBadRuntime = "运行参数无效";
constexpr std::string_view kChannelClosed = "channel closed";

std::unexpected<std::string> not_wired(std::string_view method) {
  return common::fail(std::string(kNotWired) + std::string(method));
}

// ---- answered by the reader ------------------------------------------------------------

Arrival ping(Connection& c, const Json& id, Json&) {
  // A queue full of other replies still has its reserve; past that the reader holds the reply
  // and waits for room before reading on. A ping reply is never lost and never ends the
  // connection.
  auto frame = result_frame(id, true);
  if (!c.try_put_fast(frame)) c.held_reply = std::move(frame);
  return Arrival::answered;
}

Arrival directory_access_cancel(Connection& c, const Json& id, Json& params) {
  auto request_id = string_member(params, "requestId");
  if (request_id && is_uuid(*request_id) && c.routes->access != nullptr) {
    c.routes->access->cancel_scope(c.id + ":" + *request_id);
  }
  c.try_put_fast(result_frame(id, true));
  return Arrival::answered;
}

Arrival mcp_cancel(Connection& c, const Json& id, Json& params) {
  if (auto call = string_member(params, "callId")) c.jobs.cancel_call(*call);
  c.try_put_fast(result_frame(id, true));
  return Arrival::answered;
}

// ---- api_info, runtime -----------------------------------------------------------------

asio::awaitable<Outcome> api_info(Connection&, const Json&, Json) {
  object info;
  info["url"] = kApiUrl;
  co_return Json(std::move(info));
}

// A "close" cancels the runtime session's scope before it is queued, so that a write of that
// client waiting for a lock fails its scope check.
Arrival runtime_arrival(Connection& c, const Json&, Json& params) {
  auto data = value_or_null(params, "data");
  auto session = string_member(data, "session");
  if (string_member(params, "action") == "close" && session && c.routes->access != nullptr) {
    c.routes->access->cancel_scope(c.id + ":" + *session);
  }
  return Arrival::queue;
}

asio::awaitable<Outcome> runtime_request(Connection& c, const Json&, Json params) {
  const auto action = string_member(params, "action").value_or("");
  const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
  if (session.empty() || session.size() > 128 || action == "reset") {
    co_return common::fail(std::string(kBadRuntime));
  }
  if (!c.routes->runtime) co_return not_wired("runtime");
  const auto key = c.id + ":" + session;
  Json data = params.as_object()["data"];
  data.as_object()["session"] = key;
  c.runtime_keys.insert(key);
  EventCallback callback = [out = c.weak_from_this(), session](object event) -> common::Status {
    auto self = out.lock();
    if (!self) return common::fail(std::string(kChannelClosed));
    object frame;
    frame["event"] = std::move(event);
    frame["session"] = session;
    frame["type"] = "event";
    if (!self->outbox->put_event(text_frame(common::json::write(frame)))) {
      return common::fail(std::string(kChannelClosed));
    }
    return {};
  };
  if (c.routes->runtime_prepare) {
    common::Status ready;
    try {
      ready = co_await c.routes->runtime_prepare(action, data, callback, c.alive);
    } catch (const std::exception& e) {
      ready = common::fail(common::err(e));
    }
    if (!ready) co_return common::fail(std::move(ready.error()));
  }
  auto job = [r = c.routes, action, data = std::move(data), callback = std::move(callback),
              alive = c.alive] { return r->runtime(action, data, callback, alive); };
  co_return co_await c.on_pool(job);
}

// ---- agent workspaces ------------------------------------------------------------------

asio::awaitable<Outcome> agent_workspace_info(Connection& c, const Json&, Json params) {
  const auto& r = *c.routes;
  auto session = string_member(params, "session");
  if (!session) co_return common::fail("缺少 Agent 会话编号");
  if (!r.agent_workspace_info) co_return not_wired("agent_workspace_info");
  co_return guarded_call([&] { return r.agent_workspace_info(*session); });
}

asio::awaitable<Outcome> agent_workspace_browse(Connection& c, const Json&, Json params) {
  if (!c.routes->agent_workspace_browse) co_return not_wired("agent_workspace_browse");
  auto path = string_member(params, "path");
  const Json* hidden = member(params, "showHidden");
  const bool show_hidden = hidden != nullptr && hidden->is_bool() && hidden->as_bool();
  auto job = [r = c.routes, path, show_hidden] {
    return r->agent_workspace_browse(path, show_hidden);
  };
  co_return co_await c.on_pool(job);
}

// Runs inside the request's directory-access scope "<connection id>:<request id>" (the id
// when it is a string), which "directory_access_cancel" can cancel while it runs.
asio::awaitable<Outcome> agent_workspace_create(Connection& c, const Json& id, Json params) {
  const std::string scope = c.id + ":" + (id.is_string() ? std::string(id.as_string()) : "");
  auto* access = c.routes->access;
  if (access == nullptr || !c.routes->agent_workspace_create) {
    co_return not_wired("agent_workspace_create");
  }
  if (auto registered = access->register_scope(scope, c.alive); !registered) {
    access->release_scope(scope);
    co_return common::fail(registered.error());
  }
  auto path = string_member(params, "path");
  auto name = string_member(params, "name");
  if (!path || !name) {
    access->release_scope(scope);
    co_return common::fail("缺少目录路径或文件夹名称");
  }
  auto job = [r = c.routes, path, name, scope] {
    return r->agent_workspace_create(*path, *name, scope);
  };
  auto outcome = co_await c.on_pool(job);
  access->release_scope(scope);
  co_return outcome;
}

asio::awaitable<Outcome> agent_workspace_select(Connection& c, const Json&, Json params) {
  auto session = string_member(params, "session");
  auto directory = string_member(params, "directory");
  if (!session || !directory) co_return common::fail("缺少 Agent 会话编号或工作目录");
  if (session->empty() || session->size() > 256) co_return common::fail("Agent 会话编号无效");
  if (!c.routes->agent_workspace_select) co_return not_wired("agent_workspace_select");
  auto job = [r = c.routes, session, directory] {
    return r->agent_workspace_select(*session, *directory);
  };
  co_return co_await c.on_pool(job);
}

// ---- projects root, local environment, Chrome ------------------------------------------

asio::awaitable<Outcome> awaited(const std::function<Task<common::Result<Json>>()>& seam,
                                 std::string_view method) {
  if (!seam) co_return not_wired(method);
  try {
    co_return co_await seam();
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
}

asio::awaitable<Outcome> project_directory_info(Connection& c, const Json&, Json) {
  return awaited(c.routes->project_directory_info, "project_directory_info");
}

asio::awaitable<Outcome> project_directory_change(Connection& c, const Json&, Json) {
  return awaited(c.routes->project_directory_change, "project_directory_change");
}

asio::awaitable<Outcome> local_environment_open(Connection& c, const Json&, Json) {
  return awaited(c.routes->local_environment_open, "local_environment_open");
}

asio::awaitable<Outcome> chrome_open_debugging(Connection& c, const Json&, Json) {
  if (!c.routes->chrome_open_debugging) co_return not_wired("chrome_open_debugging");
  auto job = [r = c.routes] { return r->chrome_open_debugging(); };
  co_return co_await c.on_pool(job);
}

// ---- skills ----------------------------------------------------------------------------

// Registers the flag of a transfer whose id is a UUID: "cancel" sets it, "probe" registers
// the transfer (a refusal answers the request here).
Arrival skill_prepare_arrival(Connection& c, const Json& id, Json& params) {
  auto transfer = string_member(params, "transfer");
  if (!transfer || !is_uuid(*transfer)) return Arrival::queue;
  std::lock_guard lock(c.transfer_mutex);
  auto& flag = c.transfer_flags[*transfer];
  if (!flag) flag = new_flag(false);
  const auto action = string_member(params, "action");
  if (action == "cancel") flag->store(true);
  if (action == "probe" && c.routes->skill_register_transfer) {
    auto registered = c.routes->skill_register_transfer(c.id, params, flag);
    if (!registered) {
      c.try_put(error_frame(id, registered.error()));
      return Arrival::answered;
    }
  }
  return Arrival::queue;
}

asio::awaitable<Outcome> skill_prepare(Connection& c, const Json&, Json params) {
  const auto& r = *c.routes;
  if (!r.skill_extraction_permit || !r.skill_prepare) co_return not_wired("skill_prepare");
  const auto transfer = string_member(params, "transfer").value_or("");
  Flag flag;
  {
    std::lock_guard lock(c.transfer_mutex);
    if (auto it = c.transfer_flags.find(transfer); it != c.transfer_flags.end()) flag = it->second;
  }
  if (!flag) flag = new_flag(false);
  // A cancel step waits only for the end of the connection. Named first: g++ 12 destroys the
  // result of a conditional expression written inside a co_await twice, which released the
  // transfer's flag once too often.
  const bool cancel = string_member(params, "action") == "cancel";
  Flag wait_flag = cancel ? new_flag(false) : flag;
  auto permit = co_await r.skill_extraction_permit(c.alive, std::move(wait_flag));
  if (!permit) co_return common::fail(permit.error());
  auto job = [r = c.routes, owner = c.id, params, flag, alive = c.alive,
              permit = std::move(*permit)] {
    return r->skill_prepare(owner, params, flag, alive, permit);
  };
  auto outcome = co_await c.on_pool(job);
  if (outcome && !flag->load()) {
    const Json* ready = member(*outcome, "ready");
    if (ready != nullptr && ready->is_bool() && ready->as_bool()) {
      std::lock_guard lock(c.transfer_mutex);
      c.transfer_flags.erase(transfer);
    }
  }
  co_return outcome;
}

// Cancels the skill's uploads at once; a bad id or a refused cancel answers here.
Arrival skill_remove_arrival(Connection& c, const Json& id, Json& params) {
  auto skill = string_member(params, "skill_id");
  if (!skill) {
    c.try_put(error_frame(id, "技能编号无效"));
    return Arrival::answered;
  }
  if (c.routes->skill_cancel) {
    auto cancelled = c.routes->skill_cancel(*skill);
    if (!cancelled) {
      c.try_put(error_frame(id, cancelled.error()));
      return Arrival::answered;
    }
  }
  return Arrival::queue;
}

asio::awaitable<Outcome> skill_remove(Connection& c, const Json&, Json params) {
  const auto& r = *c.routes;
  auto skill = string_member(params, "skill_id");
  if (!skill) co_return common::fail("技能编号无效");
  if (!r.skill_cancel || !r.skill_extraction_permit || !r.skill_remove) {
    co_return not_wired("skill_remove");
  }
  if (auto cancelled = r.skill_cancel(*skill); !cancelled) {
    co_return common::fail(cancelled.error());
  }
  auto permit = co_await r.skill_extraction_permit(c.alive, new_flag(false));
  if (!permit) co_return common::fail(permit.error());
  auto job = [r = c.routes, skill, permit = std::move(*permit)] {
    return r->skill_remove(*skill, permit);
  };
  co_return co_await c.on_pool(job);
}

// ---- MCP -------------------------------------------------------------------------------

// Ends once the connection's liveness is cleared, looking every kDiscoveryPoll.
asio::awaitable<void> watch_alive(Connection& c) {
  asio::steady_timer timer(c.strand);
  while (c.alive->load()) {
    timer.expires_after(kDiscoveryPoll);
    co_await timer.async_wait(use_awaitable);
  }
}

// Awaited in the loop itself; dropped (which stops its server) once the connection ends.
asio::awaitable<Outcome> mcp_discover_tools(Connection& c, const Json&, Json params) {
  const auto& r = *c.routes;
  if (!r.mcp_check_local_config || !r.mcp_discover_tools) co_return not_wired("mcp_discover_tools");
  const Json config = value_or_null(params, "config");
  if (auto ok = r.mcp_check_local_config(config); !ok) {
    co_return common::fail("本地 MCP 配置无效: " + ok.error());
  }
  auto raced = co_await (r.mcp_discover_tools(config) || watch_alive(c));
  if (raced.index() == 1) co_return common::fail("本地 MCP 连接已断开");
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<common::Result<Json>> mcp_outcome(Connection& c, const Json& params) {
  const auto& r = *c.routes;
  const Json config = value_or_null(params, "config");
  const Json call = value_or_null(params, "call");
  const Json remote = value_or_null(params, "remote");
  if (remote.is_object()) {
    if (!r.mcp_check_remote_config || !r.mcp_check_tool_call || !r.mcp_run_remote) {
      co_return not_wired("mcp_call_tool");
    }
    if (auto ok = r.mcp_check_remote_config(remote); !ok) {
      co_return common::fail("Invalid remote MCP config: " + ok.error());
    }
    if (auto ok = r.mcp_check_tool_call(call); !ok) {
      co_return common::fail("Invalid MCP tool call: " + ok.error());
    }
    co_return co_await r.mcp_run_remote(remote, call);
  }
  if (!r.mcp_check_local_config || !r.mcp_check_tool_call || !r.mcp_run_stdio) {
    co_return not_wired("mcp_call_tool");
  }
  if (!r.mcp_check_local_config(config) || !r.mcp_check_tool_call(call)) {
    co_return common::fail("Invalid MCP call parameters");
  }
  co_return co_await r.mcp_run_stdio(config, call);
}

asio::awaitable<void> mcp_job(std::shared_ptr<Connection> self, std::shared_ptr<Job> job, Json id,
                              Json params) {
  auto outcome = co_await mcp_outcome(*self, params);
  if (job->aborted.load()) co_return;  // an aborted job never answers
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

asio::awaitable<void> admit_mcp_call(Connection& c, const Json& id, Json params) {
  const auto call_id = string_member(params, "callId").value_or("");
  Jobs::Body body = [self = c.shared_from_this(), id,
                     params = std::move(params)](std::shared_ptr<Job> job) {
    return mcp_job(self, std::move(job), id, params);
  };
  switch (c.jobs.admit_call(call_id, *c.alive, body)) {
    case Jobs::Admission::invalid:
      co_await c.put(error_frame(id, "Invalid or duplicate MCP call"));
      break;
    case Jobs::Admission::cancelled:
      c.try_put(error_frame(id, "MCP call cancelled"));
      break;
    default:
      break;
  }
}

// ---- browser ---------------------------------------------------------------------------

// "<connection id>:<agent session>", the session a string of 1 to 256 bytes.
common::Result<std::string> control_owner(const std::string& connection_id, const Json& params) {
  auto session = string_member(value_or_null(params, "data"), "session");
  if (!session || session->empty() || session->size() > 256) {
    return common::fail("Agent 会话编号无效");
  }
  return connection_id + ":" + *session;
}

asio::awaitable<void> browser_stop_task(std::shared_ptr<Connection> self, Json id,
                                        std::string owner) {
  common::Result<Json> outcome = not_wired("browser");
  if (self->routes->browser_stop) outcome = co_await self->routes->browser_stop(owner);
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

// "stop" is handled here and never queued: it cancels the session's queued requests (through
// its epoch) and running jobs, then ends the session's tool server on a task of its own. Any
// other request is stamped with its session's epoch and queued.
Arrival browser_arrival(Connection& c, const Json& id, Json& params) {
  if (string_member(params, "action") == "stop") {
    auto owner = control_owner(c.id, params);
    if (!owner) {
      c.try_put(error_frame(id, owner.error()));
      return Arrival::answered;
    }
    c.jobs.stop_browser(*string_member(value_or_null(params, "data"), "session"));
    asio::co_spawn(c.strand, browser_stop_task(c.shared_from_this(), id, std::move(*owner)),
                   asio::detached);
    return Arrival::answered;
  }
  const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
  const auto epoch = c.jobs.browser_epoch(session);
  if (!params.is_object()) params = object();
  params.as_object()["browser_epoch"] = epoch;
  return Arrival::queue;
}

asio::awaitable<common::Result<Json>> browser_outcome(Connection& c, const Json& params) {
  auto owner = control_owner(c.id, params);
  if (!owner) co_return common::fail(owner.error());
  auto action = string_member(params, "action");
  if (!action) co_return common::fail("缺少浏览器操作");
  if (*action != "tools" && *action != "call") co_return common::fail("未知的浏览器操作");
  if (!c.routes->browser_dispatch) co_return not_wired("browser");
  asio::steady_timer limit(c.strand);
  limit.expires_after(kBrowserLimit);
  auto raced =
      co_await (c.routes->browser_dispatch(*owner, *action, value_or_null(params, "data")) ||
                limit.async_wait(use_awaitable));
  if (raced.index() == 1) {
    co_return common::fail("Chrome DevTools 操作超时，请检查 Chrome 连接后重试");
  }
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<void> browser_job(std::shared_ptr<Connection> self, std::shared_ptr<Job> job,
                                  Json id, Json params) {
  auto outcome = co_await browser_outcome(*self, params);
  if (job->aborted.load()) co_return;  // an aborted job never answers
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

asio::awaitable<void> admit_browser(Connection& c, const Json& id, Json params) {
  const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
  const Json stamp = value_or_null(params, "browser_epoch");
  Jobs::Body body = [self = c.shared_from_this(), id,
                     params = std::move(params)](std::shared_ptr<Job> job) {
    return browser_job(self, std::move(job), id, params);
  };
  switch (c.jobs.admit_browser(session, stamp, body)) {
    case Jobs::Admission::cancelled:
      c.try_put(error_frame(id, "浏览器操作已取消"));
      break;
    case Jobs::Admission::full:
      c.try_put(error_frame(id, kQueueFull));
      break;
    default:
      break;
  }
  co_return;
}

// ---- the table -------------------------------------------------------------------------

asio::awaitable<Outcome> unknown_method(Connection&, const Json&, Json) {
  co_return common::fail(std::string(kUnknownMethod));
}

// Sorted by name.
// clang-format off
constexpr Method kMethods[] = {
    {.name = "agent_workspace_browse",   .runs = Runs::loop,   .serve = agent_workspace_browse},
    {.name = "agent_workspace_create",   .runs = Runs::loop,   .serve = agent_workspace_create},
    {.name = "agent_workspace_info",     .runs = Runs::loop,   .serve = agent_workspace_info},
    {.name = "agent_workspace_select",   .runs = Runs::loop,   .serve = agent_workspace_select},
    {.name = "api_info",                 .runs = Runs::loop,   .serve = api_info},
    {.name = "browser",                  .runs = Runs::job,    .arrive = browser_arrival, .admit = admit_browser},
    {.name = "chrome_open_debugging",    .runs = Runs::loop,   .serve = chrome_open_debugging},
    {.name = "directory_access_cancel",  .runs = Runs::reader, .arrive = directory_access_cancel},
    {.name = "local_environment_open",   .runs = Runs::loop,   .serve = local_environment_open},
    {.name = "mcp_call_tool",            .runs = Runs::job,    .admit = admit_mcp_call},
    {.name = "mcp_cancel",               .runs = Runs::reader, .arrive = mcp_cancel},
    {.name = "mcp_discover_tools",       .runs = Runs::loop,   .serve = mcp_discover_tools},
    {.name = "ping",                     .runs = Runs::reader, .arrive = ping},
    {.name = "project_directory_change", .runs = Runs::loop,   .serve = project_directory_change},
    {.name = "project_directory_info",   .runs = Runs::loop,   .serve = project_directory_info},
    {.name = "runtime",                  .runs = Runs::loop,   .arrive = runtime_arrival, .serve = runtime_request},
    {.name = "skill_prepare",            .runs = Runs::loop,   .arrive = skill_prepare_arrival, .serve = skill_prepare},
    {.name = "skill_remove",             .runs = Runs::loop,   .arrive = skill_remove_arrival, .serve = skill_remove},
};
// clang-format on

constexpr Method kUnknown{.name = "", .runs = Runs::loop, .serve = unknown_method};

// Sorted, and each entry has exactly the handlers its place needs.
constexpr bool well_formed(std::span<const Method> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& m = table[i];
    if (i > 0 && !(table[i - 1].name < m.name)) return false;
    const bool handlers = m.runs == Runs::reader ? m.arrive != nullptr && !m.serve && !m.admit
                          : m.runs == Runs::loop ? m.serve != nullptr && !m.admit
                                                 : m.admit != nullptr && !m.serve;
    if (!handlers) return false;
  }
  return true;
}
static_assert(well_formed(kMethods));

}  // namespace

const Method& method_named(std::string_view name) {
  const auto it = std::lower_bound(std::begin(kMethods), std::end(kMethods), name,
                                   [](const Method& m, std::string_view n) { return m.name < n; });
  return it != std::end(kMethods) && it->name == name ? *it : kUnknown;
}

Request read_request(Json frame) {
  Request request;
  std::string_view name;
  if (auto* o = frame.if_object()) {
    if (auto* id = o->if_contains("id")) request.id = std::move(*id);
    if (auto* method = o->if_contains("method"); method != nullptr && method->is_string()) {
      name = method->as_string();
    }
    if (auto* params = o->if_contains("params")) request.params = std::move(*params);
  }
  request.method = &method_named(name);
  return request;
}

asio::awaitable<void> close_runtime_sessions(Connection& c) {
  if (!c.routes->runtime || c.runtime_keys.empty()) co_return;
  auto job = [r = c.routes, keys = c.runtime_keys, alive = c.alive]() -> common::Result<Json> {
    for (const auto& key : keys) {
      object params;
      params["session"] = key;
      (void)guarded_call([&] { return r->runtime("close", Json(params), EventCallback(), alive); });
    }
    return Json(nullptr);
  };
  co_await c.on_pool(job);
}

}  // namespace bridge::detail
