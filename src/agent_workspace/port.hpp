// The agent workspaces as the bridge reaches them ("agent_workspace_info", "_browse",
// "_create", "_select"): typed requests in, typed answers out (records.hpp); the bridge reads
// and writes them with wire.hpp.
//
// Port itself is the base: every method answers common::not_provided(<bridge method>);
// make_port() gives the port over the runtime's lifecycle and the directory-access scopes,
// tests derive fakes. info() runs on the connection's task; browse(), create() and select()
// block and run on the blocking pool. Every method may be called by several connections at
// once.
#pragma once

#include <memory>
#include <string>

#include "agent_workspace/records.hpp"
#include "common/result.hpp"
#include "lifecycle/lifecycle.hpp"
#include "paths/directory_access.hpp"

namespace agent_workspace {

class Port {
 public:
  virtual ~Port() = default;
  virtual common::Result<InfoAnswer> info(const InfoRequest& request) const {
    (void)request;
    return common::not_provided("agent_workspace_info");
  }
  virtual common::Result<BrowseAnswer> browse(const BrowseRequest& request) const {
    (void)request;
    return common::not_provided("agent_workspace_browse");
  }
  // Runs inside the directory-access scope `scope_id`, which the bridge registered with its
  // connection's liveness; the registration here finds it and fails when it was cancelled
  // meanwhile.
  virtual common::Result<DirectoryAnswer> create(const CreateRequest& request,
                                                 const std::string& scope_id) const {
    (void)request, (void)scope_id;
    return common::not_provided("agent_workspace_create");
  }
  virtual common::Result<DirectoryAnswer> select(const SelectRequest& request) const {
    (void)request;
    return common::not_provided("agent_workspace_select");
  }
};

// create() inside the scopes of `access`, select() under the lifecycle lock of `lifecycle`.
std::shared_ptr<const Port> make_port(
    std::shared_ptr<lifecycle::SessionLifecycle> lifecycle,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access);

}  // namespace agent_workspace
