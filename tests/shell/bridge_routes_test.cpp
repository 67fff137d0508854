// The bridge's WebSocket methods reach the modules the shell wires to them: a real bridge on
// 127.0.0.1 (port 0) with the application's routes, under a private HOME.
#include <sys/socket.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bridge/state.hpp"
#include "common/json.hpp"
#include "main/app.hpp"
#include "main/commands.hpp"
#include "temp_home.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::json::object;
using boost::json::value;

// A blocking client of "/v1" with a receive time-out, so that a broken test cannot hang.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set("Origin", "qvxapp://localhost"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/v1");
    ws_.text(true);
    send(R"({"type":"hello","version":1})");
    ready_ = read();
  }

  const std::optional<std::string>& ready() const { return ready_; }

  // The reply to one request: {"id", "result"} or {"error", "id"}, as text.
  std::string ask(const std::string& method, value params) {
    object request{{"id", "r" + std::to_string(++next_)}, {"method", method}, {"params", std::move(params)}};
    send(common::json::write(request));
    return read().value_or("no reply");
  }

 private:
  void send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::optional<std::string> read() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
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

  // Left to the bridge's own answer.
  for (const std::string method : {"mcp_discover_tools", "chrome_open_debugging"}) {
    const auto answer = client.ask(method, object{{"config", object{{"command", "x"}}}});
    EXPECT_NE(answer.find("本地服务尚未接入此功能：" + method), std::string::npos) << answer;
  }
}

}  // namespace
