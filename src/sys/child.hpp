// Running a short-lived program to its end, bounded by a time-out.
//
// The child gets the host's environment and (unless a call names another) working directory,
// standard input from the null device, and starts in a session (and process group) of its own, so
// that an interactive shell cannot take the host's terminal and everything it starts in its group
// can be killed with it. When the time-out strikes, the child's tree (sys/process_tree.hpp: its
// group, its descendants, and what still holds its output pipe) is killed with SIGKILL and the
// child is reaped before the call returns: nothing that can be found outlives a timed-out run.
//
// Thread-safe; the call blocks its thread for at most about the time-out (plus the time to
// reap a killed child). Run it on a thread that may block.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sys/process_tree.hpp"

namespace sys::child {

// The failure of a run under a closed Registry.
inline constexpr std::string_view kClosed = "应用正在退出";

// The children of a group of runs that must be ended together, such as the installer's jobs
// at the application's exit. Thread-safe; it must outlive every run given to it.
class Registry {
 public:
  Registry() = default;
  // A registry that is closed together with `parent` (when `parent` is not null): closing
  // the parent closes this one too, and a registry made under a closed parent starts closed.
  // Closing this one leaves the parent alone. The parent must outlive it.
  explicit Registry(Registry* parent);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  ~Registry();

  // Kills the tree of every child running under the registry (SIGKILL; each child is then
  // reaped by its own run, which fails with kClosed) and makes every later run under it fail
  // at once with kClosed, without starting anything; then closes every registry linked to it.
  // Calling it again does nothing more.
  void close();
  bool closed() const { return closed_.load(); }
  // True once close() was called; lives as long as the registry (a cancellation flag for
  // work that is not a child, such as a download).
  const std::atomic<bool>& closed_flag() const { return closed_; }
  // How many children run under the registry now.
  std::size_t running() const;

 private:
  friend struct RegistryAccess;
  mutable std::mutex mutex_;
  std::atomic<bool> closed_{false};
  // Running children by pid, each with the anchor its run holds open. A child leaves the map
  // before it is reaped, so no pid here can belong to another program.
  std::map<pid_t, process_tree::Anchor> running_;
  // The registry this one is closed with, and those closed with this one (under mutex_).
  Registry* parent_ = nullptr;
  std::vector<Registry*> linked_;
};

// How much of a child's standard error a run keeps: its head, which is what a failure's text
// shows; the rest is read and dropped, so that a program flooding it costs no more than this.
inline constexpr std::size_t kErrorCap = std::size_t{64} << 10;

struct Completion {
  // True when the time-out struck first; `exited` and `code` are then unspecified, and `out`
  // and `err` hold what the child had written until then.
  bool timed_out = false;
  // True when the child exited by itself (`code` is its exit status); false when a signal
  // ended it.
  bool exited = false;
  int code = -1;
  std::string out;  // raw bytes of standard output (its first 16 MiB)
  std::string err;  // raw bytes of standard error: its first kErrorCap (empty unless captured)

  bool success() const { return !timed_out && exited && code == 0; }
};

// Why run_bounded() gave no Completion: the registry it ran under was closed (`text` is
// kClosed), or a system call failed with the errno `code` (`text` is its common::os_error()).
struct RunFailure {
  enum class Kind { closed, system };
  Kind kind = Kind::system;
  int code = 0;
  std::string text;

  // Whether the system lacked what it takes to start a program (a task or memory: EAGAIN,
  // ENOMEM; descriptors for its pipes: EMFILE, ENFILE) rather than anything about the program:
  // the same run may succeed later, and the program must not be taken for missing or unusable.
  bool short_of_resources() const;

  bool operator==(const RunFailure&) const = default;
};

using RunResult = std::expected<Completion, RunFailure>;

// Starts `program` (a path, not searched on PATH) with `args` and collects its output until
// it has exited, for at most `timeout` in all. Standard error is captured (its first kErrorCap
// bytes) when `capture_stderr` is true and discarded otherwise; what the child writes beyond
// what is kept is still read, so it never blocks on a full pipe. Fails with the operating system's
// error when the program cannot be started (or `directory` cannot be entered); every other outcome
// is a Completion. With a `registry`, the child runs under it: a closed registry fails the call
// with kClosed, before the start or (when close() ended the child) after the child was reaped. The
// child starts in `directory` when it is not empty, else in the host's working directory.
RunResult run_bounded(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds timeout, bool capture_stderr = false,
                      Registry* registry = nullptr, const std::filesystem::path& directory = {});

}  // namespace sys::child
