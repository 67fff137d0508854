// The projects root as the bridge reaches it ("project_directory_info",
// "project_directory_change"), answering the typed records of the IPC commands of those names
// (records.hpp; wire.hpp writes them).
//
// Port itself is the base: every method answers common::not_provided(<bridge method>);
// make_port() gives the port over the runtime's lifecycle and a folder dialog, tests derive
// fakes. Both are awaited on the connection's task; their file work runs on the blocking pool.
// Every method may be called by several connections at once.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "project_paths/change.hpp"
#include "project_paths/records.hpp"

namespace project_paths {

class Port {
 public:
  virtual ~Port() = default;
  // project_directory_info() (project_paths.hpp).
  virtual boost::asio::awaitable<common::Result<RootAnswer>> directory_info() const {
    co_return common::not_provided("project_directory_info");
  }
  // project_directory_change() (change.hpp): nothing when the user cancelled the dialog.
  virtual boost::asio::awaitable<common::Result<std::optional<RootAnswer>>> change_directory()
      const {
    co_return common::not_provided("project_directory_change");
  }
};

// The root of the runtime whose lifecycle is `lifecycle`; a change asks with `dialog`, which
// must be set.
std::shared_ptr<const Port> make_port(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle,
                                      FolderDialog dialog);

}  // namespace project_paths
