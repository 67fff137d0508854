// Children that a crash test starts and kills: started with posix_spawn, their standard output a
// pipe the test reads, optionally in a process group of their own; killed with SIGKILL (the child
// alone, or its whole group) and collected with what they wrote before the kill.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace test_support {

// A started child and the read end of the pipe that is its standard output.
struct CrashChild {
  pid_t pid = 0;
  int out = -1;
};

// Starts `program` with `args`; in a new process group (its id the child's) when `own_group`.
inline CrashChild start_crash_child(const std::string& program, std::vector<std::string> args,
                                    bool own_group = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  CrashChild child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) {
    std::abort();
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  child.out = fds[0];
  return child;
}

// Kills `child` with SIGKILL (its whole process group when `group`), waits for it and adds to
// `seen` what it wrote before the kill (lines written before the kill still count as answered).
inline void kill_and_collect(const CrashChild& child, std::string& seen, bool group = false) {
  ::kill(group ? -child.pid : child.pid, SIGKILL);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  char buf[4096];
  for (ssize_t n; (n = ::read(child.out, buf, sizeof buf)) > 0;) {
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ::close(child.out);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status " << status;
}

}  // namespace test_support
