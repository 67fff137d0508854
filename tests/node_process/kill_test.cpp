// "kill" under pressure: many kills of one terminal, and kills racing a shell's next command;
// and the end of commands that SIGHUP does not end.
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
#include "sys/process_tree.hpp"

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

  // An interactive bash that handles SIGHUP by a trap and goes on with a loop of builtins (at
  // its prompt a trapped hang-up ends its input, and bash exits); prints "ready".
  bool trapping_shell(const std::string& id) {
    json::object params;
    params["id"] = id;
    params["command"] = "bash";
    if (!via_json::spawn(host, "conn:a", json::value(params), false)) return false;
    json::object input;
    input["id"] = id;
    input["text"] = "trap 'echo got-hup' HUP; echo re''ady; while :; do read -t 1 line; done\n";
    return via_json::input(*host, "conn:a", json::value(input)).has_value();
  }

  // The processes still running in the session that `leader` led.
  static std::vector<pid_t> session_members(pid_t leader) {
    std::vector<pid_t> found;
    for (const auto& e : sys::process_tree::snapshot()) {
      if (e.sid == leader && test_support::running(e.pid)) found.push_back(e.pid);
    }
    return found;
  }

  static long long since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
  }

  // The stated bound within which "kill" and a session's end finish a command.
  static constexpr std::chrono::milliseconds kEndBound{5000};
  static_assert(process::kHangUpTime + process::kStopPatience < kEndBound);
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

// Interactive shells that handle SIGHUP and stay at their prompt, each killed over and over
// from several threads: every child has at most one hang-up sequence, so the threads of the
// program stay bounded, and the sequence ends each of them. The kills (each one stops the child
// and reads the process table) are enough to exceed the bound several times over were each to
// start a sequence, and few enough to be through well within a sequence's 3.1 s on a busy
// machine and under the thread sanitizer.
TEST_F(Kill, KillStormStartsOneHangUpSequencePerChild) {
  constexpr int kTerminals = 4;
  constexpr int kKillers = 8;
  constexpr int kKillsPerKiller = 30;
  static_assert(kKillers * kKillsPerKiller > 3 * (kTerminals + 64));
  std::vector<std::string> ids;
  for (int i = 0; i < kTerminals; ++i) {
    ids.push_back("stubborn" + std::to_string(i));
    ASSERT_TRUE(trapping_shell(ids.back()));
  }
  std::vector<pid_t> pids;
  for (const auto& id : ids) {
    ASSERT_TRUE(host->wait_output(id, "ready")) << id;
    pids.push_back(pid_of(id));
    ASSERT_GT(pids.back(), 0) << id;
  }

  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> killers;
  for (int k = 0; k < kKillers; ++k) {
    killers.emplace_back([&, k] {
      while (!go) std::this_thread::yield();
      for (int n = 0; n < kKillsPerKiller; ++n) {
        json::object params;
        params["id"] = ids[static_cast<std::size_t>(n + k) % ids.size()];
        // True while the child is registered, false once its sequence has ended it.
        if (!via_json::kill(*host, "conn:a", json::value(params))) ++failed;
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
  // The sequences of the last kills may still be running: the peak covers all of them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  sampler.join();

  RecordProperty("peak_threads", std::to_string(peak));
  RecordProperty("base_threads", std::to_string(base));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(peak, base + kTerminals + 64) << "base " << base;
  // The shells survive their hang-ups; the end of the sequence kills them.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(host->wait_exit(ids[i]), 1) << ids[i];
    EXPECT_EQ(host->events(ids[i], "exit").size(), 1u) << ids[i];
    EXPECT_TRUE(test_support::reaped_within(pids[i])) << ids[i];
  }
  // Every sequence ends with its child.
  EXPECT_TRUE(test_support::wait_until([&] {
    return thread_limit::tasks() <= base - 2 * kTerminals;
  })) << thread_limit::tasks()
      << " threads, base " << base;
}

// An interactive shell keeps its hang-up (it saves its history, ends its jobs): one that handles
// it and goes on gets it again during the sequence, and SIGKILL at its end.
TEST_F(Kill, InteractiveShellHandlingHangUpEndsWithItsSequence) {
  ASSERT_TRUE(trapping_shell("prompt"));
  ASSERT_TRUE(host->wait_output("prompt", "ready"));
  const pid_t shell = pid_of("prompt");
  ASSERT_GT(shell, 0);
  const auto killed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(kill("prompt"));
  const bool exited = test_support::wait_until([&] { return !host->events("prompt", "exit").empty(); },
                                               kEndBound);
  RecordProperty("kill_to_exit_ms", std::to_string(since(killed_at)));
  if (!exited) ::kill(shell, SIGKILL);
  EXPECT_TRUE(exited) << "no exit within " << kEndBound.count() << " ms";
  EXPECT_EQ(host->wait_exit("prompt"), 1);
  EXPECT_EQ(host->events("prompt", "exit").size(), 1u);
  EXPECT_NE(host->output("prompt").find("got-hup"), std::string::npos);
}

// Commands that SIGHUP does not end: a server that reloads on it, a script that ignores it and
// would go on to its next step and exit 0, a Python whose thread blocks it. Ended by "kill" or
// by their session's end, each reports the signal, prints nothing after it and leaves nothing
// of what it started.
TEST_F(Kill, EndsACommandWhateverItDoesWithHangUp) {
  struct Case {
    const char* name;
    const char* command;
    const char* script;  // after "-c"
  };
  const Case cases[] = {
      {"handles", "/bin/sh", "trap 'echo reload' HUP; echo ready; while :; do sleep 0.2; echo tick; done"},
      {"ignores", "/bin/sh", "trap '' HUP; echo ready; sleep 2; echo next-step; exit 0"},
      {"blocks", "python3",
       "import signal, sys, time\n"
       "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})\n"
       "print('ready', flush=True)\n"
       "time.sleep(2)\n"
       "print('next-step', flush=True)\n"
       "sys.exit(0)\n"},
  };
  for (const bool by_kill : {true, false}) {
    for (const auto& c : cases) {
      const std::string id = std::string(by_kill ? "kill-" : "end-") + c.name;
      SCOPED_TRACE(id);
      json::object params;
      params["id"] = id;
      params["command"] = c.command;
      params["args"] = json::array{"-c", c.script};
      ASSERT_TRUE(via_json::spawn(host, "conn:a", json::value(params), false));
      ASSERT_TRUE(host->wait_output(id, "ready"));
      const pid_t pid = pid_of(id);
      ASSERT_GT(pid, 0);
      const auto killed_at = std::chrono::steady_clock::now();
      if (by_kill) {
        ASSERT_TRUE(kill(id));
      } else {
        host->is_closed = true;
        process::end(process::take_all(*host), std::chrono::milliseconds(500));
        host->is_closed = false;
      }
      const bool exited =
          test_support::wait_until([&] { return !host->events(id, "exit").empty(); }, kEndBound);
      RecordProperty(id + "_to_exit_ms", std::to_string(since(killed_at)));
      if (!exited) ::kill(pid, SIGKILL);
      EXPECT_TRUE(exited) << "no exit within " << kEndBound.count() << " ms";
      EXPECT_EQ(host->wait_exit(id), 1);
      EXPECT_EQ(host->events(id, "exit").size(), 1u);
      const std::string output = host->output(id);
      EXPECT_EQ(output.find("reload"), std::string::npos) << output;
      EXPECT_EQ(output.find("next-step"), std::string::npos) << output;
      EXPECT_TRUE(test_support::wait_until([&] { return session_members(pid).empty(); }))
          << session_members(pid).size() << " left";
    }
  }
}

// A shell killed ("kill", or its session stopping) while it waits for its command never goes
// on to the next one: it reports no success and prints nothing more, also on a busy machine.
TEST_F(Kill, KilledShellRunsNothingAfterTheKill) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 12;  // per worker
  const CpuLoad load;
  std::atomic<int> failed_spawns{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w) * 7919u + 17u);
      // From a kill while the shell starts to one while it waits for its command.
      std::uniform_int_distribution<int> delay_ms(0, 100);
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
