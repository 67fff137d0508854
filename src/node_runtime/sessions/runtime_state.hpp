// RuntimeState: the agent runtime's one managed state for the whole application.
//
// `sessions` maps each runtime session id ("<bridge connection id>:<client session id>") to
// the session it opened; several ids share one session when they opened the same folder. The
// table never holds two different sessions with the same root.
//
// Lock order: `lifecycle`, then `sessions`, then a session's sink table. A session's file lock,
// then `write_lock`, then the directory-access scope table. `sessions` is held only for
// look-ups, insertions and removals, never while an action runs. Code outside the runtime
// (projects root, agent-workspace selection) sees the state as a lifecycle::SessionLifecycle:
// it takes `lifecycle` first and `sessions` second, and holds `sessions` only to test whether
// the table is empty (sessions_open()).
//
// Each lock reports "poisoned lock: another task failed inside" once an exception escaped
// while it was held.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/guarded.hpp"
#include "lifecycle/lifecycle.hpp"

namespace node_runtime::sessions {

class Session;

using SessionTable = std::unordered_map<std::string, std::shared_ptr<Session>>;

// `lifecycle` (from SessionLifecycle) is held for the whole of "boot" and "close", and by the
// projects-root and agent-workspace selection operations.
struct RuntimeState final : lifecycle::SessionLifecycle {
  common::Guarded<SessionTable> sessions;
  // Held in the final phase of the text edits of every session.
  common::Guarded<std::monostate> write_lock;
  // Set once when the application exits; from then on "boot" is refused.
  std::atomic<bool> shutting_down{false};

  // True while the table holds a client.
  common::Result<bool> sessions_open() override {
    auto table = sessions.lock();
    if (!table) return common::fail(table.error());
    return !(*table)->empty();
  }
};

}  // namespace node_runtime::sessions
