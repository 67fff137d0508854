// The WebSocket protocol against a real server on 127.0.0.1, with fake module ports.
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "bridge/detail/jobs.hpp"
#include "bridge/ports.hpp"
#include "bridge/server.hpp"
#include "common/json.hpp"
#include "paths/directory_access.hpp"
#include "support.hpp"
#include "../support/deadline.hpp"
#include "../support/memory.hpp"
#include "../support/ws_client.hpp"

extern char** environ;

namespace {

using namespace bridge_test;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using bridge::Json;
using boost::json::object;

// A client of "/v1" with no headers unless given; reads end after 10 s.
class Client : public test_support::WsClient {
 public:
  // `receive_buffer` (bytes, 0 for the system's default) limits what the socket holds unread.
  explicit Client(std::uint16_t port, std::vector<std::string> headers = {}, int receive_buffer = 0)
      : WsClient(port, std::move(headers), receive_buffer) {}

  // Reads everything the server sent; true when the server then closed the connection, false
  // when it was still open after `limit`.
  bool read_until_closed(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      if (!read(left)) return !timed_out();
    }
  }

  Json read_json() {
    auto text = read();
    EXPECT_TRUE(text.has_value());
    return text ? *common::json::parse(*text) : Json(nullptr);
  }

  // Sends hello and expects ready.
  void hello() { ASSERT_EQ(WsClient::hello(), R"({"type":"ready","version":1})"); }
};

using test_support::Deadline;


// A gate that blocking seams wait on until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void wait_entered() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Opens the gate when the test ends, so that a failed expectation never leaves a request
// holding a pool thread.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

using Result = common::Result<Json>;
template <class T>
using Task = bridge::Task<T>;

// A "runtime" request as the runtime port took it: the action, the runtime session key
// "<connection id>:<client session>" and the request's "data" as sent. The teardown's close
// comes with null data.
struct RuntimeCall {
  std::string action;
  std::string key;
  Json data;
};

// What the fake ports do: each port method answers through its function here when one is
// set, and as the base port (kNotProvided) otherwise.
struct Fakes {
  paths::directory_access::DirectoryAccessState* access = nullptr;
  std::function<common::Result<common::json::Answer>(const RuntimeCall&, bridge::EventCallback,
                                                     bridge::Flag)>
      runtime;
  // The actions the runtime port says close their client.
  std::set<std::string, std::less<>> runtime_closes;
  std::function<common::Result<agent_workspace::InfoAnswer>(const std::string& session)>
      agent_workspace_info;
  std::function<common::Result<agent_workspace::BrowseAnswer>(const std::optional<std::string>& path,
                                                              bool show_hidden)>
      agent_workspace_browse;
  std::function<common::Result<agent_workspace::DirectoryAnswer>(
      const std::string& path, const std::string& name, const std::string& scope)>
      agent_workspace_create;
  std::function<common::Result<agent_workspace::DirectoryAnswer>(const std::string& session,
                                                                 const std::string& directory)>
      agent_workspace_select;
  std::function<Task<common::Result<project_paths::RootAnswer>>()> project_directory_info;
  std::function<Task<common::Result<std::optional<project_paths::RootAnswer>>>()>
      project_directory_change;
  std::function<Task<Result>()> local_environment_open;
  std::function<Task<Result>(const mcp::LocalConfig&)> mcp_discover_tools;
  std::function<Task<Result>(const mcp::LocalConfig&, const mcp::ToolCall&)> mcp_run_stdio;
  std::function<Task<Result>(const mcp_remote::RemoteConfig&, const mcp::ToolCall&)> mcp_run_remote;
  // Answers the tool server's value, which the port passes on as text.
  std::function<Task<Result>(const std::string& owner, const std::string& action,
                             const browser::ToolData& data)>
      browser_dispatch;
  std::function<Task<common::Result<browser::StopAnswer>>(const std::string& owner)> browser_stop;
  std::function<Task<void>(const std::string& connection_id)> browser_stop_connection;
  std::function<common::Result<browser::DebuggingAnswer>()> chrome_open_debugging;
  std::function<common::Status(const std::string& owner, const skills::Step& step)> skill_register_transfer;
  std::function<void(const std::string& owner, const skills::Step& step)> skill_cancel_transfer;
  std::function<bridge::Flag(const std::string& owner, const skills::Step& step)> skill_transfer_flag;
  std::function<common::Status(const std::string& skill)> skill_cancel;
  std::function<void(const std::string& owner)> skill_stop_connection;
  std::function<Task<common::Result<std::shared_ptr<void>>>(bridge::Flag, bridge::Flag)>
      skill_extraction_permit;
  std::function<common::Result<skills::StepAnswer>(const std::string& owner, const skills::Step& step,
                                                   bridge::Flag, bridge::Flag, std::shared_ptr<void>)>
      skill_prepare;
  std::function<Result(const std::string& skill, std::shared_ptr<void>)> skill_remove;
};
using FakesPtr = std::shared_ptr<const Fakes>;

struct FakeRuntime final : node_runtime::Port {
  explicit FakeRuntime(FakesPtr f) : f(std::move(f)) {}
  Task<common::Result<Job>> prepare(std::string action, node_runtime::Caller caller, Json data,
                                    bridge::EventCallback cb, bridge::Flag alive) const override {
    if (!f->runtime) co_return co_await Port::prepare(action, caller, data, cb, alive);
    co_return Job([f = f, call = RuntimeCall{action, caller.key(), data}, cb, alive] {
      return f->runtime(call, cb, alive);
    });
  }
  node_runtime::ActionTraits traits(std::string_view action) const override {
    return {.closes = f->runtime_closes.contains(action)};
  }
  // Logged as a call "stop_connection" whose key is the connection id.
  void stop_connection(const std::string& connection_id) const override {
    if (f->runtime)
      (void)f->runtime(RuntimeCall{"stop_connection", connection_id, nullptr}, nullptr, nullptr);
  }
  FakesPtr f;
};

struct FakeAgentWorkspace final : agent_workspace::Port {
  explicit FakeAgentWorkspace(FakesPtr f) : f(std::move(f)) {}
  common::Result<agent_workspace::InfoAnswer> info(const agent_workspace::InfoRequest& r) const override {
    return f->agent_workspace_info ? f->agent_workspace_info(r.session) : Port::info(r);
  }
  common::Result<agent_workspace::BrowseAnswer> browse(const agent_workspace::BrowseRequest& r) const override {
    return f->agent_workspace_browse ? f->agent_workspace_browse(r.path, r.show_hidden)
                                     : Port::browse(r);
  }
  common::Result<agent_workspace::DirectoryAnswer> create(const agent_workspace::CreateRequest& r,
                                                          const std::string& scope) const override {
    return f->agent_workspace_create ? f->agent_workspace_create(r.path, r.name, scope)
                                     : Port::create(r, scope);
  }
  common::Result<agent_workspace::DirectoryAnswer> select(const agent_workspace::SelectRequest& r) const override {
    return f->agent_workspace_select ? f->agent_workspace_select(r.session, r.directory)
                                     : Port::select(r);
  }
  FakesPtr f;
};

struct FakeProjects final : project_paths::Port {
  explicit FakeProjects(FakesPtr f) : f(std::move(f)) {}
  Task<common::Result<project_paths::RootAnswer>> directory_info() const override {
    return f->project_directory_info ? f->project_directory_info() : Port::directory_info();
  }
  Task<common::Result<std::optional<project_paths::RootAnswer>>> change_directory() const override {
    return f->project_directory_change ? f->project_directory_change() : Port::change_directory();
  }
  FakesPtr f;
};

struct FakeEnvironment final : local_environment::Port {
  explicit FakeEnvironment(FakesPtr f) : f(std::move(f)) {}
  Task<Result> open() const override {
    return f->local_environment_open ? f->local_environment_open() : Port::open();
  }
  FakesPtr f;
};

// The awaiting adapters are coroutines themselves: the fakes take references into their frames.
struct FakeMcp final : mcp::Port {
  explicit FakeMcp(FakesPtr f) : f(std::move(f)) {}
  Task<Result> discover_tools(mcp::LocalConfig config) const override {
    if (!f->mcp_discover_tools) co_return co_await Port::discover_tools(std::move(config));
    co_return co_await f->mcp_discover_tools(config);
  }
  Task<Result> call(mcp::LocalConfig config, mcp::ToolCall call) const override {
    if (!f->mcp_run_stdio) co_return co_await Port::call(std::move(config), std::move(call));
    co_return co_await f->mcp_run_stdio(config, call);
  }
  FakesPtr f;
};

struct FakeMcpRemote final : mcp_remote::Port {
  explicit FakeMcpRemote(FakesPtr f) : f(std::move(f)) {}
  Task<Result> call(mcp_remote::RemoteConfig remote, mcp::ToolCall call) const override {
    if (!f->mcp_run_remote) co_return co_await Port::call(std::move(remote), std::move(call));
    co_return co_await f->mcp_run_remote(remote, call);
  }
  FakesPtr f;
};

struct FakeBrowser final : browser::Port {
  explicit FakeBrowser(FakesPtr f) : f(std::move(f)) {}
  Task<common::Result<browser::ServerAnswer>> dispatch(std::string owner, browser::Action action,
                                                       browser::ToolData data) const override {
    if (!f->browser_dispatch) co_return co_await Port::dispatch(owner, action, data);
    auto answer =
        co_await f->browser_dispatch(owner, action == browser::Action::call ? "call" : "tools", data);
    if (!answer) co_return common::fail(answer.error());
    co_return browser::ServerAnswer{.text = common::json::write(*answer)};
  }
  Task<common::Result<browser::StopAnswer>> stop(std::string owner) const override {
    if (!f->browser_stop) co_return co_await Port::stop(owner);
    co_return co_await f->browser_stop(owner);
  }
  Task<void> stop_connection(std::string connection_id) const override {
    if (f->browser_stop_connection) co_await f->browser_stop_connection(connection_id);
  }
  common::Result<browser::DebuggingAnswer> open_debugging() const override {
    return f->chrome_open_debugging ? f->chrome_open_debugging() : Port::open_debugging();
  }
  FakesPtr f;
};

struct FakeSkills final : skills::Port {
  explicit FakeSkills(FakesPtr f) : f(std::move(f)) {}
  common::Status register_transfer(const std::string& owner, const skills::Step& step) const override {
    return f->skill_register_transfer ? f->skill_register_transfer(owner, step) : Port::register_transfer(owner, step);
  }
  void cancel_transfer(const std::string& owner, const skills::Step& step) const override {
    if (f->skill_cancel_transfer) f->skill_cancel_transfer(owner, step);
  }
  bridge::Flag transfer_flag(const std::string& owner, const skills::Step& step) const override {
    return f->skill_transfer_flag ? f->skill_transfer_flag(owner, step) : Port::transfer_flag(owner, step);
  }
  common::Status cancel(const std::string& skill) const override {
    return f->skill_cancel ? f->skill_cancel(skill) : Port::cancel(skill);
  }
  void stop_connection(const std::string& owner) const override {
    if (f->skill_stop_connection) f->skill_stop_connection(owner);
  }
  Task<common::Result<std::shared_ptr<void>>> extraction_permit(bridge::Flag alive,
                                                                bridge::Flag cancelled) const override {
    if (!f->skill_extraction_permit) {
      co_return co_await Port::extraction_permit(std::move(alive), std::move(cancelled));
    }
    co_return co_await f->skill_extraction_permit(std::move(alive), std::move(cancelled));
  }
  common::Result<skills::StepAnswer> prepare(const std::string& owner, const skills::Step& step,
                                             bridge::Flag cancel, bridge::Flag alive,
                                             std::shared_ptr<void> permit) const override {
    if (!f->skill_prepare) return Port::prepare(owner, step, cancel, alive, permit);
    return f->skill_prepare(owner, step, std::move(cancel), std::move(alive), std::move(permit));
  }
  Result remove(const std::string& skill, std::shared_ptr<void> permit) const override {
    return f->skill_remove ? f->skill_remove(skill, std::move(permit)) : Port::remove(skill, permit);
  }
  FakesPtr f;
};

std::shared_ptr<const bridge::Ports> fake_ports(const Fakes& fakes) {
  auto f = std::make_shared<const Fakes>(fakes);
  auto ports = std::make_shared<bridge::Ports>();
  ports->access = f->access;
  ports->runtime = std::make_shared<FakeRuntime>(f);
  ports->agent_workspace = std::make_shared<FakeAgentWorkspace>(f);
  ports->projects = std::make_shared<FakeProjects>(f);
  ports->environment = std::make_shared<FakeEnvironment>(f);
  ports->mcp = std::make_shared<FakeMcp>(f);
  ports->mcp_remote = std::make_shared<FakeMcpRemote>(f);
  ports->browser = std::make_shared<FakeBrowser>(f);
  ports->skills = std::make_shared<FakeSkills>(f);
  return ports;
}

// What the fake runtime saw.
struct RuntimeLog {
  std::mutex m;
  std::vector<RuntimeCall> calls;
  std::map<std::string, bridge::EventCallback> callbacks;  // by runtime session key
  std::vector<bridge::Flag> alive_flags;

  void add(const RuntimeCall& call, bridge::EventCallback cb, bridge::Flag alive) {
    std::lock_guard lock(m);
    calls.push_back(call);
    if (cb) callbacks[call.key] = std::move(cb);
    if (alive) alive_flags.push_back(std::move(alive));
  }
  // The connections whose teardown reached the runtime port, in order.
  std::vector<std::string> stopped_connections() {
    std::lock_guard lock(m);
    std::vector<std::string> ids;
    for (const auto& call : calls) {
      if (call.action == "stop_connection") ids.push_back(call.key);
    }
    return ids;
  }
};

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    routes_.access = &access_;
    routes_.runtime_closes = {"close"};
    // Answers what it was given: the request's data with its "session" replaced by the
    // runtime session key the call came for.
    routes_.runtime = [this](const RuntimeCall& call, bridge::EventCallback cb,
                             bridge::Flag alive) -> common::Result<common::json::Answer> {
      const std::string& action = call.action;
      const Json& data = call.data;
      runtime_.add(call, cb, alive);
      // The byte list of "size" bytes counting up, as written text.
      if (action == "written") {
        std::string bytes(static_cast<std::size_t>(data.at("size").to_number<std::int64_t>()), '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
        return common::json::byte_list(bytes);
      }
      if (action == "boot") {
        auto st = access_.register_scope(call.key, alive);
        if (!st) return common::fail(st.error());
      }
      if (action == "slow") gate_.wait();
      if (action == "fail") return common::fail("未知的本地运行操作");
      Json echo = data;
      if (auto* fields = echo.if_object()) (*fields)["session"] = call.key;
      return echo;
    };
  }

  void start() {
    bridge::ServerOptions options;
    options.port = 0;
    options.upstream_url = "http://127.0.0.1:9/api";
    options.web_origins = std::vector<std::string>{};
    auto ports = fake_ports(routes_);
    live_routes_ = ports;
    options.ports = std::move(ports);
    options.hello_timeout = hello_timeout_;
    options.idle_timeout = idle_timeout_;
    options.keepalive_interval = keepalive_;
    options.slow_consumer_limit = slow_consumer_limit_;
    options.event_buffer_frames = event_buffer_frames_;
    options.event_buffer_bytes = event_buffer_bytes_;
    options.parse_budget = parse_budget_;
    server_ = std::make_unique<bridge::Server>(std::move(options));
    ASSERT_TRUE(server_->start());
    port_ = server_->port();
  }

  // Connections outlive the server; the fakes point into this fixture, so wait until the
  // last connection of the test has let go of them.
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(eventually([&] { return live_routes_.expired(); }));
  }

  // The connection id, learnt from the runtime session key of a "read".
  std::string connection_id(Client& c) {
    c.request("cid", "runtime", boost::json::parse(R"({"action":"read","data":{"session":"probe"}})"));
    auto reply = c.read_json();
    const std::string key(reply.at("result").at("session").as_string());
    return key.substr(0, key.size() - std::string(":probe").size());
  }

  paths::directory_access::DirectoryAccessState access_;
  Fakes routes_;
  RuntimeLog runtime_;
  Gate gate_;
  std::chrono::milliseconds hello_timeout_ = 5000ms;
  std::chrono::milliseconds idle_timeout_ = 90000ms;
  std::chrono::milliseconds keepalive_ = 25000ms;
  std::chrono::milliseconds slow_consumer_limit_ = 5000ms;
  std::size_t event_buffer_frames_ = 1u << 18;
  std::size_t event_buffer_bytes_ = 32u << 20;
  bridge::ParseBudget parse_budget_;
  std::unique_ptr<bridge::Server> server_;
  std::weak_ptr<const bridge::Ports> live_routes_;
  std::uint16_t port_ = 0;

  // What a connection's teardown stopped: its browser sessions and its skill uploads.
  struct Stopped {
    std::mutex m;
    std::vector<std::string> browsers, skills;
  };
  void record_stops(Stopped& stopped) {
    routes_.browser_stop_connection = [&stopped](const std::string& id) -> bridge::Task<void> {
      std::lock_guard lock(stopped.m);
      stopped.browsers.push_back(id);
      co_return;
    };
    routes_.skill_stop_connection = [&stopped](const std::string& id) {
      std::lock_guard lock(stopped.m);
      stopped.skills.push_back(id);
    };
  }
  // A request's work that waits an hour; counts in `cancelled` when it is cancelled instead.
  static bridge::Task<common::Result<Json>> until_cancelled(std::atomic<int>& cancelled) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) ++cancelled;
    co_return Json("finished");
  }
};

TEST_F(Transport, HelloIsAnsweredReadyAndAPingFollowsAtOnce) {
  start();
  Client c(port_, {"Origin: http://localhost:5173"});
  c.hello();
  c.request(1, "ping");
  EXPECT_EQ(c.read(), R"({"id":1,"result":true})");
  // The first keep-alive goes out right after ready, long before the 25 s period.
  for (int i = 2; i < 200 && c.pings() == 0; ++i) {
    c.request(i, "ping");
    EXPECT_EQ(c.read(), R"({"id":)" + std::to_string(i) + R"(,"result":true})");
  }
  EXPECT_GE(c.pings(), 1);
}

TEST_F(Transport, FirstFramesThatAreNoHelloOfVersionOne) {
  hello_timeout_ = 300ms;
  start();
  const std::pair<std::string, bool> cases[] = {
      {R"({"type":"hello","version":2})", true},
      {R"({"type":"hello","version":1.0})", true},
      {R"("hello")", true},
      {R"({"version":1})", true},
      {R"({"id":1,"method":"ping"})", true},
      {std::string(1000, '[') + std::string(1000, ']'), true},
      {R"({"type":"hello","version":1e400})", true},
      {"not json", false},
  };
  for (const auto& [first, rejected] : cases) {
    Client c(port_);
    c.send(first);
    if (rejected) {
      EXPECT_EQ(c.read(), R"({"error":"本地服务协议版本不兼容，请更新客户端","type":"rejected"})") << first;
    }
    EXPECT_EQ(c.read(), std::nullopt) << first;
  }
  Client binary(port_);
  binary.send_binary(R"({"type":"hello","version":1})");
  EXPECT_EQ(binary.read(), R"({"type":"ready","version":1})");
  Client odd_members(port_);
  odd_members.send(R"({"type":"hello","version":1,"x":1e400,"y":)" + std::string(200, '[') +
                   std::string(200, ']') + "}");
  EXPECT_EQ(odd_members.read(), R"({"type":"ready","version":1})");
  Client silent(port_);
  EXPECT_EQ(silent.read(), std::nullopt);  // nothing within the hello time-out
}

TEST_F(Transport, RequestsRepliesAndUnknownMethods) {
  start();
  Client c(port_);
  c.hello();
  c.send(R"({"method":"api_info"})");
  EXPECT_EQ(c.read(), R"({"id":null,"result":{"url":"http://127.0.0.1:17860/api"}})");
  c.send(R"({"id":"a","method":5})");
  EXPECT_EQ(c.read(), R"({"error":"未知的本地服务方法","id":"a"})");
  c.send(R"({"id":{"z":1,"a":[2]},"method":"nope"})");
  EXPECT_EQ(c.read(), R"({"error":"未知的本地服务方法","id":{"a":[2],"z":1}})");
  c.request(3, "project_directory_info");
  EXPECT_EQ(c.read(), R"({"error":"本地服务未提供此功能：project_directory_info","id":3})");
  c.send("[1,2]");
  EXPECT_EQ(c.read(), R"({"error":"未知的本地服务方法","id":null})");
}

// A frame nested deeper than the reader goes (a value inside more than 128 lists and objects,
// the frame's own object counted) is still JSON: it is answered as an error of its own
// request, with its id wherever it stands in the frame, and the connection reads on.
TEST_F(Transport, DeeplyNestedFramesAreAnsweredAndTheConnectionGoesOn) {
  start();
  Client c(port_);
  c.hello();
  const auto lists = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
  objects += "1";
  for (int i = 0; i < 1000; ++i) objects += "}";
  const auto too_deep = [](std::size_t column) {
    return "请求的嵌套层数超过 128 层：recursion limit exceeded at line 1 column " + std::to_string(column);
  };
  const std::string head = R"({"id":"deep","method":"ping","params":)";
  const std::string late = R"({"method":"api_info","params":)";  // the id after the params
  const std::pair<std::string, std::string> cases[] = {
      {head + lists(128) + "}", R"({"id":"deep","result":true})"},
      {head + lists(129) + "}", R"({"error":")" + too_deep(head.size() + 129) + R"(","id":"deep"})"},
      {head + lists(1000) + "}", R"({"error":")" + too_deep(head.size() + 129) + R"(","id":"deep"})"},
      {head + lists(100'000) + "}", R"({"error":")" + too_deep(head.size() + 129) + R"(","id":"deep"})"},
      {head + objects + "}", R"({"error":")" + too_deep(head.size() + 5 * 128 + 1) + R"(","id":"deep"})"},
      {late + lists(1000) + R"(,"id":7})", R"({"error":")" + too_deep(late.size() + 129) + R"(","id":7})"},
      {lists(100'000), R"({"error":")" + too_deep(129 + 1) + R"(","id":null})"},
  };
  for (const auto& [frame, reply] : cases) {
    const auto what = frame.substr(0, 50) + "… (" + std::to_string(frame.size()) + " bytes)";
    c.send(frame);
    c.send(R"({"id":"after","method":"ping"})");
    EXPECT_EQ(c.read(), reply) << what;
    EXPECT_EQ(c.read(), R"({"id":"after","result":true})") << what;
  }
  // The session loop still serves the connection.
  c.request("loop", "api_info");
  EXPECT_EQ(c.read(), R"({"id":"loop","result":{"url":"http://127.0.0.1:17860/api"}})");
}

// A reply carries the request's id as the client wrote it, so that the client finds its
// request again: a string with a lone surrogate escape (JavaScript's JSON.stringify writes one
// for a lone surrogate), which the reader reads as U+FFFD, comes back as the same escape; a
// list or object comes back compact with its keys in order, its strings and numbers as sent.
// Every way a reply takes: the reader's answers, the loop's, a job's, a refusal, an error of
// the frame itself, a full queue.
TEST_F(Transport, RepliesCarryTheIdAsTheClientWroteIt) {
  routes_.mcp_run_stdio = [](const mcp::LocalConfig&, const mcp::ToolCall&) -> bridge::Task<common::Result<Json>> {
    co_return Json("local");
  };
  start();
  Client c(port_);
  c.hello();
  const std::pair<std::string, std::string> ids[] = {
      {R"("\ud800x")", R"("\ud800x")"},
      {R"("\uDC00")", R"("\uDC00")"},
      {R"("a\udc00\ud83d\ude00\ud800")", R"("a\udc00\ud83d\ude00\ud800")"},
      {R"({"z":["\ud800", 1.50],"a":"\udfff"})", R"({"a":"\udfff","z":["\ud800",1.50]})"},
  };
  const std::string call = R"("params":{"callId":"c","call":{"name":"t"},"config":{"command":"x"}})";
  for (const auto& [sent, echoed] : ids) {
    const std::string head = R"({"id":)" + sent + ",";
    const std::string ping = head + R"("method":"ping","params":)";
    const std::pair<std::string, std::string> cases[] = {
        {head + R"("method":"ping"})", R"({"id":)" + echoed + R"(,"result":true})"},
        {head + R"("method":"mcp_cancel"})", R"({"id":)" + echoed + R"(,"result":true})"},
        {head + R"("method":"skill_remove"})", R"({"error":"技能编号无效","id":)" + echoed + "}"},
        {head + R"("method":"api_info"})", R"({"id":)" + echoed + R"(,"result":{"url":"http://127.0.0.1:17860/api"}})"},
        {head + R"("method":"nope"})", R"({"error":"未知的本地服务方法","id":)" + echoed + "}"},
        {head + R"("method":"mcp_call_tool",)" + call + "}", R"({"id":)" + echoed + R"(,"result":"local"})"},
        {head + R"("method":"mcp_call_tool"})", R"({"error":"Invalid or duplicate MCP call","id":)" + echoed + "}"},
        {ping + "1e400}", R"({"error":"请求中的数字超出范围：number out of range at line 1 column )" +
                              std::to_string(ping.size() + 6) + R"(","id":)" + echoed + "}"},
        {ping + std::string(1000, '[') + std::string(1000, ']') + "}",
         R"({"error":"请求的嵌套层数超过 128 层：recursion limit exceeded at line 1 column )" +
             std::to_string(ping.size() + 129) + R"(","id":)" + echoed + "}"},
    };
    for (const auto& [frame, reply] : cases) {
      c.send(frame);
      EXPECT_EQ(c.read(), reply) << frame.substr(0, 120);
    }
  }
  // The queue-full refusal, while the loop waits for a slow request.
  c.request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  for (int i = 0; i < 32; ++i) c.request(i, "api_info");
  c.send(R"({"id":"\ud800over","method":"api_info"})");
  EXPECT_EQ(c.read(), R"({"error":"本地服务请求队列已满，请等待已有请求完成","errorCode":"QUEUE_FULL","id":"\ud800over"})");
  gate_.open();
  EXPECT_EQ(c.read_json().at("id"), "slow");
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(c.read()) << i;
}

TEST_F(Transport, RuntimeRequestsCarryTheConnectionWideKey) {
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  EXPECT_EQ(cid.size(), 36u);
  const std::string longest(128, 's');
  const std::pair<std::string, std::string> cases[] = {
      {R"({"action":"reset","data":{"session":"s"}})", R"({"error":"运行参数无效","id":1})"},
      {R"({"action":"read","data":{"session":""}})", R"({"error":"运行参数无效","id":1})"},
      {R"({"action":"read","data":{"session":")" + std::string(129, 's') + R"("}})", R"({"error":"运行参数无效","id":1})"},
      {R"({"action":"read","data":{"session":1}})", R"({"error":"运行参数无效","id":1})"},
      {R"({"action":"read"})", R"({"error":"运行参数无效","id":1})"},
      {R"({"action":"fail","data":{"session":"s"}})", R"({"error":"未知的本地运行操作","id":1})"},
      {R"({"action":"read","data":{"session":")" + longest + R"(","path":"a"}})",
       R"({"id":1,"result":{"path":"a","session":")" + cid + ":" + longest + R"("}})"},
  };
  for (const auto& [params, reply] : cases) {
    c.request(1, "runtime", boost::json::parse(params));
    EXPECT_EQ(c.read(), reply) << params;
  }
  // The key goes to the runtime beside the request's data, which keeps the client's session.
  std::lock_guard lock(runtime_.m);
  ASSERT_FALSE(runtime_.calls.empty());
  EXPECT_EQ(runtime_.calls.back().key, cid + ":" + longest);
  EXPECT_EQ(runtime_.calls.back().data, Json(object{{"path", "a"}, {"session", longest}}));
}

TEST_F(Transport, PingIsAnsweredWhileTheSessionLoopIsBusy) {
  start();
  Client c(port_);
  c.hello();
  c.request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  c.request(7, "ping");
  EXPECT_EQ(c.read(), R"({"id":7,"result":true})");
  gate_.open();
  EXPECT_EQ(c.read_json().at("id"), "slow");
}

TEST_F(Transport, AFullRequestQueueAnswersQueueFull) {
  start();
  Client c(port_);
  c.hello();
  c.request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  for (int i = 0; i < 32; ++i) c.request(i, "api_info");
  c.request("over", "api_info");
  EXPECT_EQ(c.read(), R"({"error":"本地服务请求队列已满，请等待已有请求完成","errorCode":"QUEUE_FULL","id":"over"})");
  gate_.open();
  EXPECT_EQ(c.read_json().at("id"), "slow");
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(c.read(), R"({"id":)" + std::to_string(i) + R"(,"result":{"url":"http://127.0.0.1:17860/api"}})");
  }
}

TEST_F(Transport, EventsReachTheirOwnClientSessionInOrder) {
  start();
  Client a(port_);
  a.hello();
  Client b(port_);
  b.hello();
  const auto cid_a = connection_id(a);
  const auto cid_b = connection_id(b);
  ASSERT_NE(cid_a, cid_b);
  for (const char* s : {"one", "two"}) {
    a.request(s, "runtime", boost::json::parse(std::string(R"({"action":"boot","data":{"session":")") + s + R"("}})"));
    a.read();
  }
  b.request("b", "runtime", boost::json::parse(R"({"action":"boot","data":{"session":"one"}})"));
  b.read();
  bridge::EventCallback one, two, other;
  {
    std::lock_guard lock(runtime_.m);
    one = runtime_.callbacks.at(cid_a + ":one");
    two = runtime_.callbacks.at(cid_a + ":two");
    other = runtime_.callbacks.at(cid_b + ":one");
  }
  std::thread producer([&] {
    for (int i = 0; i < 200; ++i) {
      object e;
      e["type"] = "output";
      e["n"] = i;
      ASSERT_TRUE((i % 2 == 0 ? one : two)(e));
    }
    object e;
    e["type"] = "exit";
    ASSERT_TRUE(other(e));
  });
  int next_one = 0, next_two = 1;
  for (int i = 0; i < 200; ++i) {
    auto frame = a.read_json();
    ASSERT_EQ(frame.at("type"), "event");
    const auto n = frame.at("event").at("n").as_int64();
    if (frame.at("session") == "one") {
      EXPECT_EQ(n, next_one);
      next_one += 2;
    } else {
      EXPECT_EQ(frame.at("session"), "two");
      EXPECT_EQ(n, next_two);
      next_two += 2;
    }
  }
  EXPECT_EQ(b.read(), R"({"event":{"type":"exit"},"session":"one","type":"event"})");
  producer.join();
}

// An event whose byte list is kept as bytes reaches the client as the text of the same event
// as a tree, in a frame for a client session whose name needs escaping.
TEST_F(Transport, EventsWithBytesAreFramedAsTheirTree) {
  start();
  Client a(port_);
  a.hello();
  const auto cid = connection_id(a);
  a.request("boot", "runtime", boost::json::parse(R"({"action":"boot","data":{"session":"q\"\u00e9"}})"));
  a.read();
  bridge::EventCallback callback;
  {
    std::lock_guard lock(runtime_.m);
    callback = runtime_.callbacks.at(cid + ":q\"\xc3\xa9");
  }
  const std::string bytes("hi\0\xff\x1b", 5);
  const std::string expected =
      R"({"event":{"bytes":[104,105,0,255,27],"id":"t","type":"output"},"session":"q\"é","type":"event"})";
  ASSERT_TRUE(callback(common::json::Event({{"type", "output"}, {"id", "t"}}, "bytes", bytes)));
  EXPECT_EQ(a.read(), expected);
  ASSERT_TRUE(callback(common::json::Event({{"type", "output"}, {"id", "t"}}, "bytes", bytes).object()));
  EXPECT_EQ(a.read(), expected);
}

TEST_F(Transport, DisconnectLeavesNothingBehind) {
  std::atomic<int> discovery_cancelled{0}, call_cancelled{0};
  Stopped stopped;
  // The discovery runs a real child process, stopped when the discovery is dropped.
  std::atomic<pid_t> child{0};
  routes_.mcp_discover_tools = [&](const mcp::LocalConfig&) -> bridge::Task<common::Result<Json>> {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) {
      co_return common::fail("spawn failed");
    }
    child = pid;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(1h);
    auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (ec) ++discovery_cancelled;
    co_return Json("finished");
  };
  routes_.mcp_run_stdio = [&](const mcp::LocalConfig&, const mcp::ToolCall&) {
    return until_cancelled(call_cancelled);
  };
  record_stops(stopped);
  start();
  auto c = std::make_unique<Client>(port_);
  c->hello();
  const auto cid = connection_id(*c);
  for (const char* s : {"one", "two"}) {
    c->request(s, "runtime", boost::json::parse(std::string(R"({"action":"boot","data":{"session":")") + s + R"("}})"));
    c->read();
  }
  c->request("closed", "runtime", boost::json::parse(R"({"action":"close","data":{"session":"two"}})"));
  c->read();
  EXPECT_TRUE(access_.check_scope(cid + ":one"));
  EXPECT_FALSE(access_.check_scope(cid + ":two"));  // the reader cancelled it before queueing
  c->request("call", "mcp_call_tool",
             boost::json::parse(R"({"callId":"c1","config":{"command":"c"},"call":{"name":"t"}})"));
  c->request("discover", "mcp_discover_tools", boost::json::parse(R"({"config":{"command":"c"}})"));
  c->request("after", "api_info");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(runtime_.m);
    return runtime_.calls.size() >= 4;
  }));
  ASSERT_TRUE(eventually([&] { return child.load() != 0; }));  // the discovery runs
  c->close_socket();

  // The runtime port ends the connection's clients (every one it prepared a call for).
  EXPECT_TRUE(eventually([&] { return !runtime_.stopped_connections().empty(); }));
  EXPECT_EQ(runtime_.stopped_connections(), std::vector<std::string>{cid});
  EXPECT_TRUE(eventually([&] { return discovery_cancelled.load() == 1 && call_cancelled.load() == 1; }));
  ASSERT_NE(child.load(), 0);
  errno = 0;
  EXPECT_EQ(::kill(child.load(), 0), -1);  // stopped and reaped
  EXPECT_EQ(errno, ESRCH);
  {
    std::lock_guard lock(runtime_.m);
    for (const auto& flag : runtime_.alive_flags) EXPECT_FALSE(flag->load());
  }
  EXPECT_FALSE(access_.check_scope(cid + ":one"));
  std::lock_guard lock(stopped.m);
  EXPECT_FALSE(stopped.browsers.empty());
  EXPECT_EQ(stopped.browsers.front(), cid);
  EXPECT_EQ(stopped.skills, std::vector<std::string>{cid});
}

// A client that goes away while the session loop serves a slow request is hung up on at once:
// its jobs end and its browser sessions stop before that request is over. The rest of the
// teardown (skill uploads, runtime sessions) follows once the request has ended.
// A session counts among the server's connections until its teardown has run to its end, the
// modules' end of its state (on the blocking pool) included.
TEST_F(Transport, ASessionIsCountedUntilItsTeardownHasEnded) {
  Gate skills_stopping;
  routes_.skill_stop_connection = [&skills_stopping](const std::string&) {
    skills_stopping.wait();
  };
  start();
  EXPECT_EQ(server_->connections(), 0u);
  {
    Client c(port_);
    c.hello();
    EXPECT_EQ(server_->connections(), 1u);
  }
  skills_stopping.wait_entered();
  EXPECT_EQ(server_->connections(), 1u);
  skills_stopping.open();
  EXPECT_TRUE(eventually([&] { return server_->connections() == 0; }));
}

TEST_F(Transport, AClientThatGoesAwayIsHungUpOnWhileTheLoopFinishesItsRequest) {
  std::atomic<int> call_cancelled{0};
  Stopped stopped;
  routes_.mcp_run_stdio = [&](const mcp::LocalConfig&, const mcp::ToolCall&) {
    return until_cancelled(call_cancelled);
  };
  record_stops(stopped);
  start();
  auto c = std::make_unique<Client>(port_);
  c->hello();
  const auto cid = connection_id(*c);
  c->request("call", "mcp_call_tool",
             boost::json::parse(R"({"callId":"c1","config":{"command":"c"},"call":{"name":"t"}})"));
  c->request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  c->close_socket();

  EXPECT_TRUE(eventually([&] { return call_cancelled.load() == 1; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(stopped.m);
    return !stopped.browsers.empty();
  }));
  {
    std::lock_guard lock(stopped.m);
    EXPECT_EQ(stopped.browsers.front(), cid);
    EXPECT_TRUE(stopped.skills.empty());  // the loop still serves "slow"
  }
  EXPECT_TRUE(runtime_.stopped_connections().empty());
  gate_.open();
  EXPECT_TRUE(eventually([&] { return !runtime_.stopped_connections().empty(); }));
  EXPECT_EQ(runtime_.stopped_connections(), std::vector<std::string>{cid});
  std::lock_guard lock(stopped.m);
  EXPECT_EQ(stopped.skills, std::vector<std::string>{cid});
}

TEST_F(Transport, IdleConnectionsEndAndPongsKeepThemOpen) {
  idle_timeout_ = 600ms;
  keepalive_ = 50ms;
  start();
  {
    // Reading keeps answering the keep-alive pings with pongs: the connection stays.
    Client c(port_);
    c.hello();
    std::thread sender;
    bool got_reply = false;
    asio::io_context io;
    // Read for a while: only pings arrive (handled inside read), then ask for a reply.
    std::thread later([&c] {
      std::this_thread::sleep_for(1500ms);
      c.request("late", "ping");
    });
    auto reply = c.read();
    later.join();
    got_reply = reply == R"({"id":"late","result":true})";
    EXPECT_TRUE(got_reply);
    EXPECT_GT(c.pings(), 3);
  }
  keepalive_ = 25000ms;
  server_.reset();
  ASSERT_TRUE(eventually([&] { return live_routes_.expired(); }));
  start();
  Client quiet(port_);
  quiet.hello();
  std::this_thread::sleep_for(900ms);  // no frame at all from the client
  EXPECT_EQ(quiet.read(), std::nullopt);
}

TEST_F(Transport, ReaderCancelsAndScopes) {
  std::vector<std::string> created_scopes;
  routes_.agent_workspace_create = [&](const std::string& path, const std::string& name,
                                       const std::string& scope) -> common::Result<agent_workspace::DirectoryAnswer> {
    if (auto st = access_.check_scope(scope); !st) return common::fail(st.error());
    created_scopes.push_back(scope);
    return agent_workspace::DirectoryAnswer{.directory = path + "/" + name};
  };
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.request("x", "directory_access_cancel", boost::json::parse(R"({"requestId":"not-a-uuid"})"));
  EXPECT_EQ(c.read(), R"({"id":"x","result":true})");
  c.request(Json(uuid), "directory_access_cancel", boost::json::parse(R"({"requestId":")" + uuid + R"("})"));
  EXPECT_EQ(c.read(), R"({"id":")" + uuid + R"(","result":true})");
  c.request(Json(uuid), "agent_workspace_create", boost::json::parse(R"({"path":"/p","name":"n"})"));
  EXPECT_EQ(c.read(), R"({"error":"目录授权已取消，未执行原操作","id":")" + uuid + R"("})");
  c.request(5, "agent_workspace_create", boost::json::parse(R"({"path":"/p","name":"n"})"));
  EXPECT_EQ(c.read(), R"({"id":5,"result":{"directory":"/p/n"}})");
  c.request(6, "agent_workspace_create", boost::json::parse(R"({"path":"/p"})"));
  EXPECT_EQ(c.read(), R"({"error":"缺少目录路径或文件夹名称","id":6})");
  EXPECT_EQ(created_scopes, std::vector<std::string>{cid + ":"});
  EXPECT_FALSE(access_.check_scope(cid + ":"));  // released after the request
}

TEST_F(Transport, McpCallAdmissionAndCancellation) {
  routes_.mcp_run_stdio = [](const mcp::LocalConfig&, const mcp::ToolCall& call) -> bridge::Task<common::Result<Json>> {
    if (call.name == "wait") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(1h);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Json("local");
  };
  routes_.mcp_run_remote = [](const mcp_remote::RemoteConfig&, const mcp::ToolCall&) -> bridge::Task<common::Result<Json>> {
    co_return Json("remote");
  };
  routes_.mcp_discover_tools = [](const mcp::LocalConfig&) -> bridge::Task<common::Result<Json>> {
    co_return Json("tools");
  };
  start();
  Client c(port_);
  c.hello();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"callId":"a","call":{"name":"t"}})", R"({"error":"Invalid MCP call parameters","id":1})"},
      {R"({"callId":"b","call":{"name":"t"},"remote":"x","config":{"command":"c"}})", R"({"id":1,"result":"local"})"},
      {R"({"callId":"c","call":{"name":"t"},"remote":{}})", R"({"error":"Invalid remote MCP config: missing field `url`","id":1})"},
      {R"({"callId":"d","call":{},"remote":{"url":"u"}})", R"({"error":"Invalid MCP tool call: missing field `name`","id":1})"},
      {R"({"callId":"e","call":{"name":"t"},"remote":{"url":"u"},"config":5})", R"({"id":1,"result":"remote"})"},
      {R"({"call":{"name":"t"},"config":{"command":"c"}})", R"({"error":"Invalid or duplicate MCP call","id":1})"},
  };
  for (const auto& [params, reply] : cases) {
    c.request(1, "mcp_call_tool", boost::json::parse(params));
    EXPECT_EQ(c.read(), reply) << params;
  }
  c.request(2, "mcp_discover_tools", boost::json::parse(R"({"config":{}})"));
  EXPECT_EQ(c.read(), R"({"error":"本地 MCP 配置无效: missing field `command`","id":2})");
  c.request(2, "mcp_discover_tools", boost::json::parse(R"({"config":{"command":"x"}})"));
  EXPECT_EQ(c.read(), R"({"id":2,"result":"tools"})");

  // Cancelled before it arrives.
  c.request(3, "mcp_cancel", boost::json::parse(R"({"callId":"early"})"));
  EXPECT_EQ(c.read(), R"({"id":3,"result":true})");
  c.request(4, "mcp_call_tool", boost::json::parse(R"({"callId":"early","call":{"name":"t"},"config":{"command":"c"}})"));
  EXPECT_EQ(c.read(), R"({"error":"MCP call cancelled","id":4})");

  // Cancelled while it runs: no reply for it; a duplicate id is refused while it runs.
  c.request(5, "mcp_call_tool", boost::json::parse(R"({"callId":"w","call":{"name":"wait"},"config":{"command":"c"}})"));
  c.request(6, "mcp_call_tool", boost::json::parse(R"({"callId":"w","call":{"name":"t"},"config":{"command":"c"}})"));
  EXPECT_EQ(c.read(), R"({"error":"Invalid or duplicate MCP call","id":6})");
  c.request(7, "mcp_cancel", boost::json::parse(R"({"callId":"w"})"));
  EXPECT_EQ(c.read(), R"({"id":7,"result":true})");
  c.request(8, "mcp_call_tool", boost::json::parse(R"({"callId":"n","call":{"name":"t"},"config":{"command":"c"}})"));
  EXPECT_EQ(c.read(), R"({"id":8,"result":"local"})");
}

TEST_F(Transport, BrowserStopCancelsOnlyItsOwnSession) {
  // The call of "ab" still waits when the test ends and is cancelled after it, when the
  // connection closes: what it touches then lives in its own frame.
  const auto counter = std::make_shared<std::atomic<int>>(0);
  auto& aborted = *counter;
  const auto call = [](std::shared_ptr<std::atomic<int>> counter, std::string owner,
                       std::string action) -> bridge::Task<common::Result<Json>> {
    if (action == "call") {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(1h);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) ++*counter;
    }
    co_return Json(owner.substr(owner.find(':') + 1) + "/" + action);
  };
  routes_.browser_dispatch = [counter, call](const std::string& owner, const std::string& action,
                                             const browser::ToolData&) { return call(counter, owner, action); };
  routes_.browser_stop = [](const std::string&) -> bridge::Task<common::Result<browser::StopAnswer>> {
    co_return browser::StopAnswer{.stopped = true};
  };
  start();
  Client c(port_);
  c.hello();
  c.request(1, "browser", boost::json::parse(R"({"action":"call","data":{"session":"ab"}})"));
  c.request(2, "browser", boost::json::parse(R"({"action":"call","data":{"session":"a"}})"));
  c.request(3, "browser", boost::json::parse(R"({"action":"stop","data":{}})"));
  EXPECT_EQ(c.read(), R"({"error":"Agent 会话编号无效","id":3})");
  c.request(4, "browser", boost::json::parse(R"({"action":"stop","data":{"session":"a"}})"));
  EXPECT_EQ(c.read(), R"({"id":4,"result":{"stopped":true}})");
  EXPECT_TRUE(eventually([&] { return aborted.load() == 1; }));
  c.request(5, "browser", boost::json::parse(R"({"action":"tools","data":{"session":"a"}})"));
  EXPECT_EQ(c.read(), R"({"id":5,"result":"a/tools"})");
  c.request(6, "browser", boost::json::parse(R"({"action":"other","data":{"session":"a"}})"));
  EXPECT_EQ(c.read(), R"({"error":"未知的浏览器操作","id":6})");
  c.request(7, "browser", boost::json::parse(R"({"data":{"session":"a"}})"));
  EXPECT_EQ(c.read(), R"({"error":"缺少浏览器操作","id":7})");
  EXPECT_EQ(aborted.load(), 1);  // the session "ab" still runs
}

// The stop's answer is what browser_stop reported. A stop that arrives while a request of the
// agent session runs reaches browser_stop before any cancellation reaches that request (an
// abandoned request gives its session up, as browser control does; here at the very moment
// it is cancelled), so it finds the session and says so.
TEST_F(Transport, BrowserStopAnswersWhatTheStopFound) {
  std::mutex m;
  std::set<std::string> sessions;  // owners with a tool server
  std::atomic<bool> calling{false};
  std::atomic<int> abandoned{0};
  // Waits until it is cancelled; the cancellation itself gives the owner's session up.
  const auto until_cancelled = [&](const std::string& owner) {
    auto init = [&, owner](auto handler) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler);
      auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
      slot.assign([&, owner, ex, held](asio::cancellation_type) {
        {
          std::lock_guard lock(m);
          sessions.erase(owner);
        }
        asio::post(ex, [held] { std::move(**held)(asio::error::operation_aborted); });
      });
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init),
                                                                                  token);
  };
  routes_.browser_dispatch = [&](const std::string& owner, const std::string& action,
                                 const browser::ToolData&) -> bridge::Task<common::Result<Json>> {
    if (action == "tools") {
      std::lock_guard lock(m);
      sessions.insert(owner);
      co_return Json("started");
    }
    calling = true;
    auto [ec] = co_await until_cancelled(owner);
    if (ec) ++abandoned;
    co_return Json("called");
  };
  routes_.browser_stop = [&](const std::string& owner) -> bridge::Task<common::Result<browser::StopAnswer>> {
    bool found = false;
    {
      std::lock_guard lock(m);
      found = sessions.erase(owner) > 0;
    }
    co_return browser::StopAnswer{.stopped = found};
  };
  start();
  Client c(port_);
  c.hello();
  const auto browser = [&](int id, const char* action) {
    c.request(id, "browser",
              boost::json::parse(std::string(R"({"action":")") + action + R"(","data":{"session":"s"}})"));
  };
  browser(1, "stop");
  EXPECT_EQ(c.read(), R"({"id":1,"result":{"stopped":false}})");  // nothing ever ran
  browser(2, "tools");
  EXPECT_EQ(c.read(), R"({"id":2,"result":"started"})");
  browser(3, "call");
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  browser(4, "stop");
  EXPECT_EQ(c.read(), R"({"id":4,"result":{"stopped":true}})");
  EXPECT_TRUE(eventually([&] { return abandoned.load() == 1; }));
  browser(5, "stop");
  EXPECT_EQ(c.read(), R"({"id":5,"result":{"stopped":false}})");  // the call never answers
}

// A busy terminal fills the outgoing queue; pings sent meanwhile are dropped, never fatal.
TEST_F(Transport, PingWhileTheOutgoingQueueIsFullKeepsTheConnection) {
  // The client reads nothing until every event is queued, which may take the producer longer
  // than the usual slow-consumer period on a loaded machine or in a sanitizer build.
  slow_consumer_limit_ = test_support::scaled(60s);
  start();
  Client c(port_);
  c.hello();
  c.request("boot", "runtime", boost::json::parse(R"({"action":"boot","data":{"session":"t"}})"));
  ASSERT_EQ(c.read_json().at("id"), "boot");
  bridge::EventCallback sink;
  {
    std::lock_guard lock(runtime_.m);
    sink = runtime_.callbacks.begin()->second;
  }
  // More than the socket buffers and 256 queued frames hold, less than the event buffer's
  // bytes: the queue is full while the client reads nothing, and the producer never waits.
  constexpr int kEvents = 800;
  std::atomic<int> sent{0};
  std::thread terminal([&] {
    const std::string chunk(32 * 1024, 'x');
    for (int i = 0; i < kEvents; ++i) {
      object e;
      e["data"] = chunk;
      e["n"] = i;
      if (!sink(e)) return;
      ++sent;
    }
  });
  terminal.join();
  ASSERT_EQ(sent.load(), kEvents);
  for (int i = 0; i < 5; ++i) c.request(i, "ping");
  int events = 0;
  while (events < kEvents) {
    auto frame = c.read_json();
    ASSERT_TRUE(frame.is_object());
    if (frame.as_object().contains("event")) {
      ASSERT_EQ(frame.at("event").at("n").as_int64(), events);
      ++events;
    }
  }
  c.request("after", "ping");
  for (;;) {
    auto frame = c.read_json();
    ASSERT_TRUE(frame.is_object());
    if (frame.at("id") == "after") break;
  }
}

// Pings pipelined far beyond the outgoing queue, read by a slow client: every one is
// answered, in order, and the connection stays.
TEST_F(Transport, PipelinedPingsAreAllAnsweredInOrder) {
  start();
  Client c(port_, {}, 4096);
  c.hello();
  constexpr int kPings = 2000;
  for (int i = 0; i < kPings; ++i) c.request(i, "ping");
  int next = 0;
  while (next < kPings) {
    auto frame = c.read_json();
    ASSERT_TRUE(frame.is_object());
    ASSERT_EQ(frame.at("id"), next) << frame;
    ASSERT_EQ(frame.at("result"), true);
    ++next;
    if (next % 100 == 0) std::this_thread::sleep_for(5ms);
  }
  c.request("after", "ping");
  EXPECT_EQ(c.read(), R"({"id":"after","result":true})");
}

TEST_F(Transport, AHelloLargerThanAFewKibIsRefusedUnread) {
  start();
  Client big(port_);
  // The bridge closes the connection once the hello has passed its limit, which can be before
  // the client has written all of it: the write may then end in a broken pipe or a reset.
  try {
    big.send(R"({"type":"hello","version":1,"pad":")" + std::string(16 * 1024, ' ') + R"("})");
  } catch (const boost::system::system_error& e) {
    EXPECT_TRUE(e.code() == boost::asio::error::broken_pipe || e.code() == boost::asio::error::connection_reset)
        << e.what();
  }
  EXPECT_EQ(big.read(), std::nullopt);
  EXPECT_FALSE(big.timed_out());
  // After the hello, messages as large as before are read.
  Client c(port_);
  c.hello();
  const std::string id(1 << 20, 'i');
  c.request(Json(id), "ping");
  EXPECT_EQ(c.read(), R"({"id":")" + id + R"(","result":true})");
}

// A written answer becomes the reply's "result" unchanged: the frame is the text that the
// same answer as a tree gives, also for answers written to the socket piece by piece.
TEST_F(Transport, WrittenAnswersArePlacedIntoTheReplyAsTheyAre) {
  start();
  Client c(port_);
  c.hello();
  for (const std::int64_t size : {0, 3, 3 << 20}) {
    const object id{{"z", 1}, {"a", size}};
    c.request(id, "runtime", object{{"action", "written"}, {"data", object{{"session", "s"}, {"size", size}}}});
    // Read at once: a client that leaves a reply unread for the slow-consumer period is let go.
    const auto reply = c.read();
    boost::json::array bytes;
    for (std::int64_t i = 0; i < size; ++i) bytes.emplace_back(i % 256);
    const auto expected = common::json::write(object{{"id", id}, {"result", std::move(bytes)}});
    ASSERT_TRUE(reply.has_value()) << size;
    EXPECT_EQ(reply->size(), expected.size()) << size;
    EXPECT_TRUE(*reply == expected) << size;
  }
}

// One producer (a shared terminal's reader thread) sends every event to two clients of one
// session. A stops reading: B's events keep flowing, and A is closed as a slow consumer,
// because its queue stays full past the bound or because its event buffer overflows.
TEST_F(Transport, AClientThatStopsReadingNeverDelaysAnother) {
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::size_t frames;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"queue full past the bound", 300ms, std::size_t{1} << 20, std::size_t{1} << 30},
      {"event buffer full in bytes", 600000ms, std::size_t{1} << 20, std::size_t{1} << 20},
      {"event buffer full in frames", 600000ms, 512, std::size_t{1} << 30},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    slow_consumer_limit_ = test.limit;
    event_buffer_frames_ = test.frames;
    event_buffer_bytes_ = test.bytes;
    start();
    Client a(port_, {}, 4096);
    Client b(port_);
    a.hello();
    b.hello();
    const auto a_key = connection_id(a) + ":t";
    const auto b_key = connection_id(b) + ":t";
    for (auto* c : {&a, &b}) {
      c->request("boot", "runtime", boost::json::parse(R"({"action":"boot","data":{"session":"t"}})"));
      ASSERT_EQ(c->read_json().at("id"), "boot");
    }
    bridge::EventCallback a_sink, b_sink;
    {
      std::lock_guard lock(runtime_.m);
      a_sink = runtime_.callbacks.at(a_key);
      b_sink = runtime_.callbacks.at(b_key);
    }

    constexpr long kAfterClose = 500;
    constexpr long kMaxEvents = 2000000;
    std::atomic<long> sent{0}, received{0};
    std::atomic<bool> a_refused{false}, done{false};
    std::thread terminal([&] {
      const std::string chunk(2048, 'x');
      long closed_at = -1;
      for (long i = 0; i < kMaxEvents && (closed_at < 0 || i < closed_at + kAfterClose); ++i) {
        // Never far ahead of B, so that only A falls behind.
        while (i - received.load() > 64 && !done) std::this_thread::yield();
        if (done) break;
        const object e{{"data", chunk}, {"n", i}};
        if (closed_at < 0 && !a_sink(e)) {
          a_refused = true;
          closed_at = i;
        }
        if (!b_sink(e)) break;
        sent = i + 1;
      }
      done = true;
    });
    bool flowing = true;
    {
      // A stalled B ends its reads; closing A lets a producer that waits for A go.
      Deadline stalled(20s, [&] {
        b.shutdown();
        a.shutdown();
      });
      while (!(done && received == sent)) {
        auto frame = b.read();
        if (!frame) {
          flowing = false;
          break;
        }
        auto value = common::json::parse(*frame);
        if (!value || !value->as_object().contains("event")) continue;
        EXPECT_EQ(value->at("event").at("n").as_int64(), received.load());
        ++received;
      }
      done = true;
      terminal.join();
    }
    EXPECT_TRUE(flowing) << "B stalled after " << received << " events";
    EXPECT_TRUE(a_refused);
    EXPECT_TRUE(a.read_until_closed());
    EXPECT_EQ(a_sink(object{{"late", true}}), common::Status(common::fail("channel closed")));
  }
}

// A client that asks for large answers and reads none: replies and the work behind them wait
// for room in the connection's byte budget instead of piling up in memory, and the connection
// ends as a slow consumer. Each answer is the byte list of a 4 MiB file, about 15 MiB.
TEST_F(Transport, LargeAnswersToAClientThatDoesNotReadStayWithinTheBudget) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own, and the answers take too long to build";
  }
  using test_support::kMiB;
  slow_consumer_limit_ = 500ms;
  start();
  Client c(port_, {}, 4096);
  c.hello();
  const auto cid = connection_id(c);
  constexpr int kRequests = 30;
  const object params{{"action", "written"}, {"data", object{{"session", "s"}, {"size", 4 * kMiB}}}};
  const auto written_calls = [&] {
    std::lock_guard lock(runtime_.m);
    return std::count_if(runtime_.calls.begin(), runtime_.calls.end(),
                         [](const auto& call) { return call.action == "written"; });
  };
  ASSERT_TRUE(test_support::reset_peak());
  const auto before = test_support::resident_bytes();
  for (int i = 0; i < kRequests; ++i) c.request(i, "runtime", params);
  const auto closed = [&] {
    const auto ids = runtime_.stopped_connections();
    return std::find(ids.begin(), ids.end(), cid) != ids.end();
  };
  EXPECT_TRUE(eventually(closed)) << written_calls() << " answers made";
  const auto growth = test_support::peak_resident_bytes() - before;
  if (test_support::kResidentSizeIsOurs) {
    EXPECT_LT(growth, 3 * 32 * kMiB + 64 * kMiB) << growth / kMiB << " MiB";
  }
  EXPECT_LT(written_calls(), kRequests);
}

// One large message: its parse costs a few times its size at most. A long text is read and
// answered; a list of small numbers, whose values would cost eight times its text, can never
// fit into the parse budget and is refused unparsed. The application's budget (1 GiB) takes
// the same rule to messages of 120 MiB, which a Debug build reads too slowly for a test: here
// messages of 8 MiB against a budget of six times that (the figure at full size: the single
// message of bench/bridge/storm_bench.cpp).
TEST_F(Transport, AMessageOfAHundredMegabytesCostsAFewTimesItsSize) {
  using test_support::kMiB;
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  constexpr std::size_t kSize = 8 * kMiB;
  parse_budget_.bytes = 6 * kSize;
  start();
  // {"id":1,"method":"none","params":{"x":<open><fill, repeated><close>}} of kSize bytes.
  const auto message = [&](const std::string& open, const std::string& fill, const std::string& close) {
    const std::string head = R"({"id":1,"method":"none","params":{"x":)" + open;
    const std::string tail = close + "}}";
    std::string block;
    while (block.size() < kMiB) block += fill;
    std::string text = head;
    text.reserve(kSize);
    while (text.size() + block.size() + tail.size() <= kSize) text += block;
    if (fill.size() > 1) text.pop_back();  // the last separator
    return text + tail;
  };
  struct Case {
    const char* name;
    const char* open;
    const char* fill;
    const char* close;
    std::optional<std::string> reply;
  };
  const Case cases[] = {
      {"a long text", "\"", "abcd", "\"", R"({"error":"未知的本地服务方法","id":1})"},
      {"a list of small numbers", "[", "7,", "]", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Client c(port_);
    c.hello();
    auto text = message(test.open, test.fill, test.close);
    // What the reader counts: the text's buffer (at most twice the text) and its parse.
    const auto cost = common::json::parse_cost(text);
    if (test.reply) {
      ASSERT_LE(2 * text.size() + cost, parse_budget_.bytes);
    } else {
      ASSERT_GT(text.size() + cost, parse_budget_.bytes);
    }
    ASSERT_TRUE(test_support::reset_peak());
    const auto before = test_support::resident_bytes();
    c.send(text);
    text = std::string();
    EXPECT_EQ(c.read(120s), test.reply);
    const auto growth = test_support::peak_resident_bytes() - before;
    EXPECT_LT(growth, 4 * kSize) << growth / kMiB << " MiB";
  }
}

// A frame nested far deeper than the reader goes costs a few times its size while it is
// measured and read, however deep: past the depth limit only a count is kept. 4 MiB of "["
// could never fit into the parse budget (here 96 MiB; the application's 1 GiB holds the same
// for 128 MiB) and is refused unparsed (close code 1009); a request of 4 MiB nested 2 million
// levels deep is answered with the nesting error.
TEST_F(Transport, FramesNestedMillionsDeepCostAFewTimesTheirSize) {
  using test_support::kMiB;
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  parse_budget_.bytes = 96 * kMiB;
  start();
  const std::string head = R"({"id":"deep","method":"ping","params":)";
  struct Case {
    const char* name;
    std::function<std::string()> frame;
    std::optional<std::string> reply;  // none: closed with 1009
  };
  const Case cases[] = {
      {"4 MiB of [", [] { return std::string(4 * kMiB, '['); }, std::nullopt},
      {"a request nested 2 million levels",
       [&] {
         const std::size_t depth = (4 * kMiB - head.size() - 1) / 2;
         return head + std::string(depth, '[') + std::string(depth, ']') + "}";
       },
       R"({"error":"请求的嵌套层数超过 128 层：recursion limit exceeded at line 1 column )" +
           std::to_string(head.size() + 129) + R"(","id":"deep"})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Client c(port_);
    c.hello();
    auto frame = test.frame();
    const std::uint64_t size = frame.size();
    const auto cost = common::json::parse_cost(frame);
    if (test.reply) {
      ASSERT_LE(2 * size + cost, parse_budget_.bytes);
    } else {
      ASSERT_GT(size + cost, parse_budget_.bytes);
    }
    ASSERT_TRUE(test_support::reset_peak());
    const auto before = test_support::resident_bytes();
    c.send(frame);
    frame = std::string();
    EXPECT_EQ(c.read(120s), test.reply);
    if (!test.reply) {
      EXPECT_EQ(c.close_code(), 1009u);
    }
    const auto growth = test_support::peak_resident_bytes() - before;
    EXPECT_LE(growth, 4 * size + 16 * kMiB) << growth / kMiB << " MiB";
  }
}

// A request's id is written back as sent and counted in its frame's share of the parse budget,
// the copy the reply writes and its reading included: an id of 250,000 members comes back
// exactly, the process growing by no more than the share; an id that alone would cost more
// than the whole budget (here 128 MiB) is refused unparsed, as any frame that could never fit.
TEST_F(Transport, LargeIdsAreEchoedAndCountedInTheParseBudget) {
  using test_support::kMiB;
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  parse_budget_.bytes = 128 * kMiB;
  start();
  {
    // {"k0":0,"k1":1,…}, written back with its keys in byte order.
    constexpr int kMembers = 250'000;
    std::vector<std::string> keys;
    keys.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i) keys.push_back("k" + std::to_string(i));
    std::string id = "{";
    for (const auto& key : keys) id += "\"" + key + "\":" + key.substr(key.size() - 1) + ",";
    id.back() = '}';
    std::sort(keys.begin(), keys.end());
    std::string echoed = "{";
    for (const auto& key : keys) echoed += "\"" + key + "\":" + key.substr(key.size() - 1) + ",";
    echoed.back() = '}';
    auto frame = R"({"id":)" + id + R"(,"method":"ping"})";
    const std::uint64_t share = frame.size() + common::json::parse_cost(frame);
    ASSERT_LE(share + frame.size(), parse_budget_.bytes);
    const auto expected = R"({"id":)" + echoed + R"(,"result":true})";
    id = echoed = std::string();
    Client c(port_);
    c.hello();
    ASSERT_TRUE(test_support::reset_peak());
    const auto before = test_support::resident_bytes();
    c.send(frame);
    frame = std::string();
    const auto reply = c.read(120s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply == expected) << reply->substr(0, 200);
    // Besides the share: the frame's read buffer and the reply, on both ends.
    const auto growth = test_support::peak_resident_bytes() - before;
    EXPECT_LE(growth, share + 4 * expected.size() + 8 * kMiB) << growth / kMiB << " MiB of a share of " << share / kMiB << " MiB";
  }
  {
    // A list of 4 million small numbers: its value is about 64 MiB, and its copies take the
    // frame past the budget.
    std::string frame = R"({"method":"ping","id":[)";
    frame.reserve(8 * kMiB + 64);
    while (frame.size() < 8 * kMiB) frame += "0,";
    frame.back() = ']';
    frame += "}";
    ASSERT_GT(frame.size() + common::json::parse_cost(frame), parse_budget_.bytes);
    Client c(port_);
    c.hello();
    c.send(frame);
    const auto reply = c.read(120s);
    EXPECT_FALSE(reply) << reply->substr(0, 100);
    EXPECT_EQ(c.close_code(), 1009u);
  }
}

}  // namespace

namespace {

// `text` with every "$cid" replaced by `cid`.
std::string with_cid(std::string text, const std::string& cid) {
  for (auto at = text.find("$cid"); at != std::string::npos; at = text.find("$cid", at + cid.size())) {
    text.replace(at, 4, cid);
  }
  return text;
}

// The next `count` frames, by the text of their string "id".
std::map<std::string, std::string> replies_by_id(Client& c, std::size_t count) {
  std::map<std::string, std::string> replies;
  while (replies.size() < count) {
    auto text = c.read();
    if (!text) break;
    replies[std::string(common::json::parse(*text)->at("id").as_string())] = *text;
  }
  return replies;
}

// Every method of the table, once with no seam wired and once with every seam answering
// with what it was given: a method that reaches another seam, reads its parameters
// differently or lost its not-wired text shows here.
TEST_F(Transport, EveryMethodReachesItsSeamOrAnswersThatItIsNotWired) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const auto not_provided = [](const std::string& method) {
    return R"({"error":"本地服务未提供此功能：)" + method + R"(","id":1})";
  };
  const std::string yes = R"({"id":1,"result":true})";
  const std::string api = R"({"id":1,"result":{"url":"http://127.0.0.1:17860/api"}})";
  struct Case {
    std::string method, params, unwired, wired;
  };
  const Case cases[] = {
      {"agent_workspace_browse", R"({"path":"/p","showHidden":true})", not_provided("agent_workspace_browse"),
       R"({"id":1,"result":{"directory":"/p","entries":[],"home":"hidden","parent":null,"roots":[],"shortcuts":[]}})"},
      {"agent_workspace_create", R"({"path":"/p","name":"n"})", not_provided("agent_workspace_create"),
       R"({"id":1,"result":{"directory":"/p/n in $cid:"}})"},
      {"agent_workspace_info", R"({"session":"s"})", not_provided("agent_workspace_info"),
       R"({"id":1,"result":{"directory":"info s"}})"},
      {"agent_workspace_select", R"({"session":"s","directory":"/d"})", not_provided("agent_workspace_select"),
       R"({"id":1,"result":{"directory":"select s /d"}})"},
      {"api_info", "{}", api, api},
      {"browser", R"({"action":"tools","data":{"session":"s"}})", not_provided("browser"),
       R"({"id":1,"result":"tools $cid:s"})"},
      {"browser", R"({"action":"stop","data":{"session":"s"}})", not_provided("browser"),
       R"({"id":1,"result":{"stopped":true}})"},
      {"chrome_open_debugging", "{}", not_provided("chrome_open_debugging"),
       R"({"id":1,"result":{"browser":"chrome","copied":true,"opened":true,"page":"chrome://inspect/#remote-debugging"}})"},
      {"directory_access_cancel", R"({"requestId":")" + uuid + R"("})", yes, yes},
      {"local_environment_open", "{}", not_provided("local_environment_open"), R"({"id":1,"result":"environment"})"},
      {"mcp_call_tool", R"({"callId":"c","config":{"command":"x"},"call":{"name":"t"}})", not_provided("mcp_call_tool"),
       R"({"id":1,"result":"t on x"})"},
      {"mcp_cancel", R"({"callId":"z"})", yes, yes},
      {"mcp_discover_tools", R"({"config":{"command":"x"}})", not_provided("mcp_discover_tools"),
       R"({"id":1,"result":"tools of x"})"},
      {"ping", "{}", yes, yes},
      {"project_directory_change", "{}", not_provided("project_directory_change"), R"({"id":1,"result":null})"},
      {"project_directory_info", "{}", not_provided("project_directory_info"),
       R"({"id":1,"result":{"directory":"projects"}})"},
      {"runtime", R"({"action":"read","data":{"session":"s"}})", not_provided("runtime"),
       R"({"id":1,"result":{"session":"$cid:s"}})"},
      {"skill_prepare", R"({"transfer":")" + uuid + R"(","action":"probe"})", not_provided("skill_prepare"),
       R"({"id":1,"result":{"archive_entry":"$cid","directory":"","entry":"","ready":true}})"},
      {"skill_remove", R"({"skill_id":"k"})", not_provided("skill_remove"), R"({"id":1,"result":{"removed":"k"}})"},
      {"nope", "{}", R"({"error":"未知的本地服务方法","id":1})", R"({"error":"未知的本地服务方法","id":1})"},
  };

  const auto fixture_routes = routes_;
  routes_ = Fakes{};
  start();
  {
    Client c(port_);
    c.hello();
    for (const auto& test : cases) {
      c.request(1, test.method, boost::json::parse(test.params));
      EXPECT_EQ(c.read(), test.unwired) << test.method << " " << test.params;
    }
  }
  server_.reset();
  ASSERT_TRUE(eventually([&] { return live_routes_.expired(); }));

  routes_ = fixture_routes;
  routes_.agent_workspace_browse = [](const std::optional<std::string>& path, bool hidden)
      -> common::Result<agent_workspace::BrowseAnswer> {
    return agent_workspace::BrowseAnswer{.listing = {.directory = path.value_or("-")},
                                         .home = hidden ? "hidden" : "shown"};
  };
  routes_.agent_workspace_create = [](const std::string& path, const std::string& name, const std::string& scope)
      -> common::Result<agent_workspace::DirectoryAnswer> {
    return agent_workspace::DirectoryAnswer{.directory = path + "/" + name + " in " + scope};
  };
  routes_.agent_workspace_info = [](const std::string& session) -> common::Result<agent_workspace::InfoAnswer> {
    return agent_workspace::InfoAnswer{.directory = "info " + session};
  };
  routes_.agent_workspace_select = [](const std::string& session, const std::string& directory)
      -> common::Result<agent_workspace::DirectoryAnswer> {
    return agent_workspace::DirectoryAnswer{.directory = "select " + session + " " + directory};
  };
  routes_.browser_dispatch = [](const std::string& owner, const std::string& action,
                                const browser::ToolData&) -> bridge::Task<Result> { co_return Json(action + " " + owner); };
  std::vector<std::string> stopped_owners;
  routes_.browser_stop = [&stopped_owners](const std::string& owner)
      -> bridge::Task<common::Result<browser::StopAnswer>> {
    stopped_owners.push_back(owner);
    co_return browser::StopAnswer{.stopped = true};
  };
  routes_.chrome_open_debugging = []() -> common::Result<browser::DebuggingAnswer> {
    return browser::DebuggingAnswer{.copied = true};
  };
  routes_.local_environment_open = []() -> bridge::Task<Result> { co_return Json("environment"); };
  routes_.project_directory_change = []() -> bridge::Task<common::Result<std::optional<project_paths::RootAnswer>>> {
    co_return std::nullopt;
  };
  routes_.project_directory_info = []() -> bridge::Task<common::Result<project_paths::RootAnswer>> {
    co_return project_paths::RootAnswer{.directory = "projects"};
  };
  routes_.mcp_run_stdio = [](const mcp::LocalConfig& config, const mcp::ToolCall& call) -> bridge::Task<Result> {
    co_return Json(call.name + " on " + config.command);
  };
  routes_.mcp_discover_tools = [](const mcp::LocalConfig& config) -> bridge::Task<Result> {
    co_return Json("tools of " + config.command);
  };
  routes_.skill_register_transfer = [](const std::string&, const skills::Step&) -> common::Status { return {}; };
  routes_.skill_cancel = [](const std::string&) -> common::Status { return {}; };
  routes_.skill_extraction_permit = [](bridge::Flag, bridge::Flag) -> bridge::Task<common::Result<std::shared_ptr<void>>> {
    co_return std::make_shared<int>(0);
  };
  routes_.skill_prepare = [](const std::string& owner, const skills::Step&, bridge::Flag, bridge::Flag,
                             std::shared_ptr<void>) -> common::Result<skills::StepAnswer> {
    return skills::StepAnswer{.ready = skills::ReadySkill{.archive_entry = owner}};
  };
  routes_.skill_remove = [](const std::string& skill, std::shared_ptr<void>) -> Result {
    return object{{"removed", skill}};
  };
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  for (const auto& test : cases) {
    c.request(1, test.method, boost::json::parse(test.params));
    EXPECT_EQ(c.read(), with_cid(test.wired, cid)) << test.method << " " << test.params;
  }
  EXPECT_EQ(stopped_owners, std::vector<std::string>{cid + ":s"});
}

// The steps that run as a request arrives answer or act at once, while the session loop is
// still busy with an earlier request; what they let through waits for the loop.
TEST_F(Transport, ReaderStepsActWhileTheSessionLoopIsBusy) {
  routes_.browser_dispatch = [](const std::string& owner, const std::string& action,
                                const browser::ToolData&) -> bridge::Task<common::Result<Json>> {
    co_return Json(action + " " + owner.substr(owner.find(':') + 1));
  };
  routes_.browser_stop = [](const std::string&) -> bridge::Task<common::Result<browser::StopAnswer>> {
    co_return browser::StopAnswer{.stopped = true};
  };
  routes_.skill_cancel = [](const std::string& skill) -> common::Status {
    if (skill == "busy") return common::fail("技能正在使用");
    return {};
  };
  routes_.skill_register_transfer = [](const std::string&, const skills::Step&) -> common::Status {
    return common::fail("传输已存在");
  };
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  c.request("boot", "runtime", boost::json::parse(R"({"action":"boot","data":{"session":"b"}})"));
  ASSERT_EQ(c.read_json().at("id"), "boot");
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto request_alive = std::make_shared<std::atomic<bool>>(true);
  ASSERT_TRUE(access_.register_scope(cid + ":" + uuid, request_alive));

  const OpenAtEnd open_at_end{gate_};
  c.request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  // Queued behind the slow request: a browser request that a later stop cancels, one of
  // another agent session whose id begins with the same text, and a runtime "close".
  c.request("stale", "browser", boost::json::parse(R"({"action":"tools","data":{"session":"a"}})"));
  c.request("other", "browser", boost::json::parse(R"({"action":"tools","data":{"session":"ab"}})"));
  c.request("close", "runtime", boost::json::parse(R"({"action":"close","data":{"session":"b"}})"));
  // Answered by the reader.
  const std::pair<std::string, std::string> at_once[] = {
      {"ping", R"({"id":"ping","result":true})"},
      {"cancel-scope", R"({"id":"cancel-scope","result":true})"},
      {"cancel-call", R"({"id":"cancel-call","result":true})"},
      {"stop", R"({"id":"stop","result":{"stopped":true}})"},
      {"stop-nobody", R"({"error":"Agent 会话编号无效","id":"stop-nobody"})"},
      {"remove-nothing", R"({"error":"技能编号无效","id":"remove-nothing"})"},
      {"remove-busy", R"({"error":"技能正在使用","id":"remove-busy"})"},
      {"probe-refused", R"({"error":"传输已存在","id":"probe-refused"})"},
  };
  c.request("ping", "ping");
  c.request("cancel-scope", "directory_access_cancel", boost::json::parse(R"({"requestId":")" + uuid + R"("})"));
  c.request("cancel-call", "mcp_cancel", boost::json::parse(R"({"callId":"x"})"));
  c.request("stop", "browser", boost::json::parse(R"({"action":"stop","data":{"session":"a"}})"));
  c.request("stop-nobody", "browser", boost::json::parse(R"({"action":"stop","data":{}})"));
  c.request("remove-nothing", "skill_remove", boost::json::parse("{}"));
  c.request("remove-busy", "skill_remove", boost::json::parse(R"({"skill_id":"busy"})"));
  c.request("probe-refused", "skill_prepare",
            boost::json::parse(R"({"transfer":")" + uuid + R"(","action":"probe"})"));
  auto replies = replies_by_id(c, std::size(at_once));
  for (const auto& [id, reply] : at_once) EXPECT_EQ(replies[id], reply) << id;
  EXPECT_FALSE(access_.check_scope(cid + ":" + uuid));
  EXPECT_FALSE(access_.check_scope(cid + ":b"));  // before the "close" leaves the queue
  // After the stop, the agent session's requests run again.
  c.request("fresh", "browser", boost::json::parse(R"({"action":"tools","data":{"session":"a"}})"));

  gate_.open();
  replies = replies_by_id(c, 5);
  EXPECT_EQ(replies["slow"], R"({"id":"slow","result":{"session":")" + cid + R"(:s"}})");
  EXPECT_EQ(replies["stale"], R"({"error":"浏览器操作已取消","id":"stale"})");
  EXPECT_EQ(replies["other"], R"({"id":"other","result":"tools ab"})");
  EXPECT_EQ(replies["close"], R"({"id":"close","result":{"session":")" + cid + R"(:b"}})");
  EXPECT_EQ(replies["fresh"], R"({"id":"fresh","result":"tools a"})");
}

// The bridge asks the runtime's port which actions close their client: such a request cancels
// the client's scope as it arrives, while the loop is still busy; any other leaves it.
TEST_F(Transport, TheRuntimePortSaysWhichActionsCancelTheClientsScope) {
  routes_.runtime_closes = {"finish"};
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  for (const char* session : {"a", "b"}) {
    const std::string boot = std::string(R"({"action":"boot","data":{"session":")") + session + R"("}})";
    c.request(session, "runtime", boost::json::parse(boot));
    ASSERT_EQ(c.read_json().at("id"), session);
  }
  const OpenAtEnd open_at_end{gate_};
  c.request("slow", "runtime", boost::json::parse(R"({"action":"slow","data":{"session":"s"}})"));
  gate_.wait_entered();
  c.request("close", "runtime", boost::json::parse(R"({"action":"close","data":{"session":"a"}})"));
  c.request("finish", "runtime",
            boost::json::parse(R"({"action":"finish","data":{"session":"b"}})"));
  c.request("ping", "ping");
  EXPECT_EQ(c.read(), R"({"id":"ping","result":true})");  // read after both arrived
  EXPECT_TRUE(access_.check_scope(cid + ":a"));
  EXPECT_FALSE(access_.check_scope(cid + ":b"));
  gate_.open();
  EXPECT_EQ(replies_by_id(c, 3).size(), 3u);
}

// The skills port keeps one cancel flag per live transfer: the reader's steps reach it as the
// frames arrive (a probe registers, a cancel sets the flag) and the loop's steps of that
// transfer wait and work with the port's flag; the connection keeps none of its own.
TEST_F(Transport, SkillStepsShareThePortsTransferFlag) {
  std::mutex m;
  std::vector<std::string> owners, cancels, removed;
  std::map<std::string, bridge::Flag> live;           // transfer → flag, as a port keeps them
  std::vector<bridge::Flag> waited_with, prepared_with;  // one per step, in order
  std::vector<bridge::Flag> made;                     // every flag the port made
  routes_.skill_register_transfer = [&](const std::string& owner, const skills::Step& step) -> common::Status {
    std::lock_guard lock(m);
    owners.push_back(owner);
    auto& flag = live[step.transfer.value_or("")];
    if (!flag) made.push_back(flag = std::make_shared<std::atomic<bool>>(false));
    return {};
  };
  routes_.skill_cancel_transfer = [&](const std::string&, const skills::Step& step) {
    std::lock_guard lock(m);
    if (auto it = live.find(step.transfer.value_or("")); it != live.end()) it->second->store(true);
  };
  routes_.skill_transfer_flag = [&](const std::string&, const skills::Step& step) -> bridge::Flag {
    std::lock_guard lock(m);
    auto it = live.find(step.transfer.value_or(""));
    return it != live.end() ? it->second : nullptr;
  };
  routes_.skill_extraction_permit = [&](bridge::Flag, bridge::Flag cancelled)
      -> bridge::Task<common::Result<std::shared_ptr<void>>> {
    {
      std::lock_guard lock(m);
      waited_with.push_back(std::move(cancelled));
    }
    co_return std::make_shared<int>(0);
  };
  // A chunk installs the skill and ends its transfer, as a cancel does; a probe leaves it live.
  routes_.skill_prepare = [&](const std::string&, const skills::Step& step, bridge::Flag flag, bridge::Flag,
                              std::shared_ptr<void>) -> common::Result<skills::StepAnswer> {
    std::lock_guard lock(m);
    prepared_with.push_back(std::move(flag));
    if (step.action != skills::StepAction::probe) live.erase(step.transfer.value_or(""));
    if (step.action != skills::StepAction::chunk) return skills::StepAnswer{};
    return skills::StepAnswer{.ready = skills::ReadySkill{.archive_entry = "a", .directory = "d", .entry = "e"}};
  };
  routes_.skill_cancel = [&](const std::string& skill) -> common::Status {
    std::lock_guard lock(m);
    cancels.push_back(skill);
    return {};
  };
  routes_.skill_remove = [&](const std::string& skill, std::shared_ptr<void>) -> common::Result<Json> {
    std::lock_guard lock(m);
    removed.push_back(skill);
    return object{{"removed", 1}};
  };
  start();
  Client c(port_);
  c.hello();
  const auto cid = connection_id(c);
  const std::string t1 = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string t2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::pair<std::string, std::string> steps[] = {
      {R"({"transfer":")" + t1 + R"(","action":"probe"})", R"({"ready":false})"},
      {R"({"transfer":")" + t1 + R"(","action":"chunk"})", R"({"archive_entry":"a","directory":"d","entry":"e","ready":true})"},
      {R"({"transfer":")" + t1 + R"(","action":"cancel"})", R"({"ready":false})"},
      {R"({"transfer":")" + t2 + R"(","action":"probe"})", R"({"ready":false})"},
      {R"({"transfer":")" + t2 + R"(","action":"cancel"})", R"({"ready":false})"},
      {R"({"transfer":"not-a-uuid","action":"probe"})", R"({"ready":false})"},
  };
  for (const auto& [params, result] : steps) {
    EXPECT_EQ(common::json::write(c.ask("skill_prepare", boost::json::parse(params)).at("result")), result) << params;
  }
  EXPECT_EQ(c.ask("skill_remove", boost::json::parse(R"({"skill_id":"k"})")).at("result"), (object{{"removed", 1}}));

  std::lock_guard lock(m);
  EXPECT_EQ(owners, (std::vector<std::string>{cid, cid}));
  ASSERT_EQ(made.size(), 2u);  // the transfer that is no UUID is not registered
  EXPECT_TRUE(live.empty());
  ASSERT_EQ(prepared_with.size(), 6u);
  ASSERT_EQ(waited_with.size(), 7u);
  const auto& f1 = made[0];
  const auto& f2 = made[1];
  // t1: probe and chunk share the port's flag; the chunk ended the transfer, so the cancel
  // after it finds no live flag and works with a fresh one, which leaves the finished
  // transfer's alone.
  EXPECT_EQ(prepared_with[0], f1);
  EXPECT_EQ(waited_with[0], f1);
  EXPECT_EQ(prepared_with[1], f1);
  EXPECT_FALSE(f1->load());
  EXPECT_NE(prepared_with[2], f1);
  EXPECT_FALSE(prepared_with[2]->load());
  // t2: the reader set the port's flag for the cancel, which the step is given; a cancel step
  // waits for the slot with a flag that is never set.
  EXPECT_EQ(prepared_with[4], f2);
  EXPECT_TRUE(f2->load());
  for (std::size_t cancel : {2u, 4u}) {
    EXPECT_NE(waited_with[cancel], prepared_with[cancel]);
    EXPECT_FALSE(waited_with[cancel]->load());
  }
  // Not a UUID: a fresh flag, not kept.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NE(prepared_with[5], prepared_with[i]);
  EXPECT_FALSE(prepared_with[5]->load());
  // The bridge keeps none of the flags, the port's or its own: only the test's copies are left.
  EXPECT_EQ(f1.use_count(), 5);  // made, waited_with[0] and [1], prepared_with[0] and [1]
  EXPECT_EQ(f2.use_count(), 4);  // made, waited_with[3], prepared_with[3] and [4]
  EXPECT_EQ(prepared_with[5].use_count(), 2);
  for (std::size_t fresh : {2u, 4u, 6u}) EXPECT_EQ(waited_with[fresh].use_count(), 1) << fresh;
  // skill_remove cancels the skill's uploads in the reader and again in the loop.
  EXPECT_EQ(cancels, (std::vector<std::string>{"k", "k"}));
  EXPECT_EQ(removed, std::vector<std::string>{"k"});
  EXPECT_FALSE(waited_with[6]->load());
}

}  // namespace

namespace {

// A job body may use the connection's job bookkeeping as soon as it runs: it is started with
// none of the bookkeeping's locks held.
TEST(Jobs, AJobStartsWithTheLocksReleased) {
  namespace asio = boost::asio;
  using bridge::detail::Job;
  using bridge::detail::Jobs;
  asio::io_context io;
  boost::asio::any_io_executor strand = asio::make_strand(io);
  Jobs jobs(strand);
  std::atomic<bool> alive{true};
  int ran = 0;
  auto run = [](int& ran) -> asio::awaitable<void> {
    ++ran;
    co_return;
  };
  // The body is made, and may start, while the job is admitted.
  const Jobs::Body body = [&](std::shared_ptr<Job>) {
    jobs.cancel_call("another");
    return run(ran);
  };
  test_support::Deadline deadline(5s, [] {
    std::fprintf(stderr, "a job body waited for the job bookkeeping's locks\n");
    std::abort();
  });
  asio::post(strand, [&] {
    EXPECT_EQ(jobs.admit_call("call-1", alive, body), Jobs::Admission::started);
    EXPECT_EQ(jobs.admit_browser("agent", boost::json::value(0), body), Jobs::Admission::started);
  });
  io.run();
  EXPECT_EQ(ran, 2);
}

}  // namespace
