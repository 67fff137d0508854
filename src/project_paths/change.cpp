/*
 * Changes the projects root in two blocking steps around one awaited dialog.
 * project_directory_change() runs check_no_sessions(), which only spares the user a pointless
 * dialog, then pick(), then change_root(). The last one decides: it tests the sessions again and
 * migrates under the same lock. A cancelled dialog travels as an empty optional inside a
 * successful result, apart from errors.
 */
#include "project_paths/change.hpp"

#include <sys/stat.h>

#include <exception>
#include <system_error>
#include <utility>

#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "project_paths/project_paths.hpp"

namespace project_paths {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace {

// Follows links, so a link to a folder counts; a path that cannot be examined counts as no folder.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

asio::awaitable<common::Result<std::optional<fs::path>>> pick(FolderDialog dialog) {
  auto chosen = co_await dialog(std::string(kPickTitle));
  if (!chosen) co_return common::fail(std::move(chosen.error()));
  if (!chosen->has_value()) co_return std::optional<fs::path>();
  co_return std::optional<fs::path>(fs::path(std::move(**chosen)));
}

common::Status check_no_sessions(lifecycle::SessionLifecycle& state) {
  auto held = state.lifecycle.lock();
  if (!held) return common::fail(held.error());
  auto open = state.sessions_open();
  if (!open) return common::fail(open.error());
  if (*open) return common::fail(std::string(kSessionsOpen));
  return {};
}

common::Result<RootAnswer> change_root(lifecycle::SessionLifecycle& state, const fs::path& chosen,
                                       const MigrationHooks& hooks) {
  // Lives until the function returns, so the session test and the whole migration fall under one
  // lock.
  auto held = state.lifecycle.lock();
  if (!held) return common::fail(held.error());
  auto open = state.sessions_open();
  if (!open) return common::fail(open.error());
  if (*open) return common::fail(std::string(kSessionsOpen));

  std::error_code ec;
  // Needs an existing path and resolves its links. It comes before migrate(), so a bad choice
  // fails with nothing copied.
  const fs::path root = fs::canonical(chosen, ec);
  if (ec) return common::fail(common::err(ec));

  auto raw = configured();
  if (!raw) return common::fail(raw.error());
  std::optional<fs::path> old_root;
  if (raw->has_value()) {
    // Taken without is_folder(), unlike the legacy root below, so migrate() may receive an old
    // root that no longer exists.
    old_root = fs::path(**raw);
  } else {
    auto legacy_root = legacy();
    if (!legacy_root) return common::fail(legacy_root.error());
    if (is_folder(*legacy_root)) old_root = std::move(*legacy_root);
  }
  auto file = config();
  if (!file) return common::fail(file.error());
  if (auto migrated = migrate(old_root, root, *file, false, hooks); !migrated) {
    return common::fail(migrated.error());
  }
  // Only the answer is converted to UTF-8; migrate() was given the exact bytes of the path.
  return RootAnswer{.directory = common::utf8::lossy(root.native())};
}

asio::awaitable<common::Result<std::optional<RootAnswer>>> project_directory_change(
    std::shared_ptr<lifecycle::SessionLifecycle> state, FolderDialog dialog) {
  // The raw pointer stays valid because the `state` parameter lives in the coroutine frame across
  // both blocking calls.
  auto* runtime_state = state.get();
  auto check = [runtime_state] { return check_no_sessions(*runtime_state); };
  common::Status free = co_await common::runtime::blocking_result<common::Status>(std::move(check));
  if (!free) co_return common::fail(std::move(free.error()));

  auto chosen = co_await pick(std::move(dialog));
  if (!chosen) co_return common::fail(std::move(chosen.error()));
  if (!chosen->has_value()) co_return std::optional<RootAnswer>();

  // Points into `chosen`, which stays in the frame while the pool runs the change.
  const fs::path* folder = &**chosen;
  auto change = [runtime_state, folder] { return change_root(*runtime_state, *folder); };
  auto changed =
      co_await common::runtime::blocking_result<common::Result<RootAnswer>>(std::move(change));
  if (!changed) co_return common::fail(std::move(changed.error()));
  co_return std::optional<RootAnswer>(std::move(*changed));
}

}  // namespace project_paths
