// Child runs bounded by a time-out, with real programs.
#include "sys/child.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <thread>

#include "../host_environment/fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using env_test::script;
using env_test::TempDir;

const sys::child::RunFailure kClosedFailure{sys::child::RunFailure::Kind::closed, 0,
                                            std::string(sys::child::kClosed)};

TEST(Run, CollectsOutputAndExitStatus) {
  TempDir dir;
  const auto both = script(dir / "both", "printf 'out'\nprintf 'err' >&2\nexit 3");
  const auto quiet = sys::child::run_bounded(both, {}, 5s);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().text;
  EXPECT_FALSE(quiet->timed_out);
  EXPECT_TRUE(quiet->exited);
  EXPECT_EQ(quiet->code, 3);
  EXPECT_EQ(quiet->out, "out");
  EXPECT_EQ(quiet->err, "");  // not captured
  EXPECT_FALSE(quiet->success());
  const auto captured = sys::child::run_bounded(both, {}, 5s, true);
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->err, "err");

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
  const auto done = sys::child::run_bounded(quiet, {}, 300ms);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->timed_out);
  const pid_t background = env_test::read_pid(pids);
  ASSERT_GT(background, 0);
  EXPECT_TRUE(test_support::ended_within(background));
}

TEST(Run, TimeOutKillsADaemonStillHoldingTheOutput) {
  TempDir dir;
  const auto pids = dir / "pids";
  // Starts a daemon (double fork, new session) that keeps standard output open, and waits
  // until it runs.
  const std::string file = pids.string();
  const auto daemonising =
      script(dir / "daemonising", "(setsid sh -c 'echo $$ > \"" + file + ".tmp\"; mv \"" + file +
                                      ".tmp\" \"" + file + "\"; exec sleep 60' &)\nwhile [ ! -f '" +
                                      file + "' ]; do sleep 0.05; done\nsleep 60");
  const auto done = sys::child::run_bounded(daemonising, {}, 2s);
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->timed_out);
  const pid_t daemon = env_test::read_pid(pids);
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(test_support::ended_within(daemon));
}

TEST(Registry, ClosingEndsRunningTreesAndRefusesNewRuns) {
  TempDir dir;
  const auto pids = dir / "pids";
  // A child that starts a grandchild in its group and waits for it.
  const auto waiting =
      script(dir / "waiting", "sleep 60 &\necho $! > '" + pids.string() + "'\nwait");
  sys::child::Registry registry;
  std::promise<sys::child::RunResult> finished;
  auto outcome = finished.get_future();
  std::thread run([&] { finished.set_value(sys::child::run_bounded(waiting, {}, 60s, true, &registry)); });
  const pid_t grandchild = env_test::read_pid(pids);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(registry.running(), 1u);

  const auto started = std::chrono::steady_clock::now();
  registry.close();
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(outcome.get(), std::unexpected(kClosedFailure));
  EXPECT_TRUE(test_support::ended_within(grandchild));
  EXPECT_EQ(registry.running(), 0u);
  EXPECT_TRUE(registry.closed_flag().load());

  // Nothing starts once it is closed.
  const auto marker = dir / "ran";
  const auto later = script(dir / "later", "touch '" + marker.string() + "'");
  EXPECT_EQ(sys::child::run_bounded(later, {}, 5s, false, &registry),
            std::unexpected(kClosedFailure));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Registry, RunsThatEndByThemselvesLeaveIt) {
  TempDir dir;
  sys::child::Registry registry;
  const auto ok = sys::child::run_bounded(script(dir / "ok", "echo fine"), {}, 5s, false, &registry);
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->out, "fine\n");
  const auto slow = sys::child::run_bounded(script(dir / "slow", "sleep 60"), {}, 200ms, false, &registry);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timed_out);
  EXPECT_EQ(registry.running(), 0u);
  EXPECT_FALSE(registry.closed());
}

// A linked registry is closed with its parent (its running child is ended), never the other
// way, and one made under a closed parent refuses runs from the start.
TEST(Registry, LinkedRegistriesCloseWithTheirParent) {
  TempDir dir;
  const auto pids = dir / "pids";
  const auto waiting = script(dir / "waiting", "echo $$ > '" + pids.string() + "'\nexec sleep 60");
  sys::child::Registry parent;
  {
    sys::child::Registry sibling(&parent);
    sys::child::Registry linked(&parent);
    linked.close();
    EXPECT_FALSE(parent.closed());
    EXPECT_FALSE(sibling.closed());
  }
  sys::child::Registry linked(&parent);
  std::promise<sys::child::RunResult> finished;
  auto outcome = finished.get_future();
  std::thread run([&] { finished.set_value(sys::child::run_bounded(waiting, {}, 60s, true, &linked)); });
  const pid_t child = env_test::read_pid(pids);
  ASSERT_GT(child, 0);

  parent.close();
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  run.join();
  EXPECT_EQ(outcome.get(), std::unexpected(kClosedFailure));
  EXPECT_TRUE(linked.closed());
  EXPECT_TRUE(test_support::ended_within(child));

  const sys::child::Registry late(&parent);
  EXPECT_TRUE(late.closed());
}

// A program that cannot be started fails with the system's error, which says nothing of a
// shortage: only a want of tasks, memory or descriptors may succeed on a later try.
TEST(Run, StartFailureIsTheSystemsError) {
  const auto done = sys::child::run_bounded("/nonexistent/program", {}, 1s);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), (sys::child::RunFailure{sys::child::RunFailure::Kind::system, ENOENT,
                                                  "No such file or directory (os error 2)"}));
  EXPECT_FALSE(done.error().short_of_resources());
  EXPECT_FALSE(kClosedFailure.short_of_resources());
}

// A process without a descriptor to spare cannot make the run's pipes: a shortage, whatever
// the system calls it.
TEST(Run, NoDescriptorsLeftIsAShortage) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit none{3, 3};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    const auto done = sys::child::run_bounded("/bin/true", {}, 5s);
    ::_exit(!done && done.error().code == EMFILE && done.error().short_of_resources() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
