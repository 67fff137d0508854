// This process as the child subreaper: orphans of the trees it launches come back to it, and
// it reaps them without taking the exit status of children that other code waits for.
//
// Every tree the application launches (a terminal's child, an MCP server) gets a token of its
// own in its environment (kTokenVariable). A process that daemonises (new session, double
// fork, closed descriptors) keeps the token, so the tree's owner finds it again at the end
// (sys/process_tree.hpp), wherever it was re-parented.
//
// The reaper (a thread started by become_subreaper) waits only for children it has
// identified as adopted orphans:
//   - a child carrying the active token of a tracked tree, other than a tracked root;
//   - a process a tree's owner marked with adopt() while ending the tree (identified by pid
//     and start time, so a reused pid is never taken for it);
//   - a zombie child that is not claimed by any waiter here and that nobody reaped within
//     kUnclaimedZombieAge (every waiter of this process waits for its own pids and reaps
//     them within moments of their end; GLib's child watches reap on SIGCHLD).
// A root that is tracked (or claimed) is never touched: its launcher waits for it by pid.
//
// At the process's exit (end_all) every orphan still running is ended with its descendants,
// whatever it did to its environment (a daemon that cleared it carries no token), except what
// this process started through a library on purpose: a program opened for the user (GIO,
// the browser for debugging) and the web view's helpers. Those are told apart by their
// environment: become_subreaper() puts kHostVariable, with a value of this process's own, into
// the process's environment, which every program it starts inherits, except the roots of the
// trees, whose launchers leave it out (host_entry). A program under WebKit's own folder is
// spared too.
//
// Thread-safe. Without become_subreaper() the registry still works (orphans then go to the
// system's reaper and nothing here waits for them).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace sys::orphans {

inline constexpr std::string_view kTokenVariable = "QVX_SESSION_TOKEN";
inline constexpr std::string_view kHostVariable = "QVX_HOST_INSTANCE";
inline constexpr std::chrono::seconds kUnclaimedZombieAge{10};

// Makes this process the child subreaper (prctl PR_SET_CHILD_SUBREAPER), puts kHostVariable
// into its environment (setenv: call it before any other thread runs) and starts the reaper
// thread. True when the system accepted it. Call once, early in main (and in tests that
// exercise it); later calls return the first answer and do nothing more.
bool become_subreaper();
// Whether become_subreaper() succeeded.
bool subreaper();

// A fresh token: 32 lower-case hexadecimal digits from the system's random source, not
// guessable from any earlier token.
std::string new_token();
// "QVX_SESSION_TOKEN=<token>", for a child's environment.
std::string token_entry(std::string_view token);
// Whether `entry` ("NAME=value") names a variable that a tree's root must not inherit from
// this process: a tree token (each root gets its own) or kHostVariable.
bool host_entry(std::string_view entry);
// Whether the environment of `pid` (/proc/<pid>/environ, as the program was started) holds
// the entry of `token`. False for an empty token or an unreadable environment.
bool carries(pid_t pid, std::string_view token);

// Registers `root`, a child of this process that its launcher waits for by pid, and
// activates `token` (may be empty): from now on a child of this process carrying it, other
// than a claimed root, is an adopted orphan. Call right after the child was started, before
// anything can wait for it. A pid may be claimed more than once (counted).
void track(pid_t root, std::string_view token);
// The launcher is about to reap `root` (call it before waitpid, on the reaping thread, once
// the root has ended or been killed): the claim ends. The token stays active, for orphans
// that outlive their root.
void untrack(pid_t root);
// Whether `pid` is claimed by a launcher.
bool claimed(pid_t pid);

// Marks the process `pid` started at `start` (clock ticks after boot, /proc/<pid>/stat) as a
// member of a tree being ended: when it is, or becomes, a zombie child of this process, the
// reaper reaps it. Ignored for a claimed pid.
void adopt(pid_t pid, unsigned long long start);

// Ends every tree whose root is still claimed, at once: SIGKILL to its members (found as in
// process_tree::kill_tree, the token included) and to the root; then every tree's group
// (sys/cgroups.hpp); then every orphan (a child of this process that is not claimed, still
// runs and belongs to this user) that neither carries this process's kHostVariable entry nor
// runs a program of WebKit's: each is stopped at once, then killed with its process group
// (unless the group lies in this process's session or its leader is spared). Its descendants
// come back to this process as their parents die: the children are looked at again until
// every ended one has died and none of that kind is left, so that neither a tree nor a
// program that keeps forking and exiting slips through (bounded: at most a few seconds). The
// launchers still reap the roots. For the application's last moments: whatever the exit path,
// nothing it launched outlives it. Without become_subreaper() orphans are left alone.
void end_all();
// Registers end_all() to run when the process exits through exit() or a return from main
// (also an exit forced by a library, such as the display connection's loss). Once.
void end_all_at_exit();

// One round of the reaper, at once (the thread runs one every kInterval). Reaps what has
// been identified as an adopted orphan and has ended. Returns how many were reaped.
int reap_now();

}  // namespace sys::orphans
