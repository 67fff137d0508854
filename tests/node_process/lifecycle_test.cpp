// Registration, input, resize, kill, exit and process trees, with real shells.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/process.hpp"
#include "node_runtime/process/spawn.hpp"
#include "../support/time_scale.hpp"
#include "support.hpp"
#include "sys/orphans.hpp"
#include "sys/process_tree.hpp"

namespace {

using namespace node_process_test;
namespace process = node_runtime::process;

// As the application does: orphans of the trees started here come back to this process.
const bool kSubreaper = sys::orphans::become_subreaper();

class Lifecycle : public ShellTest {
 protected:
  json::object id_params(const std::string& id) {
    json::object params;
    params["id"] = id;
    return params;
  }

  // A file in the test folder where a script writes a pid.
  std::string pid_file(const std::string& name) { return (dir.path() / name).string(); }
};

TEST_F(Lifecycle, ExitCodes) {
  ASSERT_TRUE(sh("ok", "exit 0"));
  ASSERT_TRUE(sh("three", "exit 3"));
  ASSERT_TRUE(sh("signal", "kill -9 $$"));
  EXPECT_EQ(host->wait_exit("ok"), 0);
  EXPECT_EQ(host->wait_exit("three"), 3);
  EXPECT_EQ(host->wait_exit("signal"), 1);
  EXPECT_TRUE((*host->processes().lock())->empty());
}

TEST_F(Lifecycle, ExitComesAfterTheLastOutput) {
  ASSERT_TRUE(sh("p", "i=0; while [ $i -lt 2000 ]; do echo line $i; i=$((i+1)); done; printf 'end\\r'"));
  ASSERT_EQ(host->wait_exit("p"), 0);
  const auto events = host->events("p");
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().body.at("type"), json::value("exit"));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].body.at("type"), json::value("output"));
  // A CR at the very end becomes a last CR LF.
  EXPECT_EQ(bytes_of(events[events.size() - 2].body), "\r\n");
  const auto output = host->output("p");
  EXPECT_NE(output.find("line 1999\r\nend\r\n"), std::string::npos);
  EXPECT_EQ(output.find("\n\n"), std::string::npos);
}

TEST_F(Lifecycle, DuplicateIdIsRefusedAndTheNewChildKilled) {
  ASSERT_TRUE(sh("a", "read line; echo first:$line"));
  const auto second = sh("a", "echo $$ > " + pid_file("second.tmp") + "; mv " + pid_file("second.tmp") + " " +
                                  pid_file("second") + "; trap '' HUP; exec sleep 300");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "终端已关闭或标识已存在");
  // The refused child has been killed and reaped: the registered one is our only child. What
  // the refused shell had started itself (its "mv") is killed with it and comes back to this
  // process as an orphan, which the orphan reaper reaps a moment later.
  const auto children = [] {
    std::vector<pid_t> found;
    for (const auto& e : sys::process_tree::snapshot()) {
      if (e.ppid == ::getpid()) found.push_back(e.pid);
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(std::chrono::seconds(20));
  while (children() != std::vector<pid_t>{pid_of("a")} && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(children(), std::vector<pid_t>{pid_of("a")});
  EXPECT_FALSE(fs::exists(pid_file("second")) &&
               test_support::running(read_pid(pid_file("second"))));

  ASSERT_TRUE(via_json::input(*host, "conn:a", [&] {
                auto p = id_params("a");
                p["text"] = "one\n";
                return json::value(p);
              }()));
  EXPECT_EQ(host->wait_exit("a"), 0);
  EXPECT_TRUE(host->wait_output("a", "first:one"));
  // The id can be used again once its process has ended.
  ASSERT_TRUE(sh("a", "echo again"));
  EXPECT_EQ(host->wait_exit("a"), 0);
  EXPECT_TRUE(host->wait_output("a", "again"));
}

TEST_F(Lifecycle, ClosedSessionRegistersNothing) {
  host->is_closed = true;
  const auto refused = sh("a", "echo $$ > " + pid_file("pid.tmp") + "; mv " + pid_file("pid.tmp") + " " +
                                   pid_file("pid") + "; exec sleep 300");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "终端已关闭或标识已存在");
  EXPECT_TRUE((*host->processes().lock())->empty());
}

TEST_F(Lifecycle, InputResizeAndMissingParameters) {
  ASSERT_TRUE(sh("p", "read a; stty size; read b; echo bye:$b"));
  json::object resize = id_params("p");
  resize["rows"] = 0;
  resize["cols"] = 5000;
  EXPECT_EQ(via_json::resize(*host, "conn:a", json::value(resize)).value(), json::value(true));

  json::object wrong = id_params("p");
  wrong["data"] = "x";
  const auto missing_text = via_json::input(*host, "conn:a", json::value(wrong));
  ASSERT_FALSE(missing_text.has_value());
  EXPECT_EQ(missing_text.error(), "缺少参数 text");
  const auto missing_id = via_json::kill(*host, "conn:a", json::parse(R"({"text":"x"})"));
  ASSERT_FALSE(missing_id.has_value());
  EXPECT_EQ(missing_id.error(), "缺少参数 id");
  // An unknown id answers false before "text" is read.
  EXPECT_EQ(via_json::input(*host, "conn:a", json::parse(R"({"id":"nope"})")).value(), json::value(false));
  EXPECT_EQ(via_json::resize(*host, "conn:a", json::parse(R"({"id":"nope"})")).value(), json::value(false));
  EXPECT_EQ(via_json::kill(*host, "conn:a", json::parse(R"({"id":"nope"})")).value(), json::value(false));

  json::object text = id_params("p");
  text["text"] = "go\n";
  EXPECT_EQ(via_json::input(*host, "conn:a", json::value(text)).value(), json::value(true));
  EXPECT_TRUE(host->wait_output("p", "1 1000"));
  text["text"] = "ünïcode\n";
  EXPECT_EQ(via_json::input(*host, "conn:a", json::value(text)).value(), json::value(true));
  EXPECT_EQ(host->wait_exit("p"), 0);
  EXPECT_TRUE(host->wait_output("p", "bye:ünïcode"));
  // Ended: no longer registered.
  EXPECT_EQ(via_json::resize(*host, "conn:a", json::value(resize)).value(), json::value(false));
}

TEST_F(Lifecycle, ResizeBounds) {
  struct SizeCase {
    json::value value;
    int rows, cols;
  };
  const std::vector<SizeCase> cases = {{json::value(), 24, 80}, {0, 1, 1},     {501, 500, 501},
                                       {-3, 24, 80},            {2.5, 24, 80}, {"7", 24, 80}};
  // The size as "resize" reads it: a missing member and one of another kind give the default.
  const auto read = [](const json::value& value) {
    json::object params{{"id", "p"}};
    if (!value.is_null()) {
      params["rows"] = value;
      params["cols"] = value;
    }
    return process::requests::resize(params).value();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.value).rows, c.rows) << json::serialize(c.value);
    EXPECT_EQ(read(c.value).cols, c.cols) << json::serialize(c.value);
  }
  EXPECT_EQ(read(5000).cols, 1000);
  EXPECT_EQ(read(5000).rows, 500);
}

TEST_F(Lifecycle, KillEndsTheWholeTreeIncludingOrphans) {
  // A background job, a job orphaned by its subshell (same session, parent gone) and one that
  // left the session but still writes to the terminal.
  const std::string script = "sleep 300 & echo $! > " + pid_file("job.tmp") + "; mv " + pid_file("job.tmp") +
                             " " + pid_file("job") + "; (sleep 300 & echo $! > " + pid_file("orphan.tmp") +
                             "; mv " + pid_file("orphan.tmp") + " " + pid_file("orphan") + ") ; (setsid sleep 300 & echo $! > " +
                             pid_file("left.tmp") + "; mv " + pid_file("left.tmp") + " " + pid_file("left") +
                             "); echo ready; wait";
  ASSERT_TRUE(sh("tree", script));
  ASSERT_TRUE(host->wait_output("tree", "ready"));
  const pid_t job = read_pid(pid_file("job"));
  const pid_t orphan = read_pid(pid_file("orphan"));
  const pid_t left = read_pid(pid_file("left"));
  ASSERT_TRUE(job > 0 && orphan > 0 && left > 0);
  EXPECT_TRUE(test_support::running(job) && test_support::running(orphan) &&
              test_support::running(left));

  EXPECT_EQ(via_json::kill(*host, "conn:a", json::value(id_params("tree"))).value(), json::value(true));
  // The shell may see its job die and exit by itself before the hang-up reaches it.
  EXPECT_NE(host->wait_exit("tree"), -1);
  EXPECT_TRUE(test_support::ended_within(job, kPatience));
  EXPECT_TRUE(test_support::ended_within(orphan, kPatience));
  EXPECT_TRUE(test_support::ended_within(left, kPatience));
}

TEST_F(Lifecycle, BackgroundChildDoesNotOutliveItsShell) {
  // bash -c "npm run dev &": the shell exits at once and leaves its job behind.
  ASSERT_TRUE(sh("bg", "sleep 300 & echo $! > " + pid_file("bg.tmp") + "; mv " + pid_file("bg.tmp") + " " +
                           pid_file("bg")));
  EXPECT_EQ(host->wait_exit("bg"), 0);
  EXPECT_TRUE(test_support::ended_within(read_pid(pid_file("bg")), kPatience));
}

// SIGHUP cannot end it: "kill" ends it with SIGKILL at once, before it runs another line.
TEST_F(Lifecycle, ChildIgnoringHangupIsKilledWithItsTree) {
  ASSERT_TRUE(sh("stubborn", "trap '' HUP; sleep 300 & echo $! > " + pid_file("kid.tmp") + "; mv " +
                                 pid_file("kid.tmp") + " " + pid_file("kid") + "; echo ready; while :; do sleep 1; done"));
  ASSERT_TRUE(host->wait_output("stubborn", "ready"));
  const pid_t kid = read_pid(pid_file("kid"));
  const pid_t shell = pid_of("stubborn");
  ASSERT_GT(shell, 0);
  EXPECT_EQ(via_json::kill(*host, "conn:a", json::value(id_params("stubborn"))).value(), json::value(true));
  EXPECT_TRUE(test_support::ended_within(kid, kPatience));
  const bool ended = test_support::ended_within(shell, test_support::scaled(std::chrono::seconds(5)));
  if (!ended) ::kill(shell, SIGKILL);
  EXPECT_TRUE(ended);
  EXPECT_EQ(host->wait_exit("stubborn"), 1);
  EXPECT_EQ(pid_of("stubborn"), 0);
}

// As a login shell reading its start-up files may do: the first hang-up is noted and the shell
// goes on to its prompt; the next one ends it.
TEST_F(Lifecycle, ChildMissingItsFirstHangupIsEndedByKill) {
  json::object params = id_params("late");
  params["command"] = "bash";
  ASSERT_TRUE(via_json::spawn(host, "conn:a", json::value(params), false));
  json::object typed = id_params("late");
  typed["text"] = "trap 'trap - HUP' HUP; echo re''ady; while :; do read -t 1 line; done\n";
  ASSERT_TRUE(via_json::input(*host, "conn:a", json::value(typed)));
  ASSERT_TRUE(host->wait_output("late", "ready"));
  const pid_t shell = pid_of("late");
  ASSERT_GT(shell, 0);
  EXPECT_EQ(via_json::kill(*host, "conn:a", json::value(id_params("late"))).value(), json::value(true));
  EXPECT_TRUE(test_support::wait_until([&] { return !host->events("late", "exit").empty(); }));
  if (pid_of("late") == shell) ::kill(shell, SIGKILL);
  EXPECT_EQ(host->wait_exit("late"), 1);
  EXPECT_EQ(host->events("late", "exit").size(), 1u);
}

TEST_F(Lifecycle, SessionStopEndsEveryProcessAndStillReportsExit) {
  ASSERT_TRUE(sh("one", "echo ready1; sleep 300"));
  ASSERT_TRUE(sh("two", "echo ready2; sleep 300"));
  ASSERT_TRUE(host->wait_output("one", "ready1"));
  ASSERT_TRUE(host->wait_output("two", "ready2"));
  host->is_closed = true;
  process::end(process::take_all(*host), std::chrono::milliseconds(500));
  EXPECT_TRUE((*host->processes().lock())->empty());
  // The end is the hang-up's, whatever the shell would report of its killed job (137).
  EXPECT_EQ(host->wait_exit("one"), 1);
  EXPECT_EQ(host->wait_exit("two"), 1);
}

// A daemon: a new session, a double fork and every descriptor closed, so it holds nothing
// of the terminal and belongs to neither the shell's session nor its group.
TEST_F(Lifecycle, SessionStopEndsADaemonThatLeftEverything) {
  ASSERT_TRUE(kSubreaper);
  const std::string file = pid_file("daemon");
  write_file(dir.path() / "daemonise.sh",
             "setsid sh -c 'sh -c \"echo \\$\\$ > $1.tmp; mv $1.tmp $1; exec sleep 300\" 0<&- 1>&- 2>&- &' "
             "sh \"$1\" 0<&- 1>&- 2>&-\n");
  ASSERT_TRUE(sh("d", "sh " + (dir.path() / "daemonise.sh").string() + " " + file + "; echo ready; sleep 300"));
  ASSERT_TRUE(host->wait_output("d", "ready"));
  const pid_t daemon = read_pid(file);
  ASSERT_GT(daemon, 0);
  ASSERT_TRUE(test_support::running(daemon));
  const pid_t shell = pid_of("d");
  ASSERT_NE(sys::process_tree::read(daemon)->sid, shell);

  host->is_closed = true;
  process::end(process::take_all(*host), std::chrono::milliseconds(500));
  EXPECT_NE(host->wait_exit("d"), -1);
  // Ended, and reaped by this process, which it had been re-parented to.
  EXPECT_TRUE(test_support::reaped_within(daemon, kPatience));
}

TEST_F(Lifecycle, SshTerminalsAnswerOnlyTheirOwner) {
  host->live = {"conn:a", "conn:b"};
  json::object params;
  params["id"] = "ssh";
  params["command"] = "ssh";
  params["options"] = json::parse(R"({"ssh":{"source":"config","alias":"box"}})");
  ::setenv("PROBE_MODE", "wait", 1);
  ASSERT_TRUE(via_json::spawn(host, "conn:a", params, true));
  ::unsetenv("PROBE_MODE");
  ASSERT_TRUE(host->wait_output("ssh", "PROBE"));

  json::object input = id_params("ssh");
  input["text"] = "x";
  EXPECT_EQ(via_json::input(*host, "conn:b", json::value(input)).value(), json::value(false));
  EXPECT_EQ(via_json::resize(*host, "conn:b", json::value(id_params("ssh"))).value(), json::value(false));
  EXPECT_EQ(via_json::kill(*host, "conn:b", json::value(id_params("ssh"))).value(), json::value(false));
  EXPECT_TRUE(process::terminate_owned(*host, "conn:b"));
  EXPECT_GT(pid_of("ssh"), 0);

  EXPECT_TRUE(process::terminate_owned(*host, "conn:a"));
  EXPECT_EQ(host->wait_exit("ssh"), 1);
  for (const auto& e : host->events("ssh")) EXPECT_EQ(e.to, std::optional<std::string>("conn:a"));
}

TEST_F(Lifecycle, ConcurrentSpawnsDoNotHoldEachOthersTerminals) {
  // Long-lived children started while other terminals open must not keep those terminals
  // open: every short process still reports its exit.
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([this, i] {
      const std::string id = (i % 2 == 0 ? "long" : "short") + std::to_string(i);
      EXPECT_TRUE(sh(id, i % 2 == 0 ? "echo up; sleep 300" : "echo done"));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < 12; i += 2) EXPECT_EQ(host->wait_exit("short" + std::to_string(i)), 0);
  process::end(process::take_all(*host), std::chrono::milliseconds(500));
  for (int i = 0; i < 12; i += 2) EXPECT_NE(host->wait_exit("long" + std::to_string(i)), -1);
}

}  // namespace
