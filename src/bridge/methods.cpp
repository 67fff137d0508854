// The method table and its handlers. Handlers reach other modules only through the
// connection's ports (bridge/ports.hpp).
#include "bridge/detail/methods.hpp"

#include <array>
#include <chrono>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "agent_workspace/wire.hpp"
#include "bridge/detail/connection.hpp"
#include "bridge/requests.hpp"
#include "bridge/detail/budget.hpp"
#include "bridge/state.hpp"
#include "browser/wire.hpp"
#include "common/command_table.hpp"
#include "paths/directory_access.hpp"
#include "project_paths/wire.hpp"

namespace bridge::detail {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using boost::json::object;
using common::json::Answer;
using Outcome = common::Result<Answer>;
using requests::Params;
namespace rq = requests;

constexpr auto kDiscoveryPoll = std::chrono::milliseconds(100);
constexpr auto kBrowserLimit = std::chrono::seconds(170);

constexpr std::string_view kUnknownMethod = "未知的本地服务方法";
constexpr std::string_view kChannelClosed = "channel closed";

// ---- answered by the reader ------------------------------------------------------------

Arrival ping(Connection& c, const RequestId& id, rq::None&) {
  // A queue full of other replies still has its reserve; past that the reader holds the reply
  // and waits for room before reading on. A ping reply is never lost and never ends the
  // connection.
  auto frame = result_frame(id, true);
  if (!c.try_put(frame, Connection::Lane::reader)) c.held_reply = std::move(frame);
  return Arrival::answered;
}

Arrival directory_access_cancel(Connection& c, const RequestId& id, rq::DirectoryAccessCancel& request) {
  if (request.request_id && c.ports->access != nullptr) {
    c.ports->access->cancel_scope(c.id + ":" + *request.request_id);
  }
  c.try_put(result_frame(id, true), Connection::Lane::reader);
  return Arrival::answered;
}

Arrival mcp_cancel(Connection& c, const RequestId& id, rq::McpCancel& request) {
  if (request.call_id) c.jobs.cancel_call(*request.call_id);
  c.try_put(result_frame(id, true), Connection::Lane::reader);
  return Arrival::answered;
}

// ---- api_info, runtime -----------------------------------------------------------------

asio::awaitable<Outcome> api_info(Connection&, const Json&, rq::None) {
  object info;
  info["url"] = kApiUrl;
  co_return Json(std::move(info));
}

// An action that closes its client cancels the runtime session's scope before it is queued, so
// that a write of that client waiting for a lock fails its scope check.
Arrival runtime_arrival(Connection& c, const RequestId&, rq::Runtime& request) {
  if (!request.session || c.ports->access == nullptr) return Arrival::queue;
  if (c.ports->runtime->traits(request.action).closes) {
    c.ports->access->cancel_scope(node_runtime::Caller{c.id, *request.session}.key());
  }
  return Arrival::queue;
}

// The largest answer of an action that answers bytes: its byte list, each byte at most four
// characters of text ("255,"), in brackets.
constexpr std::size_t kLargestAnswer = 4 * node_runtime::kMaxAnswerBytes + 2;

// Ends once the connection's liveness is cleared, looking every kDiscoveryPoll.
asio::awaitable<void> watch_alive(Connection& c);

// The caller (the connection and the client's session) goes to the port beside the request's
// data, which the port reads; the port keeps the connection's clients until its teardown.
asio::awaitable<Outcome> runtime_request(Connection& c, const Json&, rq::Runtime request) {
  if (!request.valid) co_return common::fail(std::string(rq::kBadRuntime));
  const std::string session = *request.session;
  EventCallback callback = [out = c.weak_from_this(), session](common::json::Event event) -> common::Status {
    auto self = out.lock();
    if (!self) return common::fail(std::string(kChannelClosed));
    if (!self->outbox->put_event(event_frame(session, event))) {
      return common::fail(std::string(kChannelClosed));
    }
    return {};
  };
  // A file's bytes may make a large answer: its work waits for room for the largest one in
  // the process's reply budget, which the client's earlier large replies and those of every
  // other connection share, until they have been written or dropped.
  const auto port = c.ports->runtime;
  if (port->traits(request.action).answers_bytes) {
    auto room = co_await (reply_budget().take(kLargestAnswer) || watch_alive(c));
    if (room.index() != 0 || !std::get<0>(room))
      co_return common::fail(std::string(kChannelClosed));
    c.answer_room = std::move(std::get<0>(room));
  }
  // Named first: g++ 12 destroys a temporary made inside a co_await expression twice.
  node_runtime::Caller caller{c.id, session};
  common::Result<node_runtime::Port::Job> job;
  try {
    job = co_await port->prepare(std::move(request.action), std::move(caller),
                                 std::move(request.data), std::move(callback), c.alive);
  } catch (const std::exception& e) {
    job = common::fail(common::failure_text(e));
  }
  if (!job) co_return common::fail(std::move(job.error()));
  co_return co_await c.on_pool(*job);
}

// ---- agent workspaces ------------------------------------------------------------------

// A port's answer for the reply: a typed one written by its module's to_json, a JSON value as
// it is.
template <class T>
Outcome as_json(common::Result<T> answer) {
  if (!answer) return common::fail(std::move(answer.error()));
  if constexpr (std::is_same_v<T, boost::json::value>) {
    return Answer(std::move(*answer));
  } else {
    return Answer(to_json(std::move(*answer)));
  }
}

asio::awaitable<Outcome> agent_workspace_info(Connection& c, const Json&, rq::WorkspaceInfo request) {
  if (!request.request) co_return common::fail(std::move(request.request.error()));
  co_return guarded_call([&] { return as_json(c.ports->agent_workspace->info(*request.request)); });
}

asio::awaitable<Outcome> agent_workspace_browse(Connection& c, const Json&, rq::WorkspaceBrowse request) {
  auto job = [port = c.ports->agent_workspace, request = std::move(request.request)] {
    return as_json(port->browse(request));
  };
  co_return co_await c.on_pool(job);
}

// Runs inside the request's directory-access scope "<connection id>:<request id>" (the id
// when it is a string), which "directory_access_cancel" can cancel while it runs.
asio::awaitable<Outcome> agent_workspace_create(Connection& c, const Json& id, rq::WorkspaceCreate request) {
  const std::string scope = c.id + ":" + (id.is_string() ? std::string(id.as_string()) : "");
  auto* access = c.ports->access;
  if (access == nullptr) co_return not_provided("agent_workspace_create");
  if (auto registered = access->register_scope(scope, c.alive); !registered) {
    access->release_scope(scope);
    co_return common::fail(registered.error());
  }
  if (!request.request) {
    access->release_scope(scope);
    co_return common::fail(std::move(request.request.error()));
  }
  auto job = [port = c.ports->agent_workspace, target = std::move(*request.request), scope] {
    return as_json(port->create(target, scope));
  };
  auto outcome = co_await c.on_pool(job);
  access->release_scope(scope);
  co_return outcome;
}

asio::awaitable<Outcome> agent_workspace_select(Connection& c, const Json&, rq::WorkspaceSelect request) {
  if (!request.request) co_return common::fail(std::move(request.request.error()));
  auto job = [port = c.ports->agent_workspace, target = std::move(*request.request)] {
    return as_json(port->select(target));
  };
  co_return co_await c.on_pool(job);
}

// ---- projects root, local environment, Chrome ------------------------------------------

// An awaited port call's answer for the reply (as_json), an exception becoming its error text.
template <class F>
asio::awaitable<Outcome> awaited(F call) {
  try {
    co_return as_json(co_await call());
  } catch (const std::exception& e) {
    co_return common::fail(common::failure_text(e));
  }
}

asio::awaitable<Outcome> project_directory_info(Connection& c, const Json&, rq::None) {
  return awaited([port = c.ports->projects] { return port->directory_info(); });
}

asio::awaitable<Outcome> project_directory_change(Connection& c, const Json&, rq::None) {
  return awaited([port = c.ports->projects] { return port->change_directory(); });
}

asio::awaitable<Outcome> local_environment_open(Connection& c, const Json&, rq::None) {
  return awaited([port = c.ports->environment] { return port->open(); });
}

asio::awaitable<Outcome> chrome_open_debugging(Connection& c, const Json&, rq::None) {
  auto job = [port = c.ports->browser] { return as_json(port->open_debugging()); };
  co_return co_await c.on_pool(job);
}

// ---- skills ----------------------------------------------------------------------------

// A step whose transfer is a UUID acts at once: a cancel sets the live upload's flag, so that
// its running or waiting job stops; a probe registers the upload (a refusal answers the
// request here). The flags are the skills port's: the connection keeps none.
Arrival skill_prepare_arrival(Connection& c, const RequestId& id, rq::SkillPrepare& request) {
  const auto& step = request.step;
  if (!step.transfer || !is_uuid(*step.transfer)) return Arrival::queue;
  const auto& port = *c.ports->skills;
  if (step.action == skills::StepAction::cancel) port.cancel_transfer(c.id, step);
  if (step.action == skills::StepAction::probe) {
    auto registered = port.register_transfer(c.id, step);
    if (!registered) {
      c.try_put(error_frame(id, registered.error()));
      return Arrival::answered;
    }
  }
  return Arrival::queue;
}

// Works with the live upload's cancel flag, or with a fresh one that nothing keeps when the
// transfer is not live (never probed, finished, cancelled, or no UUID).
asio::awaitable<Outcome> skill_prepare(Connection& c, const Json&, rq::SkillPrepare request) {
  const auto port = c.ports->skills;
  Flag flag = port->transfer_flag(c.id, request.step);
  if (!flag) flag = new_flag(false);
  // A cancel step waits only for the end of the connection. Named first: g++ 12 destroys the
  // result of a conditional expression written inside a co_await twice, which released the
  // transfer's flag once too often.
  const bool cancel = request.step.action == skills::StepAction::cancel;
  Flag wait_flag = cancel ? new_flag(false) : flag;
  auto permit = co_await port->extraction_permit(c.alive, std::move(wait_flag));
  if (!permit) co_return common::fail(permit.error());
  auto job = [port, owner = c.id, step = std::move(request.step), flag, alive = c.alive,
              permit = std::move(*permit)] { return port->prepare(owner, step, flag, alive, permit); };
  auto answer = co_await c.on_pool(job);
  if (!answer) co_return common::fail(std::move(answer.error()));
  co_return answer->to_json();
}

// Cancels the skill's uploads at once; a bad id or a refused cancel answers here.
Arrival skill_remove_arrival(Connection& c, const RequestId& id, rq::SkillRemove& request) {
  if (!request.skill_id) {
    c.try_put(error_frame(id, request.skill_id.error()));
    return Arrival::answered;
  }
  if (auto cancelled = c.ports->skills->cancel(*request.skill_id); !cancelled) {
    c.try_put(error_frame(id, cancelled.error()));
    return Arrival::answered;
  }
  return Arrival::queue;
}

asio::awaitable<Outcome> skill_remove(Connection& c, const Json&, rq::SkillRemove request) {
  const auto port = c.ports->skills;
  if (!request.skill_id) co_return common::fail(std::move(request.skill_id.error()));
  if (auto cancelled = port->cancel(*request.skill_id); !cancelled) {
    co_return common::fail(cancelled.error());
  }
  auto permit = co_await port->extraction_permit(c.alive, new_flag(false));
  if (!permit) co_return common::fail(permit.error());
  auto job = [port, skill = std::move(*request.skill_id), permit = std::move(*permit)] {
    return port->remove(skill, permit);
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
asio::awaitable<Outcome> mcp_discover_tools(Connection& c, const Json&, rq::McpDiscover request) {
  if (!request.config) co_return common::fail("本地 MCP 配置无效: " + request.config.error());
  const auto port = c.ports->mcp;
  auto raced = co_await (port->discover_tools(std::move(*request.config)) || watch_alive(c));
  if (raced.index() == 1) co_return common::fail("本地 MCP 连接已断开");
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<common::Result<Json>> mcp_outcome(Connection& c, rq::McpCall request) {
  if (auto* remote = std::get_if<common::Result<mcp_remote::RemoteConfig>>(&request.server)) {
    if (!*remote) co_return common::fail("Invalid remote MCP config: " + remote->error());
    if (!request.call) co_return common::fail("Invalid MCP tool call: " + request.call.error());
    const auto port = c.ports->mcp_remote;
    co_return co_await port->call(std::move(**remote), std::move(*request.call));
  }
  auto& local = std::get<common::Result<mcp::LocalConfig>>(request.server);
  if (!local || !request.call) co_return common::fail("Invalid MCP call parameters");
  const auto port = c.ports->mcp;
  co_return co_await port->call(std::move(*local), std::move(*request.call));
}

// A job's outcome: what `run` answers, or the error text of what it threw, so that a job
// always has an answer to give (one that could not start its work answers kNoResources).
template <class F>
auto job_outcome(F run) -> asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
  try {
    co_return co_await run();
  } catch (const std::exception& e) {
    co_return common::fail(common::failure_text(e));
  }
}

// `share`: the frame's share of the parse budget, held until the job has answered.
asio::awaitable<void> mcp_job(std::shared_ptr<Connection> self, std::shared_ptr<Job> job,
                              RequestId id, rq::McpCall request, [[maybe_unused]] Share share) {
  auto run = [&] { return mcp_outcome(*self, std::move(request)); };
  auto outcome = co_await job_outcome(run);
  if (job->aborted.load()) co_return;  // an aborted job never answers
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

asio::awaitable<void> admit_mcp_call(Connection& c, const RequestId& id, rq::McpCall request,
                                     Share share) {
  const std::string call_id = request.call_id;
  // Run once, when the job starts: what it holds moves into the job's task.
  Jobs::Body body = [self = c.shared_from_this(), id, request = std::move(request),
                     share = std::move(share)](std::shared_ptr<Job> job) mutable {
    return mcp_job(self, std::move(job), std::move(id), std::move(request), std::move(share));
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

asio::awaitable<Outcome> browser_stopped(const browser::Port& port, std::string owner) {
  co_return as_json(co_await port.stop(std::move(owner)));
}

// Ends the owner's tool server session and answers with what browser_stop reported. The
// session's running requests (`running`, already silenced) are cancelled only once the stop has
// taken the session: a request that unwinds gives its session up, and a stop that came second
// would find nothing and answer that nothing was running.
asio::awaitable<void> browser_stop_task(std::shared_ptr<Connection> self, RequestId id,
                                        std::string owner,
                                        std::vector<std::shared_ptr<Job>> running,
                                        [[maybe_unused]] Share share) {
  Outcome outcome;
  {
    struct CancelAtEnd {
      std::vector<std::shared_ptr<Job>>& jobs;
      ~CancelAtEnd() {
        for (auto& job : jobs) job->cancel();
      }
    } cancel_running{running};
    auto run = [&] { return browser_stopped(*self->ports->browser, owner); };
    outcome = co_await job_outcome(run);
  }
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

// "stop" is handled here and never queued: it cancels the session's queued requests (through
// its epoch) and running jobs (silenced at once, cancelled by the stop task), then ends the
// session's tool server on a task of its own. Any other request is stamped with its session's
// epoch and queued.
Arrival browser_arrival(Connection& c, const RequestId& id, rq::Browser& request,
                        const Share& share) {
  const auto& read = request.request;
  if (read.action && *read.action == browser::Action::stop) {
    auto owner = browser::control_owner(c.id, read);
    if (!owner) {
      c.try_put(error_frame(id, owner.error()));
      return Arrival::answered;
    }
    auto running = c.jobs.stop_browser(read.session);
    asio::co_spawn(c.strand,
                   browser_stop_task(c.shared_from_this(), id, std::move(*owner), std::move(running),
                                     share),
                   asio::detached);
    return Arrival::answered;
  }
  request.epoch = c.jobs.browser_epoch(read.session);
  return Arrival::queue;
}

asio::awaitable<Outcome> browser_outcome(Connection& c, browser::Request request) {
  auto owner = browser::control_owner(c.id, request);
  if (!owner) co_return common::fail(owner.error());
  if (!request.action) co_return common::fail(std::move(request.action.error()));
  const auto port = c.ports->browser;
  asio::steady_timer limit(c.strand);
  limit.expires_after(kBrowserLimit);
  auto raced = co_await (port->dispatch(std::move(*owner), *request.action, std::move(request.data)) ||
                         limit.async_wait(use_awaitable));
  if (raced.index() == 1) {
    co_return common::fail("Chrome DevTools 操作超时，请检查 Chrome 连接后重试");
  }
  co_return as_json(std::get<0>(std::move(raced)));
}

asio::awaitable<void> browser_job(std::shared_ptr<Connection> self, std::shared_ptr<Job> job,
                                  RequestId id, rq::Browser request, [[maybe_unused]] Share share) {
  auto run = [&] { return browser_outcome(*self, std::move(request.request)); };
  auto outcome = co_await job_outcome(run);
  if (job->aborted.load()) co_return;  // an aborted job never answers
  co_await self->put(outcome_frame(id, std::move(outcome)));
}

asio::awaitable<void> admit_browser(Connection& c, const RequestId& id, rq::Browser request,
                                    Share share) {
  const std::string session = request.request.session;
  const Json stamp(request.epoch);
  Jobs::Body body = [self = c.shared_from_this(), id, request = std::move(request),
                     share = std::move(share)](std::shared_ptr<Job> job) mutable {
    return browser_job(self, std::move(job), std::move(id), std::move(request), std::move(share));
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

asio::awaitable<Outcome> unknown_method(Connection&, const Json&, rq::None) {
  co_return common::fail(std::string(kUnknownMethod));
}

// The type-erased steps of an entry, each handing its handler the request type P.
template <class P>
Params parse(Json params) {
  return rq::read<P>(std::move(params));
}

template <class P, auto F>
Arrival arrive(Connection& c, const RequestId& id, Params& request, const Share& share) {
  if constexpr (std::is_invocable_v<decltype(F), Connection&, const RequestId&, P&, const Share&>) {
    return F(c, id, std::get<P>(request), share);
  } else {
    return F(c, id, std::get<P>(request));
  }
}

template <class P, auto F>
asio::awaitable<Outcome> serve(Connection& c, const Json& id, Params request) {
  return F(c, id, std::get<P>(std::move(request)));
}

template <class P, auto F>
asio::awaitable<void> admit(Connection& c, const RequestId& id, Params request, Share share) {
  return F(c, id, std::get<P>(std::move(request)), std::move(share));
}

// A reader method, a loop method (with or without a step on arrival), a job method.
template <class P, auto Arrive>
constexpr Method on_reader() {
  return {.runs = Runs::reader, .parse = parse<P>, .arrive = arrive<P, Arrive>};
}

template <class P, auto Serve>
constexpr Method in_loop() {
  return {.runs = Runs::loop, .parse = parse<P>, .serve = serve<P, Serve>};
}

template <class P, auto Arrive, auto Serve>
constexpr Method in_loop() {
  return {.runs = Runs::loop, .parse = parse<P>, .arrive = arrive<P, Arrive>, .serve = serve<P, Serve>};
}

template <class P, auto Admit>
constexpr Method as_job() {
  return {.runs = Runs::job, .parse = parse<P>, .admit = admit<P, Admit>};
}

template <class P, auto Arrive, auto Admit>
constexpr Method as_job() {
  return {.runs = Runs::job, .parse = parse<P>, .arrive = arrive<P, Arrive>, .admit = admit<P, Admit>};
}

using Entry = common::commands::Entry<Method>;

// Sorted by name.
// clang-format off
constexpr common::commands::Table kMethods{std::array{
    Entry{"agent_workspace_browse",   in_loop<rq::WorkspaceBrowse, agent_workspace_browse>()},
    Entry{"agent_workspace_create",   in_loop<rq::WorkspaceCreate, agent_workspace_create>()},
    Entry{"agent_workspace_info",     in_loop<rq::WorkspaceInfo, agent_workspace_info>()},
    Entry{"agent_workspace_select",   in_loop<rq::WorkspaceSelect, agent_workspace_select>()},
    Entry{"api_info",                 in_loop<rq::None, api_info>()},
    Entry{"browser",                  as_job<rq::Browser, browser_arrival, admit_browser>()},
    Entry{"chrome_open_debugging",    in_loop<rq::None, chrome_open_debugging>()},
    Entry{"directory_access_cancel",  on_reader<rq::DirectoryAccessCancel, directory_access_cancel>()},
    Entry{"local_environment_open",   in_loop<rq::None, local_environment_open>()},
    Entry{"mcp_call_tool",            as_job<rq::McpCall, admit_mcp_call>()},
    Entry{"mcp_cancel",               on_reader<rq::McpCancel, mcp_cancel>()},
    Entry{"mcp_discover_tools",       in_loop<rq::McpDiscover, mcp_discover_tools>()},
    Entry{"ping",                     on_reader<rq::None, ping>()},
    Entry{"project_directory_change", in_loop<rq::None, project_directory_change>()},
    Entry{"project_directory_info",   in_loop<rq::None, project_directory_info>()},
    Entry{"runtime",                  in_loop<rq::Runtime, runtime_arrival, runtime_request>()},
    Entry{"skill_prepare",            in_loop<rq::SkillPrepare, skill_prepare_arrival, skill_prepare>()},
    Entry{"skill_remove",             in_loop<rq::SkillRemove, skill_remove_arrival, skill_remove>()},
}, in_loop<rq::None, unknown_method>()};
// clang-format on

// Each entry has exactly the handlers its place needs.
constexpr bool complete(const Method& m) {
  if (m.parse == nullptr) return false;
  return m.runs == Runs::reader ? m.arrive != nullptr && !m.serve && !m.admit
         : m.runs == Runs::loop ? m.serve != nullptr && !m.admit
                                : m.admit != nullptr && !m.serve;
}

constexpr bool all_complete() {
  for (const auto& entry : kMethods.entries()) {
    if (!complete(entry.handler)) return false;
  }
  return complete(kMethods.unknown());
}
// UBSan instruments function-pointer comparisons, which makes them non-constant; the
// sanitizer builds (all of which add UBSan to ASan) skip the check the other builds make.
#ifndef __SANITIZE_ADDRESS__
static_assert(all_complete());
#endif

}  // namespace

const Method& method_named(std::string_view name) {
  return kMethods.handler(name);
}

Request read_request(common::json::Request frame) {
  Request request;
  request.id.text = std::move(frame.id);
  std::string_view name;
  Json params;
  if (auto* o = frame.value.if_object()) {
    if (auto* id = o->if_contains("id")) request.id.value = std::move(*id);
    if (auto* method = o->if_contains("method"); method != nullptr && method->is_string()) {
      name = method->as_string();
    }
    if (auto* p = o->if_contains("params")) params = std::move(*p);
  }
  request.method = &method_named(name);
  request.params = request.method->parse(std::move(params));
  return request;
}

asio::awaitable<void> stop_module_state(Connection& c) {
  auto job = [ports = c.ports, id = c.id]() -> common::Status {
    (void)guarded_call([&]() -> common::Status {
      ports->skills->stop_connection(id);
      return {};
    });
    return guarded_call([&]() -> common::Status {
      ports->runtime->stop_connection(id);
      return {};
    });
  };
  (void)co_await c.on_pool(job);
}

}  // namespace bridge::detail
