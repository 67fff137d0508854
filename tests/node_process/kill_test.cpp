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
#include "node_runtime/process/process.hpp"
#include "support.hpp"
#include "sys/orphans.hpp"

extern char** environ;

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// As the application does: orphans of the trees started here come back to this process.
const bool kSubreaper = sys::orphans::become_subreaper();

class Kill : public ShellTest {
 protected:
  bool kill(const std::string& id) {
    json::object params;
    params["id"] = id;
    const auto answer = via_json::kill(*host, "conn:a", json::value(params));
    return answer && *answer == json::value(true);
  }
};

// A few busy loops, for as long as the object lives.
class CpuLoad {
 public:
  CpuLoad() {
    constexpr int kLoops = 4;
    char sh[] = "/bin/sh";
    char flag[] = "-c";
    char loop[] = "while :; do :; done";
    char* argv[] = {sh, flag, loop, nullptr};
    for (int i = 0; i < kLoops; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0)
        pids_.push_back(pid);
    }
  }
  ~CpuLoad() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

 private:
  std::vector<pid_t> pids_;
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

// A shell killed ("kill", or its session stopping) while it waits for its command never goes
// on to the next one: it reports no success and prints nothing more, also on a busy machine.
TEST_F(Kill, KilledShellRunsNothingAfterTheKill) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 25;  // per worker
  const CpuLoad load;
  std::atomic<int> failed_spawns{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 17u);
      std::uniform_int_distribution<int> delay_ms(0, 300);
      for (int r = 0; r < kRounds; ++r) {
        const std::string id = "cmd-" + std::to_string(w) + "-" + std::to_string(r);
        if (!sh(id, "sleep 300 & sleep 300; echo never")) {
          ++failed_spawns;
          continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        if (r % 2 == 0) {
          kill(id);
        } else {
          // As a stopping session ends its processes.
          auto found = process::find(*host, "conn:a", id);
          if (found && *found) process::end({&*found, 1}, std::chrono::milliseconds(500));
        }
        host->wait_exit(id);
      }
    });
  }
  for (auto& t : workers) t.join();

  EXPECT_EQ(failed_spawns.load(), 0);
  // By the way it was ended: "kill", session stop.
  int went_on[2] = {0, 0};
  int succeeded[2] = {0, 0};
  for (int w = 0; w < kWorkers; ++w) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = "cmd-" + std::to_string(w) + "-" + std::to_string(r);
      const auto exits = host->events(id, "exit");
      ASSERT_EQ(exits.size(), 1u) << id;
      if (exits[0].body.at("code") == json::value(0)) ++succeeded[r % 2];
      if (host->output(id).find("never") != std::string::npos) ++went_on[r % 2];
    }
  }
  for (int way = 0; way < 2; ++way) {
    const char* name = way == 0 ? "kill" : "session stop";
    EXPECT_EQ(went_on[way], 0) << name << ", of " << kWorkers * kRounds / 2;
    EXPECT_EQ(succeeded[way], 0) << name << ", of " << kWorkers * kRounds / 2;
  }
}

}  // namespace
