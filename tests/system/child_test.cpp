// Child runs bounded by a time-out, with real programs.
#include "system/child.hpp"

#include <gtest/gtest.h>

#include "../host_environment/fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;

TEST(Run, CollectsOutputAndExitStatus) {
  TempDir dir;
  // One script writes to both streams and exits with 3, so a normal exit that is still no success
  // is covered too.
  const auto both = script(dir / "both", "printf 'out'\nprintf 'err' >&2\nexit 3");
  const auto quiet = sys::child::run_bounded(both, {}, 5s);
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_FALSE(quiet->timed_out);
  EXPECT_TRUE(quiet->exited);
  EXPECT_EQ(quiet->code, 3);
  EXPECT_EQ(quiet->out, "out");
  EXPECT_EQ(quiet->err, "");  // not captured
  EXPECT_FALSE(quiet->success());
  const auto captured = sys::child::run_bounded(both, {}, 5s, true);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->err, "err");

  // The shell kills itself, and death by a signal leaves no exit status, hence exited is false
  // without a time-out.
  const auto killed = sys::child::run_bounded(script(dir / "killed", "kill -9 $$"), {}, 5s);
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->exited);
  EXPECT_FALSE(killed->success());
}

TEST(Run, TimeOutKillsTheProcessGroupEvenWhenOutputIsClosed) {
  TempDir dir;
  const auto pids = dir / "pids";
  // Closes its output at once, then keeps running with a child of its own.
  const auto quiet =
      script(dir / "quiet", "exec >/dev/null\nsleep 60 &\necho $! > '" + pids.string() + "'\nwait");
  // The output ends at once, so a run that took end of output for the end of the program would
  // miss the time-out.
  const auto done = sys::child::run_bounded(quiet, {}, 300ms);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->timed_out);
  const pid_t background = env_test::read_pid(pids);
  ASSERT_GT(background, 0);
  // Killing only the shell would leave this sleep running.
  EXPECT_TRUE(env_test::process_gone(background));
}

TEST(Run, TimeOutKillsADaemonStillHoldingTheOutput) {
  TempDir dir;
  const auto pids = dir / "pids";
  // Starts a daemon (double fork, new session) that keeps standard output open, and waits
  // until it runs.
  const std::string file = pids.string();
  // The rename makes the pid file appear only once it is complete, and exec keeps the written pid
  // for sleep. The loop holds the script back until the daemon exists.
  const auto daemonising =
      script(dir / "daemonising", "(setsid sh -c 'echo $$ > \"" + file + ".tmp\"; mv \"" + file +
                                      ".tmp\" \"" + file + "\"; exec sleep 60' &)\nwhile [ ! -f '" +
                                      file + "' ]; do sleep 0.05; done\nsleep 60");
  const auto done = sys::child::run_bounded(daemonising, {}, 2s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->timed_out);
  const pid_t daemon = env_test::read_pid(pids);
  ASSERT_GT(daemon, 0);
  // The daemon has left the script's group, session and descendants; the output it holds open is
  // what still ties it to the run.
  EXPECT_TRUE(env_test::process_gone(daemon));
}

TEST(Run, StartFailureIsTheSystemsText) {
  // A program that cannot be started gives an error, not a result with an exit code.
  const auto done = sys::child::run_bounded("/nonexistent/program", {}, 1s);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "No such file or directory (os error 2)");
}

}  // namespace
