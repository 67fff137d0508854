// SessionLifecycle: the agent runtime's lifecycle lock, as the modules that must not run
// while an agent session opens or closes see it.
//
// The runtime (node_runtime::sessions::RuntimeState) holds `lifecycle` for the whole of
// opening ("boot") and closing ("close") a session. The projects-root operations and the
// agent-workspace selection hold it for their whole run, so they never overlap a session
// opening or closing, and never each other.
//
// Lock order: `lifecycle` first, then the runtime's session table (taken inside
// sessions_open() only). The lock reports "poisoned lock: another task failed inside" once an
// exception escaped while it was held.
#pragma once

#include <variant>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace lifecycle {

class SessionLifecycle {
 public:
  common::Guarded<std::monostate> lifecycle;

  // Whether any agent session is open. Takes the runtime's session table only for the test;
  // call it with `lifecycle` held, so that no session opens or closes meanwhile. Fails with
  // the poisoned-lock text of the table.
  virtual common::Result<bool> sessions_open() = 0;

 protected:
  SessionLifecycle() = default;
  ~SessionLifecycle() = default;
  SessionLifecycle(const SessionLifecycle&) = delete;
  SessionLifecycle& operator=(const SessionLifecycle&) = delete;
};

}  // namespace lifecycle
