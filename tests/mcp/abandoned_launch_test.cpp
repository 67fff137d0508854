// A launch whose caller leaves while the runtime selections still probe executables: the probe
// that runs is killed at once and no further one starts, so a bridge client that closes its
// connection during a discovery does not keep the discovery (and the connection's teardown)
// waiting for probes that can take half a minute.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../shell/temp_home.hpp"
#include "../support/ws_client.hpp"
#include "bridge/state.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/settings.hpp"
#include "common/json.hpp"
#include "app/bridge_routes.hpp"
#include "node_runtime/services.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "paths/directory_access.hpp"
#include "support.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  fs::permissions(file, fs::perms::owner_all);
}

// One line per run of a fake runtime: its process id and its first argument.
std::vector<std::pair<pid_t, std::string>> runs(const fs::path& log) {
  std::vector<std::pair<pid_t, std::string>> out;
  std::ifstream in(log);
  pid_t pid = 0;
  std::string first;
  while (in >> pid >> first) out.emplace_back(pid, first);
  return out;
}

TEST(AbandonedLaunch, AClientLeavingADiscoveryEndsTheRuntimeProbesAtOnce) {
  shell_test::TempHome home;
  const auto bin = home.root() / "bin";
  const auto log = home.root() / "runs";
  // The configured Node.js answers its version probe (and would never answer an npm or npx
  // check, which a selection does not run); the configured Python's probe run and package run
  // (each started with -P before its script, at the same time) never answer (8 s). The two
  // selections run at the same time.
  write_file(bin / "node",
             "#!/bin/sh\n"
             "echo \"$$ $1\" >> '" + log.string() + "'\n"
             "if [ \"$1\" = -p ]; then\n"
             "  printf '{\"version\":\"22.12.0\",\"path\":\"%s\"}\\n' \"$0\"; exit 0\n"
             "fi\n"
             "exec sleep 60\n");
  write_file(bin / "node_modules/npm/bin/npm-cli.js", "");
  write_file(bin / "node_modules/npm/bin/npx-cli.js", "");
  write_file(bin / "python3",
             "#!/bin/sh\n"
             "echo \"$$ $1\" >> '" + log.string() + "'\n"
             "exec sleep 60\n");
  auto settings = local_environment::config_path();
  ASSERT_TRUE(settings) << settings.error();
  fs::create_directories(settings->parent_path());
  std::ofstream(*settings) << common::json::write(
      json::object{{"node", (bin / "node").string()}, {"python", (bin / "python3").string()}});

  // The application's selections, watched: how many are under way.
  auto running = std::make_shared<std::atomic<int>>(0);
  auto finished = std::make_shared<std::atomic<int>>(0);
  mcp::Dependencies app = mcp::default_application();
  app.selected = [running, finished](std::string_view kind, sys::child::Registry* children) {
    ++*running;
    auto chosen = local_environment::selected(
        kind, local_environment::ProbeLimits{.children = children});
    --*running;
    ++*finished;
    return chosen;
  };

  auto runtime_state = std::make_shared<node_runtime::sessions::RuntimeState>();
  auto access = std::make_shared<paths::directory_access::DirectoryAccessState>();
  auto runtime = std::make_shared<const node_runtime::Dependencies>(node_runtime::Dependencies{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(node_runtime::default_services())});
  bridge::BridgeState state;
  state.set_ports(app::bridge_ports(runtime, runtime_state, access, nullptr, nullptr, nullptr,
                                      std::make_shared<const mcp::Dependencies>(app)));
  ASSERT_TRUE(bridge::start(state, 0));
  test_support::WsClient client(state.bound_port());
  ASSERT_EQ(client.hello(), R"({"type":"ready","version":1})");
  client.request("d1", "mcp_discover_tools",
                 json::object{{"config", json::object{{"command", "node"},
                                                      {"args", json::array{"server.js"}}}}});

  // Node.js has answered and the Python probe is under way, then the client leaves.
  const auto firsts = [&] {
    std::multiset<std::string> out;
    for (const auto& [pid, first] : runs(log)) out.insert(first);
    return out;
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((runs(log).size() < 3 || finished->load() < 1) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(firsts(), (std::multiset<std::string>{"-P", "-P", "-p"}));
  client.close_socket();

  // Long before any probe's own time limit: the selection returns and its children are gone.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const auto all_gone = [&] {
    for (const auto& [pid, first] : runs(log)) {
      if (!test_support::ended_within(pid, 0ms)) return false;
    }
    return true;
  };
  while (!(finished->load() >= 2 && running->load() == 0 && all_gone()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(running->load(), 0) << "a selection still probes";
  EXPECT_TRUE(all_gone());
  // Nothing was probed after the client left, and no npm or npx check at all.
  EXPECT_EQ(firsts(), (std::multiset<std::string>{"-P", "-P", "-p"}));
  EXPECT_EQ(finished->load(), 2);
  EXPECT_TRUE(mcp_test::teardowns_ended(state));
}

}  // namespace
