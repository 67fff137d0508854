// The bridge's WebSocket methods reach the modules the shell wires to them: a real bridge on
// 127.0.0.1 (port 0) with the application's routes, under a private HOME.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bridge/server.hpp"
#include "bridge/state.hpp"
#include "common/runtime.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "app/app.hpp"
#include "app/bridge_routes.hpp"
#include "paths/directory_access.hpp"
#include "node_runtime/environment/provision.hpp"
#include "node_runtime/services.hpp"
#include "app/commands.hpp"
#include "paths/directory_access.hpp"
#include "node_runtime/services.hpp"
#include "project_paths/project_paths.hpp"
#include "temp_home.hpp"
#include "../support/deadline.hpp"
#include "../support/fake_file_chooser.hpp"
#include "../support/main_thread.hpp"
#include "../support/time_scale.hpp"
#include "../support/ws_client.hpp"
#include "node_runtime/dispatch.hpp"
#include "project_paths/project_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::json::object;
using boost::json::value;

// A client of "/v1" that has completed its hello; replies as text.
class Client {
 public:
  // `receive_buffer` (bytes, 0 for the system's default) limits what the socket holds unread.
  explicit Client(std::uint16_t port, int receive_buffer = 0)
      : ws_(port, {"Origin: qvxapp://localhost"}, receive_buffer) {
    ready_ = ws_.hello();
  }

  const std::optional<std::string>& ready() const { return ready_; }

  // The reply to one request: {"id", "result"} or {"error", "id"}, as text.
  std::string ask(const std::string& method, value params) {
    request("r" + std::to_string(++next_), method, std::move(params));
    return read().value_or("no reply");
  }

  // The same, passing over event frames that arrive first: a process started by the request
  // may print before its reply is written.
  std::string ask_past_events(const std::string& method, value params) {
    request("r" + std::to_string(++next_), method, std::move(params));
    for (;;) {
      auto frame = read();
      if (!frame) return "no reply";
      if (!frame->starts_with(R"({"event":)")) return *frame;
    }
  }

  // Sends a request without waiting for its reply.
  void request(const std::string& id, const std::string& method, value params) {
    ws_.request(value(id), method, std::move(params));
  }

  // The next frame, as text; nothing after 10 s.
  std::optional<std::string> read() { return ws_.read(); }

  // Ends the connection (from any thread): a read in progress ends.
  void close() { ws_.shutdown(); }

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
            failure("r7", std::string(app::kNoFileDialogs)));

  // The environment manager: without a main window there is nothing to show.
  EXPECT_EQ(client.ask("local_environment_open", object{}), reply("r8", true));

  // The MCP client: the records are read with its readers (a blank command is refused by
  // the launch before anything is selected).
  EXPECT_EQ(client.ask("mcp_discover_tools", object{{"config", object{{"args", boost::json::array()}}}}),
            failure("r9", "本地 MCP 配置无效: missing field `command`"));
  EXPECT_EQ(client.ask("mcp_discover_tools", object{{"config", object{{"command", "  "}}}}),
            failure("r10", "请输入启动命令"));

  // Browser control: a call needs an earlier "tools" of its agent session; a stop of a session
  // that never started answers that nothing was stopped.
  EXPECT_EQ(client.ask("browser", object{{"action", "call"}, {"data", object{{"session", "a1"}}}}),
            failure("r11", "浏览器工具尚未初始化，请重新发送任务"));
  EXPECT_EQ(client.ask("browser", object{{"action", "stop"}, {"data", object{{"session", "a1"}}}}),
            reply("r12", object{{"stopped", false}}));

  // Skills in the skills directory of this HOME: nothing to remove yet.
  EXPECT_EQ(client.ask("skill_remove", object{{"skill_id", "s-1"}}), reply("r13", object{{"removed", 0}}));
}

constexpr const char* kFakeNode =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo 'v22.12.0' ;;\n"
    "esac\n";

// The projects root chosen through the bridge: the folder dialog is the application's (a fake
// one here, on a main thread of its own), and an agent session may open while it is open.
TEST_F(BridgeRoutes, ProjectRootChange) {
  ASSERT_TRUE(started_) << started_.error();
  test_support::FakeMainThread main_thread;
  test_support::FakeFileChooser chooser;
  app_.file_chooser = [&chooser] { return static_cast<desktop::FileChooser*>(&chooser); };
  const auto bin = home_.root() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "node") << kFakeNode;
  std::ofstream(bin / "npm");
  std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const auto old_root = home_.root() / "projects";
  const auto new_root = home_.root() / "chosen";
  std::filesystem::create_directories(old_root);
  std::filesystem::create_directories(new_root);
  const auto config = home_.root() / "config/ai.quorvane.desktop/projects.json";
  ASSERT_TRUE(project_paths::write_config(config, old_root, false));
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string config_before = read(config);

  Client page(port_);
  Client agent(port_);
  ASSERT_TRUE(page.ready() && agent.ready());

  // Cancelled in the folder dialog: null.
  page.request("c1", "project_directory_change", object{});
  const auto shown = chooser.answer(std::optional<std::string>());
  EXPECT_EQ(shown.dialog.title, "选择项目保存位置");
  EXPECT_EQ(page.read(), reply("c1", nullptr));

  // While the dialog is open an agent session boots; the change then refuses.
  page.request("c2", "project_directory_change", object{});
  chooser.wait_shown(2);
  const auto booted = agent.ask("runtime", object{{"action", "boot"},
                                                  {"data", object{{"session", "s1"},
                                                                  {"project", "demo"},
                                                                  {"includeEnvironment", false}}}});
  EXPECT_NE(booted.find(R"("id":"r1","result":{)"), std::string::npos) << booted;
  chooser.answer(std::optional<std::string>(new_root.string()));
  EXPECT_EQ(page.read(), failure("c2", "请先关闭所有代码项目，再更改项目根目录"));
  EXPECT_EQ(read(config), config_before);
  EXPECT_TRUE(std::filesystem::is_empty(new_root));

  // With the session closed the change goes through and the project folder moves along.
  EXPECT_EQ(agent.ask("runtime", object{{"action", "close"}, {"data", object{{"session", "s1"}}}}),
            reply("r2", true));
  page.request("c3", "project_directory_change", object{});
  chooser.answer(std::optional<std::string>(new_root.string()));
  const auto canonical = std::filesystem::canonical(new_root).string();
  EXPECT_EQ(page.read(), reply("c3", object{{"directory", canonical}}));
  EXPECT_EQ(read(config), R"({"default":false,"directory":")" + canonical + R"("})");
  EXPECT_TRUE(std::filesystem::exists(new_root / ".quorvane-projects.json"));
  ::setenv("PATH", path.c_str(), 1);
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
  auto access = std::make_shared<paths::directory_access::DirectoryAccessState>();
  auto application = std::make_shared<const node_runtime::Dependencies>(node_runtime::Dependencies{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(node_runtime::default_services())});
  auto user = std::make_shared<User>(common::runtime::global().executor());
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
  state.set_ports(app::bridge_ports(application, runtime_state, access, nullptr, provision));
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
    co_return co_await common::runtime::blocking(std::move(f));
  };
  EXPECT_EQ(
      asio::co_spawn(common::runtime::global().executor(), blocking(job), asio::use_future).get(),
      7);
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

using test_support::Deadline;

// A bridge with the application's routes over a real agent runtime (Node.js is a small
// script) whose slow-consumer bound is short.
class SharedTerminal : public testing::Test {
 protected:
  SharedTerminal() {
    app::register_states(app_);
    const auto bin = home_.root() / "bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "node") << "#!/bin/sh\ncase \"$1\" in --version) echo v22.12.0 ;; esac\n";
    std::filesystem::permissions(bin / "node", std::filesystem::perms::owner_all);
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    const auto projects = home_.root() / "projects";
    std::filesystem::create_directories(projects);
    auto config = project_paths::config();
    if (config) config_written_ = project_paths::write_config(*config, projects, false);

    bridge::ServerOptions options;
    options.port = 0;
    options.upstream_url = "http://127.0.0.1:9/api";
    options.web_origins = std::vector<std::string>{};
    options.slow_consumer_limit = std::chrono::milliseconds(300);
    // The application's access state, not owned here: the test outlives every connection.
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access(
        std::shared_ptr<void>(), &app_.states.get<paths::directory_access::DirectoryAccessState>());
    auto routes = app::bridge_ports(app_.runtime, app_.runtime_state, access);
    routes_ = routes;
    options.ports = std::move(routes);
    server_ = std::make_unique<bridge::Server>(std::move(options));
    started_ = server_->start();
  }
  ~SharedTerminal() override {
    server_.reset();
    for (int i = 0; i < 1000 && !routes_.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(routes_.expired());
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  std::size_t runtime_clients() {
    auto table = app_.runtime_state->sessions.lock();
    return table ? (*table)->size() : 0;
  }

  // The runtime session keys of the table.
  std::vector<std::string> runtime_keys() {
    std::vector<std::string> keys;
    auto table = app_.runtime_state->sessions.lock();
    if (table) {
      for (const auto& [key, session] : **table) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  shell_test::TempHome home_;
  app::App app_;
  std::string old_path_;
  common::Status config_written_ = common::fail("no configuration directory");
  std::unique_ptr<bridge::Server> server_;
  std::weak_ptr<const bridge::Ports> routes_;
  common::Status started_;
};

// A and B opened one folder; a process prints without end and its output goes to both. A stops
// reading: B's output keeps flowing, and A is disconnected as a slow consumer, which detaches
// it from the folder's session.
TEST_F(SharedTerminal, AClientThatStopsReadingNeverStallsAnothersOutput) {
  ASSERT_TRUE(config_written_) << config_written_.error();
  ASSERT_TRUE(started_) << started_.error();
  Client a(server_->port(), 4096);
  Client b(server_->port());
  ASSERT_TRUE(a.ready() && b.ready());
  const value boot = object{{"action", "boot"}, {"data", object{{"includeEnvironment", false}, {"project", "p"}, {"session", "s"}}}};
  const auto a_boot = a.ask("runtime", boot);
  ASSERT_NE(a_boot.find(R"("shared":false)"), std::string::npos) << a_boot;
  const auto b_boot = b.ask("runtime", boot);
  ASSERT_NE(b_boot.find(R"("shared":true)"), std::string::npos) << b_boot;
  const auto spawned = a.ask_past_events("runtime", object{{"action", "spawn"},
                                               {"data", object{{"args", {"-c", "yes 0123456789abcdefghijklmnopqrstuvwxyz"}},
                                                               {"command", "sh"}, {"id", "flood"}, {"session", "s"}}}});
  ASSERT_EQ(spawned, reply("r2", true));

  // B reads on until A has been detached, and a good deal of output after that.
  constexpr std::size_t kAfter = 4u << 20;
  constexpr std::size_t kLimit = 1u << 30;
  std::size_t read = 0;
  std::size_t detached_at = 0;
  bool flowing = true;
  {
    // A stalled B ends its reads; closing A lets a reader thread that waits for A go.
    Deadline stalled(std::chrono::seconds(30), [&] {
      b.close();
      a.close();
    });
    while (read < kLimit && (detached_at == 0 || read < detached_at + kAfter)) {
      const auto frame = b.read();
      if (!frame) {
        flowing = false;
        break;
      }
      if (frame->find(R"("type":"output")") == std::string::npos) continue;
      read += frame->size();
      if (detached_at == 0 && runtime_clients() == 1) detached_at = read;
    }
  }
  EXPECT_TRUE(flowing) << "B's output stopped after " << read << " bytes";
  EXPECT_NE(detached_at, 0u) << "A was never disconnected";

  bool closed = false;
  {
    Deadline open(std::chrono::seconds(10), [&] { a.close(); });
    while (a.read()) {
    }
    closed = !open.expired();
  }
  EXPECT_TRUE(closed) << "A is still connected";
}

// A client's runtime sessions end with its connection, whether it closed them or not: its keys
// leave the runtime, a call for one answers as a closed session and its directory-access
// scope is released, while another client of the same folder keeps the session.
TEST_F(SharedTerminal, AClientsRuntimeSessionsEndWhenItGoes) {
  ASSERT_TRUE(config_written_) << config_written_.error();
  ASSERT_TRUE(started_) << started_.error();
  auto a = std::make_unique<Client>(server_->port());
  Client b(server_->port());
  ASSERT_TRUE(a->ready() && b.ready());
  const auto boot = [](const char* session, const char* project) -> value {
    return object{
        {"action", "boot"},
        {"data",
         object{{"includeEnvironment", false}, {"project", project}, {"session", session}}}};
  };
  ASSERT_NE(a->ask("runtime", boot("s", "p")).find(R"("shared":false)"), std::string::npos);
  ASSERT_NE(a->ask("runtime", boot("t", "q")).find(R"("shared":false)"), std::string::npos);
  ASSERT_NE(a->ask("runtime", boot("u", "u")).find(R"("shared":false)"), std::string::npos);
  EXPECT_EQ(a->ask("runtime", object{{"action", "close"}, {"data", object{{"session", "u"}}}}),
            reply("r4", true));
  const auto a_keys = runtime_keys();
  ASSERT_EQ(a_keys.size(), 2u);
  ASSERT_NE(b.ask("runtime", boot("s", "p")).find(R"("shared":true)"), std::string::npos);
  auto& access = app_.states.get<paths::directory_access::DirectoryAccessState>();
  for (const auto& key : a_keys) EXPECT_TRUE(access.check_scope(key)) << key;

  a->close();
  a.reset();
  EXPECT_TRUE(test_support::wait_until([&] { return runtime_clients() == 1; }));
  const auto left = runtime_keys();
  ASSERT_EQ(left.size(), 1u);
  for (const auto& key : a_keys) {
    EXPECT_NE(key, left.front());
    const auto answer =
        node_runtime::dispatch(*app_.runtime, "initialization_status", key, object{}, std::nullopt);
    EXPECT_EQ(answer ? std::string("an answer") : answer.error(), "运行环境已关闭") << key;
    EXPECT_FALSE(access.check_scope(key)) << key;
  }
  EXPECT_TRUE(access.check_scope(left.front()));
  EXPECT_EQ(b.ask("runtime",
                  object{{"action", "initialization_status"}, {"data", object{{"session", "s"}}}}),
            reply("r2", object{{"initialized", false}, {"initializing", false}}));
}

}  // namespace
