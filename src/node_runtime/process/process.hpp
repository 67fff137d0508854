// Process: one program running in a terminal of a runtime session.
//
// A Process is shared (std::shared_ptr) between the session's process table and the actions
// using it. Its reader thread streams the terminal's output to the session's clients as
// "output" events; its waiter thread waits for the child, removes the process from the
// table, closes the terminal's master side and sends "exit" after the last "output".
//
// Each member with a lock of its own is taken alone: input to one process never waits for
// another process, and terminate() never waits for input.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "node_runtime/process/pty.hpp"
#include "sys/cgroups.hpp"

namespace node_runtime::process {

// The input side of the terminal's master.
class Writer {
 public:
  explicit Writer(Fd fd) : fd_(std::move(fd)) {}
  // Writes every byte (a terminal needs no flush); fails with the system error text.
  common::Status write(std::span<const std::uint8_t> bytes);

 private:
  Fd fd_;
};

// The terminal's master side, as used for resizing.
class Master {
 public:
  explicit Master(Fd fd) : fd_(std::move(fd)) {}
  common::Status resize(std::uint16_t rows, std::uint16_t cols);

 private:
  Fd fd_;
};

// Signals the child and its tree. Knows when the child has been reaped, so that a pid that
// the system may already have given to another program is never signalled. Holds a
// descriptor of the terminal's master side until then, so that the terminal's device number
// (used to find the processes holding the terminal) cannot pass to another terminal while the
// killer may still use it.
// The tree is also found through its token (sys::orphans): a member that daemonised and
// closed every inherited descriptor still carries it. Where the tree has a group
// (sys/cgroups.hpp), every member of the group is part of the tree too, whatever it did to its
// environment; the group is removed with the Killer.
//
// The child is let run after a kill or a hang-up only when SIGHUP ends it by its default
// action, or when it is an interactive terminal's program (a shell, which saves its history
// and ends its jobs on SIGHUP) that handles SIGHUP; any other child (one that ignores or
// blocks SIGHUP, or a command that handles it) gets SIGKILL while it is still stopped, so it
// runs nothing more.
class Killer {
 public:
  Killer(pid_t pid, dev_t tty, Fd anchor, std::string token = {},
         std::optional<sys::cgroups::Group> group = {}, bool interactive = false)
      : pid_(pid),
        tty_(tty),
        anchor_(std::move(anchor)),
        token_(std::move(token)),
        group_(std::move(group)),
        interactive_(interactive) {}

  // Stops the child (SIGSTOP, waiting at most kStopPatience for it to stop) and ends its tree
  // (sys::process_tree::kill_tree). Then, when the child may take its hang-up (see above), sends
  // it SIGHUP and lets it continue (SIGCONT), and returns true: the child sees its tree end only
  // with the hang-up pending, which it takes before anything else, so a shell killed while it
  // waits for a command never runs its next one. Otherwise sends it SIGKILL and returns false.
  // Does nothing and returns false once the child has ended.
  bool terminate();
  // Like terminate(), but the child gets SIGKILL whatever it does with SIGHUP: for a child
  // nobody has seen yet, and for one still running at the end of its hang-up sequence.
  void kill_all();
  // Sends SIGHUP to the child and to every member of its tree, the child stopped meanwhile as
  // terminate() stops it; a child that may not take its hang-up gets SIGKILL, with its tree, as
  // terminate() gives it. Does nothing once the child has ended.
  void hang_up();
  // Sends SIGHUP to the child alone. Does nothing once the child has ended.
  void hang_up_child();
  // Ends what is left of the child's tree after the child itself has exited. Call it only
  // before the child is reaped (while its pid cannot have been reused).
  void end_session();
  // Records that the child has ended (or can no longer be waited for) and lets the terminal
  // go. Ends the child's claim (sys::orphans::untrack): call it on the thread that reaps the
  // child, once the child has ended or been killed and before reaping it.
  void mark_ended();
  // Claims the child's hang-up sequence (terminate()): true when none runs, false while one
  // does. The claimant gives it back with end_hang_up() when its sequence ends (or could not
  // start).
  bool begin_hang_up();
  void end_hang_up() { hanging_up_ = false; }

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  // Whether terminate() or hang_up() reached the child before it had exited: its end is the
  // kill's, whatever status it chose itself.
  bool killed() const { return killed_; }

 private:
  // Whether the stopped child may be let run with a hang-up pending.
  bool may_take_hang_up() const;
  // Ends the stopped child's tree and the child with SIGKILL.
  void kill_stopped();

  pid_t pid_;
  dev_t tty_;
  Fd anchor_;
  std::string token_;
  std::optional<sys::cgroups::Group> group_;
  bool interactive_;
  bool ended_ = false;
  bool hanging_up_ = false;
  bool killed_ = false;
};

class Process {
 public:
  // `writer`, `master` and `anchor` are descriptors of the terminal's master side; `tty` is
  // the device number of its slave side; `token` and `group` are the tree's (Started::token,
  // Started::group); `interactive` is the terminal's mode (spawn.hpp).
  Process(std::optional<std::string> owner, pid_t pid, Fd writer, Fd master, dev_t tty, Fd anchor,
          std::string token = {}, std::optional<sys::cgroups::Group> group = {},
          bool interactive = false);

  // The runtime session id of the client owning an SSH terminal; absent for processes that
  // every client of the session sees.
  const std::optional<std::string> owner;
  // The child's process id as reported when it was started.
  const std::optional<std::uint32_t> pid;
  const std::shared_ptr<common::Guarded<Writer>> writer;
  common::Guarded<std::optional<Master>> master;
  const std::shared_ptr<common::Guarded<Killer>> killer;

  // Closes the terminal's master side (after which resize does nothing). It is not an error
  // if it is already closed; a poisoned lock leaves it open.
  void close_terminal();
};

// Stops the process and every descendant (Killer::terminate): the child's tree with SIGKILL
// while the child is stopped, then the child itself with SIGHUP where it may take it, else
// with SIGKILL. A child left running with its hang-up gets SIGHUP again after each pause of
// kHangUpAgain but the last, and SIGKILL with what is left of its tree after the last (from a
// thread of its own; returns at once): a shell that takes the first while it reads its
// start-up files may note it and go on to its prompt, and acts on the next; one that handles
// it and stays (a trap) ends all the same, kHangUpTime after the kill. One such sequence per
// child however often it is killed: a kill while one runs does its own part at once and leaves
// the rest to the running sequence. Never fails.
void terminate(Process& process);

// How long terminate() and hang_up() wait for the child to stop before they go on anyway.
inline constexpr std::chrono::milliseconds kStopPatience(250);

// The pauses of terminate()'s sequence, one after the other: SIGHUP after each but the last,
// SIGKILL after the last.
inline constexpr std::chrono::milliseconds kHangUpAgain[] = {
    std::chrono::milliseconds(100), std::chrono::milliseconds(200), std::chrono::milliseconds(400),
    std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};

// How long after a "kill" a child that took its hang-up may still run (3.1 s).
inline constexpr std::chrono::milliseconds kHangUpTime = [] {
  std::chrono::milliseconds total(0);
  for (const auto pause : kHangUpAgain) total += pause;
  return total;
}();

// Ends `processes` for good, as a session that stops or the application's exit must: SIGHUP
// to every child and its tree (Killer::hang_up; SIGKILL at once to a child that may not take
// it, and its tree), then, once every child has ended or `grace` has passed, SIGKILL to what
// is left of each tree and to each child still running. Returns
// after at most about `grace`; the waiter threads still reap the children and send "exit".
void end(std::span<const std::shared_ptr<Process>> processes, std::chrono::milliseconds grace);

}  // namespace node_runtime::process
