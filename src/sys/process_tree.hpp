// The process tree of a child, as seen through /proc, and its termination.
//
// A tree's leader is a child of this process that leads its own session and process group
// (its pid is both ids). The tree of a leader is everything that must end with it:
//   - the descendants of the leader (by parent pid), also those that left its session;
//   - every other member of the leader's session or process group, such as a background
//     job left behind by a shell that has exited (reparented, so no longer a descendant),
//     with its own descendants;
//   - every process of this user, started no earlier than the leader, that holds the
//     leader's anchor open (a terminal's slave side, or a pipe the leader got as a standard
//     stream; the anchor is made just before the leader, so nothing older can have inherited
//     it), with its own descendants. This finds a daemon that a process of the tree started
//     (double fork and a new session) as long as it keeps an inherited stream open;
//   - every process of this user, started no earlier than the leader, whose environment
//     carries the tree's token (sys/orphans.hpp), with its own descendants: a daemon that
//     left the session and closed every inherited stream, wherever it was re-parented
//     (to this process when it is the child subreaper).
// The leader itself is never part of its tree. Neither is this process, a claimed child of
// this process (a root its launcher waits for), another child of this process found only
// through the anchor (one started by another thread may hold the anchor between its fork and
// its exec), nor pid 1.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sys::process_tree {

struct Entry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t sid = 0;
  unsigned long long start = 0;  // start time in clock ticks after boot
  char state = '?';              // "R", "S", "Z" ... as in /proc/<pid>/stat
};

// The entry of one process; nothing when it does not exist (any more).
std::optional<Entry> read(pid_t pid);

// Every process of the machine with its parent, group and session, in /proc order.
// Processes that end while the snapshot is taken are skipped.
std::vector<Entry> snapshot();

// Appends the descendants of `pid` to `out`, depth first (a process after its own
// descendants), visiting children in snapshot order.
void descendants(const std::vector<Entry>& snapshot, pid_t pid, std::vector<pid_t>& out);

// An open file that the processes of a tree inherited from their leader.
class Anchor {
 public:
  // No anchor: holders() finds nothing.
  Anchor() = default;
  // Every descriptor open on the character device `tty` (a terminal's slave side; its
  // device number). 0 is no anchor.
  static Anchor terminal(dev_t tty);
  // Every descriptor open on the same pipe as `fd` (either end); no anchor when `fd` is not
  // a pipe.
  static Anchor pipe(int fd);

  explicit operator bool() const { return kind_ != Kind::none; }
  // Whether the file described by `st` (stat() of an open descriptor) is the anchor.
  bool matches(const struct stat& st) const;

 private:
  enum class Kind { none, terminal, pipe };
  Kind kind_ = Kind::none;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// The processes of the snapshot, owned by this user and started at `since` or later, that
// have a file descriptor open on `anchor` (children of this process excepted) or whose
// environment carries `token` (claimed children of this process excepted). An empty token
// finds nothing.
std::vector<pid_t> holders(const std::vector<Entry>& snapshot, const Anchor& anchor,
                           unsigned long long since, std::string_view token = {});

// The tree of `leader` (see above) in the order it is killed: every process after its own
// descendants.
std::vector<pid_t> members(const std::vector<Entry>& snapshot, pid_t leader, const Anchor& anchor,
                           std::string_view token = {});

// Sends `sig` to every member of the tree of `leader` (one snapshot), each marked for the
// reaper (orphans::adopt) first. The leader itself is not signalled. The same conditions as
// kill_tree apply.
void signal_tree(pid_t leader, const Anchor& anchor, int sig, std::string_view token = {});

// Ends the tree of `leader` with SIGKILL. Every member is marked for the reaper
// (orphans::adopt) first, so one that is or becomes a child of this process is reaped. Members are first stopped (SIGSTOP), and the
// tree is searched again until no new member appears, so that a process forking while it is
// being ended cannot leave a child behind. The leader itself is not signalled. Call it only
// while the leader has not been reaped (so that its pid cannot belong to another program),
// and while the anchor is held open by the caller (so that its identity cannot pass to
// another file). Blocks for one scan of /proc per round; thread-safe.
void kill_tree(pid_t leader, const Anchor& anchor, std::string_view token = {});

// What a signal sent now would do to a process, by its disposition and its threads' masks.
enum class SignalEffect {
  ends,     // the default action (for a terminating signal: the process ends) at once: some
            // thread does not block it
  handled,  // a handler runs, at once or once a thread stops blocking it (a program blocks
            // signals for a moment around its critical sections)
  none,     // ignored; or the default action while every thread blocks it, so that it stays
            // pending for as long as the program likes; also a process that is gone or cannot
            // be read
};

// What `sig` (1 to 64) would do to `pid`, from /proc/<pid>/status and that of each of its
// threads (a thread that has exited takes no signal). Only settled while `pid` is stopped: a
// running process may change its disposition or masks at any moment.
SignalEffect signal_effect(pid_t pid, int sig);

// A process id as /proc writes it (a decimal number above 0, nothing else); nullopt otherwise.
std::optional<pid_t> parse_pid(std::string_view text);

// The whole of a small file such as /proc/<pid>/stat, read with one descriptor; empty when it
// cannot be read.
std::string read_small(const char* path);

}  // namespace sys::process_tree
