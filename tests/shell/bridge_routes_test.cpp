// The bridge's WebSocket methods reach the modules the shell wires to them: a real bridge on
// 127.0.0.1 (port 0) with the application's routes, under a private HOME.
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bridge/state.hpp"
#include "common/runtime.hpp"
#include "common/json.hpp"
#include "main/app.hpp"
#include "main/bridge_routes.hpp"
#include "paths/directory_access.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/services.hpp"
#include "main/commands.hpp"
#include "temp_home.hpp"
#include "../support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::json::object;
using boost::json::value;

// A client of "/v1" that has completed its hello; replies as text.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(port) { ready_ = ws_.hello(); }

  const std::optional<std::string>& ready() const { return ready_; }

  // The reply to one request: {"id", "result"} or {"error", "id"}, as text.
  std::string ask(const std::string& method, value params) {
    request("r" + std::to_string(++next_), method, std::move(params));
    return read().value_or("no reply");
  }

  // Sends a request without waiting for its reply.
  void request(const std::string& id, const std::string& method, value params) {
    ws_.request(value(id), method, std::move(params));
  }

  // The next frame, as text; nothing after 10 s.
  std::optional<std::string> read() { return ws_.read(); }

 private:
  test_support::WsClient ws_;
  std::optional<std::string> ready_;
  int next_ = 0;
};

std::string reply(const std::string& id, const value& result) {
  return common::json::write(object{{"id", id}, {"result", result}});
}
std::string failure(const std::string& id, const std::string& error) {
  return common::json::write(object{{"error", error}, {"id", id}});
}

class BridgeRoutes : public testing::Test {
 protected:
  BridgeRoutes() {
    app::register_states(app_);
    auto& state = app_.states.get<bridge::BridgeState>();
    started_ = bridge::start(state, 0);
    port_ = state.bound_port();
  }

  shell_test::TempHome home_;
  app::App app_;
  common::Status started_;
  std::uint16_t port_ = 0;
};

TEST_F(BridgeRoutes, MethodsReachTheirModules) {
  ASSERT_TRUE(started_) << started_.error();
  Client client(port_);
  ASSERT_EQ(client.ready(), R"({"type":"ready","version":1})");

  // Agent runtime: dispatch answers for the client's session key.
  EXPECT_EQ(client.ask("runtime", object{{"action", "read_text"}, {"data", object{{"session", "s1"}}}}),
            failure("r1", "运行环境已关闭"));

  // Agent workspaces: create (inside the request's scope), select, info, browse.
  const auto parent = std::filesystem::canonical(home_.root() / "home");
  const auto created = (parent / "work").string();
  EXPECT_EQ(client.ask("agent_workspace_create", object{{"name", "work"}, {"path", parent.string()}}),
            reply("r2", object{{"directory", created}}));
  EXPECT_TRUE(std::filesystem::is_directory(created));
  EXPECT_EQ(client.ask("agent_workspace_select", object{{"directory", created}, {"session", "a1"}}),
            reply("r3", object{{"directory", created}}));
  EXPECT_EQ(client.ask("agent_workspace_info", object{{"session", "a1"}}),
            reply("r4", object{{"directory", created}}));
  const auto listing = client.ask("agent_workspace_browse", object{{"path", parent.string()}});
  EXPECT_NE(listing.find(R"("id":"r5")"), std::string::npos) << listing;
  EXPECT_NE(listing.find(created), std::string::npos) << listing;

  // Projects root.
  EXPECT_EQ(client.ask("project_directory_info", object{}), reply("r6", object{{"directory", nullptr}}));
  EXPECT_EQ(client.ask("project_directory_change", object{}),
            failure("r7", std::string(app::kProjectChangeUnavailable)));

  // The environment manager: without a main window there is nothing to show.
  EXPECT_EQ(client.ask("local_environment_open", object{}), reply("r8", true));

  // The MCP client: the records are read with its readers (a blank command is refused by
  // the launch before anything is selected).
  EXPECT_EQ(client.ask("mcp_discover_tools", object{{"config", object{{"args", boost::json::array()}}}}),
            failure("r9", "本地 MCP 配置无效: missing field `command`"));
  EXPECT_EQ(client.ask("mcp_discover_tools", object{{"config", object{{"command", "  "}}}}),
            failure("r10", "请输入启动命令"));

  // Left to the bridge's own answer.
  for (const std::string method : {"chrome_open_debugging"}) {
    const auto answer = client.ask(method, object{{"config", object{{"command", "x"}}}});
    EXPECT_NE(answer.find("本地服务尚未接入此功能：" + method), std::string::npos) << answer;
  }
}

// The user of the download question: answers only when the test says so.
struct User {
  explicit User(asio::any_io_executor ex) : answers(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> answers;
  std::atomic<int> asked{0};
};

asio::awaitable<bool> wait_for_answer(std::shared_ptr<User> user) {
  ++user->asked;
  co_return co_await user->answers.async_receive(asio::use_awaitable);
}

// More "boot" requests than the blocking pool has threads, all needing Node.js at once: they
// wait for one question without holding a pool thread, so other blocking work still runs,
// and all of them get its answer.
TEST(BridgeBoot, BootsWaitingForTheDownloadQuestionLeaveTheBlockingPoolFree) {
  shell_test::TempHome home;
  auto runtime_state = std::make_shared<node_runtime::sessions::RuntimeState>();
  auto access = std::make_shared<directory_access::DirectoryAccessState>();
  auto application = std::make_shared<const node_runtime::Application>(node_runtime::Application{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(node_runtime::default_services())});
  auto user = std::make_shared<User>(runtime::global().executor());
  node_runtime::environment::NodeProvision::Hooks hooks;
  hooks.find = [](const std::filesystem::path&) { return std::optional<std::filesystem::path>(); };
  hooks.message = [](const std::filesystem::path&) -> common::Result<std::string> {
    return std::string("下载？");
  };
  hooks.ask = [user](std::string, std::string) { return wait_for_answer(user); };
  hooks.install = [](const std::filesystem::path&, const node_runtime::EventSink&)
      -> common::Result<std::filesystem::path> { return common::fail("refused downloads nothing"); };
  auto provision = std::make_shared<node_runtime::environment::NodeProvision>(hooks);
  bridge::BridgeState state;
  state.set_routes(app::bridge_routes(application, runtime_state, access, nullptr, provision));
  ASSERT_TRUE(bridge::start(state, 0));

  constexpr int kBoots = 20;  // the blocking pool has 16 threads
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kBoots; ++i) {
    auto& client = *clients.emplace_back(std::make_unique<Client>(state.bound_port()));
    ASSERT_EQ(client.ready(), R"({"type":"ready","version":1})");
    client.request("b" + std::to_string(i), "runtime",
                   object{{"action", "boot"},
                          {"data", object{{"session", "s" + std::to_string(i)},
                                          {"project", "p" + std::to_string(i)}}}});
  }
  while (provision->waiting() < kBoots) std::this_thread::yield();

  // Other blocking work still runs: a job of its own and a bridge method that uses the pool.
  auto job = [] { return 7; };
  auto blocking = [](decltype(job) f) -> asio::awaitable<int> {
    co_return co_await runtime::blocking(std::move(f));
  };
  EXPECT_EQ(asio::co_spawn(runtime::global().executor(), blocking(job), asio::use_future).get(), 7);
  Client other(state.bound_port());
  const auto home_folder = (home.root() / "home").string();
  const auto listing = other.ask("agent_workspace_browse", object{{"path", home_folder}});
  EXPECT_NE(listing.find(R"("id":"r1","result")"), std::string::npos) << listing;

  user->answers.try_send(boost::system::error_code{}, false);
  for (int i = 0; i < kBoots; ++i) {
    EXPECT_EQ(clients[i]->read(), failure("b" + std::to_string(i), "已取消安装 Node.js"));
  }
  EXPECT_EQ(user->asked.load(), 1);
}

}  // namespace
