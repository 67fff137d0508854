// Directory-access scopes: named tokens that say whether an operation on the user's files,
// started for a bridge connection, may still go ahead.
//
// A scope id is "<connection id>:<request id>" or "<connection id>:<session id>". A scope is
// dead once cancelled, or once the liveness flag of the connection or event sink that
// registered it is cleared; a dead scope never lives again. Writers call check_scope right
// before they touch the disk.
//
// All calls are thread-safe and never wait: each holds the table's mutex for a few map
// operations, and nothing takes another lock while holding it (it is the innermost lock).
#pragma once

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace paths::directory_access {

inline constexpr std::string_view kCancelled = "目录授权已取消，未执行原操作";
inline constexpr std::string_view kOnlyMainWindow = "目录授权只能在桌面客户端确认";

struct AccessScope {
  // The liveness flag of the registering owner; null in a scope created by a cancellation.
  std::shared_ptr<std::atomic<bool>> alive;
  std::atomic<bool> cancelled{false};

  bool dead() const {
    return cancelled.load() || (alive != nullptr && !alive->load());
  }
};

class DirectoryAccessState {
 public:
  // Registers `id` with the owner's liveness flag. An existing entry is kept as it is (so a
  // cancellation that arrived first wins). Fails with kCancelled when the scope now under the
  // id is dead, and with the poisoned-lock text.
  common::Status register_scope(const std::string& id, std::shared_ptr<std::atomic<bool>> alive);

  // Succeeds only for a registered, live scope; kCancelled otherwise.
  common::Status check_scope(const std::string& id);

  // Marks the scope cancelled, creating a cancelled entry when the id is not registered yet.
  void cancel_scope(const std::string& id);

  // Forgets the id. It is not an error if it is unknown.
  void release_scope(const std::string& id);

  // Answers the pending question `id`: only from the window labelled "main" (kOnlyMainWindow
  // otherwise). An unknown id succeeds without effect.
  common::Status respond(std::string_view window_label, const std::string& id, bool allowed);

  // Adds a pending question; the future receives the answer given through respond().
  std::future<bool> ask(const std::string& id);

 private:
  common::Guarded<std::map<std::string, std::promise<bool>>> requests_;
  common::Guarded<std::map<std::string, std::shared_ptr<AccessScope>>> scopes_;
};

}  // namespace paths::directory_access
