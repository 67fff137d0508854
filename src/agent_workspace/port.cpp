/*
 * Puts the Port interface over the workspace functions, lending create() the access scopes and
 * select() the lifecycle, while info() and browse() need neither.
 */
#include "agent_workspace/port.hpp"

#include <utility>

#include "agent_workspace/agent_workspace.hpp"

namespace agent_workspace {
namespace {

class Module final : public Port {
 public:
  Module(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle,
         std::shared_ptr<paths::directory_access::DirectoryAccessState> access)
      : lifecycle_(std::move(lifecycle)), access_(std::move(access)) {}

  common::Result<InfoAnswer> info(const InfoRequest& request) const override {
    // The namespace must be spelled out, as a plain info() would find this member first.
    return agent_workspace::info(request);
  }
  common::Result<BrowseAnswer> browse(const BrowseRequest& request) const override {
    return agent_workspace::browse(request);
  }
  common::Result<DirectoryAnswer> create(const CreateRequest& request,
                                         const std::string& scope_id) const override {
    // This caller has no liveness flag of its own to give, hence the null.
    return create_in_scope(*access_, scope_id, nullptr, request);
  }
  common::Result<DirectoryAnswer> select(const SelectRequest& request) const override {
    return agent_workspace::select(*lifecycle_, request);
  }

 private:
  // Shared ownership keeps both objects alive as long as the port. They are dereferenced without a
  // test, so make_port() needs non-null pointers.
  std::shared_ptr<lifecycle::SessionLifecycle> lifecycle_;
  std::shared_ptr<paths::directory_access::DirectoryAccessState> access_;
};

}  // namespace

std::shared_ptr<const Port> make_port(
    std::shared_ptr<lifecycle::SessionLifecycle> lifecycle,
    std::shared_ptr<paths::directory_access::DirectoryAccessState> access) {
  return std::make_shared<Module>(std::move(lifecycle), std::move(access));
}

}  // namespace agent_workspace
