// The process tree of a terminal, as seen through /proc.
//
// A terminal's child leads its own session and process group (its pid is both ids). The
// tree of a terminal is everything that must end with it:
//   - the descendants of the child (by parent pid), also those that left its session;
//   - every other member of the child's session or process group, such as a background
//     job left behind by a shell that has exited (reparented, so no longer a descendant),
//     with its own descendants;
//   - every process started no earlier than the child that holds the terminal's slave
//     device open (the slave side is created just before the child, so nothing older can
//     have inherited it).
// The child itself is never part of its tree. Neither is this process, nor pid 1.
#pragma once

#include <sys/types.h>

#include <vector>

namespace node_runtime::process::tree {

struct Entry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  unsigned long long start = 0;  // start time in clock ticks after boot
};

// Every process of the machine with its parent, group and session, in /proc order.
// Processes that end while the snapshot is taken are skipped.
std::vector<Entry> snapshot();

// Appends the descendants of `pid` to `out`, depth first (a process after its own
// descendants), visiting children in snapshot order.
void descendants(const std::vector<Entry>& snapshot, pid_t pid, std::vector<pid_t>& out);

// The processes of the snapshot, owned by this user and started at `since` or later, that
// have a file descriptor open on the character device `tty` (a terminal's slave side).
// `tty` 0 finds nothing.
std::vector<pid_t> holders(const std::vector<Entry>& snapshot, dev_t tty, unsigned long long since);

// The tree of `leader` (see above) in the order it is killed: every process after its own
// descendants. `tty` is the terminal's slave device (0 when unknown).
std::vector<pid_t> members(const std::vector<Entry>& snapshot, pid_t leader, dev_t tty);

// Ends the tree of `leader` with SIGKILL. Members are first stopped (SIGSTOP), and the
// tree is searched again until no new member appears, so that a process forking while it is
// being ended cannot leave a child behind. The leader itself is not signalled.
void kill_tree(pid_t leader, dev_t tty);

}  // namespace node_runtime::process::tree
