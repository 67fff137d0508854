// Launched trees in cgroup v2 groups of their own, where this process's user may make them.
//
// A tree's group holds its root and everything started under it, whatever those processes do
// to their environment, session, parent or descriptors: ending the group ends them all. The
// root enters its group between its fork and its exec (it writes "0" to the group's
// "cgroup.procs", Group::entry()), so nothing it starts can be outside it.
//
// Groups are made under this process's base: its own cgroup, when that cgroup is delegated to
// this user (systemd marks a delegated cgroup with the extended attribute "user.delegate" or
// "trusted.delegate" set to "1"). When it is not and request_scope() was called, the first
// look-up asks the user's service manager, on its private socket
// ($XDG_RUNTIME_DIR/systemd/private), for a scope with delegation ("Delegate" on) holding this
// process, which moves the process there; that scope is then the base. Without either (cgroup
// v1 only, a container, no user manager, a refusal) there is no base and no groups: trees are
// found through their tokens and anchors only (sys/process_tree.hpp), and sys::orphans ends
// what is left of them at the process's exit.
//
// A member that moves itself out of its group on purpose (it may write "cgroup.procs" of the
// base like this process) leaves it; nothing here prevents that.
//
// Thread-safe. Nothing here throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace sys::cgroups {

// How long a look-up waits for the service manager's answer and for the move it makes.
inline constexpr std::chrono::milliseconds kManagerWait{2000};
// How long freezing a group may take before its members are killed anyway.
inline constexpr std::chrono::milliseconds kFreezeWait{1000};

// A cgroup v2 directory in which this process makes groups.
class Base {
 public:
  // `directory` (a cgroup of a mounted cgroup v2 hierarchy) as a base: it must be writable, as
  // its "cgroup.procs" (moving a child from this process's cgroup into a group below
  // `directory` needs both). Delegation is not checked here. Errors: the system's text.
  static common::Result<Base> open(const std::filesystem::path& directory);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the cgroup `directory` is marked as delegated ("user.delegate" or
// "trusted.delegate" is "1"). False when it cannot be read.
bool delegated(const std::filesystem::path& directory);

// The cgroup v2 directory of this process (from /proc/self/cgroup and the mount table);
// nothing without a mounted cgroup v2 hierarchy.
std::optional<std::filesystem::path> own_cgroup();

// Lets the first look-up of base() ask the user's service manager for a delegated scope when
// this process's own cgroup is not delegated. The application calls it once at start; without
// it, base() only takes a cgroup that is delegated already.
void request_scope();

// This process's base, found on the first call (which may block for about kManagerWait when
// it asks the service manager); nullptr when there is none. Later calls answer the same.
const Base* base();

// One tree's group: a cgroup below the base, removed when the Group is dropped (at once when
// it is empty, else as soon as its last member has gone: sys::orphans' reaper retries).
// Dropping does not kill anything. Movable.
class Group {
 public:
  // A new, empty group under `base`. Errors: the system's text.
  static common::Result<Group> create(const Base& base);
  // A new group under base() for a tree about to be launched; nothing when there is no base
  // or the group cannot be made (the tree is then launched without one).
  static std::optional<Group> for_tree();

  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group();

  // The group's "cgroup.procs", open for writing and close-on-exec: a child forked by this
  // process enters the group by writing "0" to it before its exec (write(2) is
  // async-signal-safe).
  int entry() const;
  const std::filesystem::path& path() const;

  // Every process in the group and in the groups its members made below it.
  std::vector<pid_t> members() const;
  // SIGKILL to every member, at once ("cgroup.kill"; where the kernel has none, the group is
  // frozen, each member killed and the group thawed). Members are marked for the reaper
  // (sys::orphans::adopt) first. Does not wait for them to end.
  void kill();
  // The same for every member except `spared`, which keeps running: the group is frozen
  // (nothing in it can start anything meanwhile), the others are killed, the group is thawed.
  void kill_except(pid_t spared);
  // `sig` to every member; each is marked for the reaper first.
  void signal(int sig);

 private:
  struct State;
  explicit Group(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Kills every group that exists (Group::kill), for the process's last moments.
void end_all();
// Removes the directories of dropped groups whose members have all gone since. Called by
// sys::orphans' reaper on every round.
void collect();

}  // namespace sys::cgroups
