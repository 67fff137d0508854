/*
 * Gates file operations through two separately locked tables, one of scopes and one of pending
 * questions. A scope is registered, checked before the work and released afterwards, while a
 * cancellation may arrive first and leave an entry that makes the later registration fail. A
 * question ties the future from ask() to a promise that respond() fulfils and removes.
 */
#include "paths/directory_access.hpp"

namespace paths::directory_access {

common::Status DirectoryAccessState::register_scope(const std::string& id,
                                                    std::shared_ptr<std::atomic<bool>> alive) {
  std::shared_ptr<AccessScope> scope;
  {
    auto table = scopes_.lock();
    if (!table) return common::fail(table.error());
    auto& entry = (**table)[id];
    if (entry == nullptr) {
      entry = std::make_shared<AccessScope>();
      entry->alive = std::move(alive);
    }
    // The copied pointer keeps the scope alive after unlocking, even if release_scope() erases the
    // entry meanwhile.
    scope = entry;
  }
  if (scope->dead()) return common::fail(std::string(kCancelled));
  return {};
}

common::Status DirectoryAccessState::check_scope(const std::string& id) {
  auto table = scopes_.lock();
  if (!table) return common::fail(table.error());
  const auto it = (*table)->find(id);
  if (it == (*table)->end() || it->second->dead()) return common::fail(std::string(kCancelled));
  return {};
}

void DirectoryAccessState::cancel_scope(const std::string& id) {
  auto table = scopes_.lock();
  if (!table) return;
  auto& entry = (**table)[id];
  if (entry == nullptr) entry = std::make_shared<AccessScope>();
  entry->cancelled.exchange(true);
}

// Erasing also drops a recorded cancellation, so the id can then be registered afresh.
void DirectoryAccessState::release_scope(const std::string& id) {
  auto table = scopes_.lock();
  if (!table) return;
  (*table)->erase(id);
}

common::Status DirectoryAccessState::respond(std::string_view window_label, const std::string& id,
                                             bool allowed) {
  if (window_label != "main") return common::fail(std::string(kOnlyMainWindow));
  auto table = requests_.lock();
  if (!table) return common::fail(table.error());
  const auto it = (*table)->find(id);
  if (it != (*table)->end()) {
    try {
      it->second.set_value(allowed);
    } catch (const std::future_error&) {
      // The asking side is gone; the answer has nobody to reach.
    }
    (*table)->erase(it);
  }
  return {};
}

std::future<bool> DirectoryAccessState::ask(const std::string& id) {
  std::promise<bool> promise;
  auto answer = promise.get_future();
  // After a failed lock, or when a reused id overwrites an older promise, the affected future's
  // get() throws broken_promise.
  if (auto table = requests_.lock()) (**table)[id] = std::move(promise);
  return answer;
}

}  // namespace paths::directory_access
