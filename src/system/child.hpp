// Running a short-lived program to its end, bounded by a time-out.
//
// The child gets the host's environment and working directory, standard input from the null
// device, and starts in a session (and process group) of its own, so that an interactive
// shell cannot take the host's terminal and everything it starts in its group can be killed
// with it. When the time-out strikes, the child's tree (system/process_tree.hpp: its group,
// its descendants, and what still holds its output pipe) is killed with SIGKILL and the child
// is reaped before the call returns: nothing that can be found outlives a timed-out run.
//
// Thread-safe; the call blocks its thread for at most about the time-out (plus the time to
// reap a killed child). Run it on a thread that may block.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sys::child {

struct Completion {
  // True when the time-out struck first; the other members are then unspecified.
  bool timed_out = false;
  // True when the child exited by itself (`code` is its exit status); false when a signal
  // ended it.
  bool exited = false;
  int code = -1;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error (empty unless captured)

  bool success() const { return !timed_out && exited && code == 0; }
};

// Starts `program` (a path, not searched on PATH) with `args` and collects its output until
// it has exited, for at most `timeout` in all. Standard error is captured when
// `capture_stderr` is true and discarded otherwise. Fails with the operating system's error
// text when the program cannot be started; every other outcome is a Completion.
common::Result<Completion> run_bounded(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout,
                                       bool capture_stderr = false);

}  // namespace sys::child
