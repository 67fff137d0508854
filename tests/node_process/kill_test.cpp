// "kill" under pressure: many kills of one terminal, and kills racing a shell's next command.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../support/thread_limit.hpp"
#include "../support/time_scale.hpp"
#include "node_runtime/process/actions.hpp"
#include "support.hpp"
#include "sys/orphans.hpp"

extern char** environ;

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// As the application does: orphans of the trees started here come back to this process.
const bool kSubreaper = sys::orphans::become_subreaper();

class Kill : public testing::Test {
 protected:
  Kill() : host(std::make_shared<FakeHost>(dir.path())) {}

  common::Result<json::value> sh(const std::string& id, const std::string& script) {
    json::object params;
    params["id"] = id;
    params["command"] = "/bin/sh";
    params["args"] = json::array{"-c", script};
    return via_json::spawn(host, "conn:a", params, false);
  }

  bool kill(const std::string& id) {
    json::object params;
    params["id"] = id;
    const auto answer = via_json::kill(*host, "conn:a", json::value(params));
    return answer && *answer == json::value(true);
  }

  pid_t pid_of(const std::string& id) {
    auto found = process::find(*host, "conn:a", id);
    return found && *found ? static_cast<pid_t>(*(*found)->pid) : 0;
  }

  TempDir dir;
  std::shared_ptr<FakeHost> host;
};

// Terminals whose child ignores SIGHUP, each killed over and over from several threads: every
// child has at most one hang-up sequence, so the threads of the program stay bounded.
TEST_F(Kill, KillStormStartsOneHangUpSequencePerChild) {
  constexpr int kTerminals = 4;
  constexpr int kKillers = 8;
  constexpr int kKillsPerKiller = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kTerminals; ++i) {
    ids.push_back("stubborn" + std::to_string(i));
    ASSERT_TRUE(sh(ids.back(), "trap '' HUP; echo ready; exec sleep 300"));
  }
  for (const auto& id : ids) ASSERT_TRUE(host->wait_output(id, "ready"));

  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> killers;
  for (int k = 0; k < kKillers; ++k) {
    killers.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kKillsPerKiller; ++n) {
        if (!kill(ids[static_cast<std::size_t>(n + k) % ids.size()])) ++refused;
      }
    });
  }
  std::size_t peak = 0;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, thread_limit::tasks());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Everything that runs now, the test's own threads and each terminal's reader and waiter
  // included.
  const std::size_t base = thread_limit::tasks();
  go = true;
  for (auto& t : killers) t.join();
  // The sequences of the last kills are still running: the peak covers all of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  sampler.join();

  RecordProperty("peak_threads", std::to_string(peak));
  RecordProperty("base_threads", std::to_string(base));
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(peak, base + kTerminals + 64) << "base " << base;
  // The children ignore the hang-up and stay registered until they end by themselves.
  for (const auto& id : ids) {
    const pid_t pid = pid_of(id);
    ASSERT_GT(pid, 0) << id;
    EXPECT_TRUE(test_support::running(pid)) << id;
    ::kill(pid, SIGKILL);
  }
  for (const auto& id : ids) {
    EXPECT_EQ(host->wait_exit(id), 1) << id;
    EXPECT_EQ(host->events(id, "exit").size(), 1u) << id;
  }
  // Every sequence ends with its child.
  EXPECT_TRUE(test_support::wait_until([&] {
    return thread_limit::tasks() <= base - 2 * kTerminals;
  })) << thread_limit::tasks()
      << " threads, base " << base;
}

}  // namespace
