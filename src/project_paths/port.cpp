/*
 * Puts the projects root operations behind the Port interface, bound to one session lifecycle and
 * one folder dialog, with info queries run as blocking work away from the awaiting coroutine.
 */
#include "project_paths/port.hpp"

#include <utility>

#include "common/runtime.hpp"
#include "project_paths/project_paths.hpp"

namespace project_paths {
namespace {

// The lifecycle is held until the answer.
boost::asio::awaitable<common::Result<RootAnswer>> info_of(
    std::shared_ptr<lifecycle::SessionLifecycle> lifecycle) {
  // The raw pointer handed to the work stays valid because the coroutine frame owns the shared_ptr
  // parameter and lives across the co_await.
  auto* state = lifecycle.get();
  auto work = [state] { return project_directory_info(*state); };
  co_return co_await common::runtime::blocking_result<common::Result<RootAnswer>>(std::move(work));
}

class Module final : public Port {
 public:
  Module(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle, FolderDialog dialog)
      : lifecycle_(std::move(lifecycle)), dialog_(std::move(dialog)) {}

  boost::asio::awaitable<common::Result<RootAnswer>> directory_info() const override {
    // Copies the shared_ptr into the coroutine, so the awaitable does not depend on this object.
    return info_of(lifecycle_);
  }
  boost::asio::awaitable<common::Result<std::optional<RootAnswer>>> change_directory()
      const override {
    return project_directory_change(lifecycle_, dialog_);
  }

 private:
  std::shared_ptr<lifecycle::SessionLifecycle> lifecycle_;
  FolderDialog dialog_;
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle,
                                      FolderDialog dialog) {
  return std::make_shared<Module>(std::move(lifecycle), std::move(dialog));
}

}  // namespace project_paths
