// The application's part of the agent runtime: its managed state, the directory-access
// scopes and the services the runtime takes from other modules. Built once at start-up and
// passed by reference to every runtime call; it must outlive them all.
#pragma once

#include <memory>

#include "node_runtime/services.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "paths/directory_access.hpp"

namespace node_runtime {

struct Dependencies {
  sessions::RuntimeState& runtime;
  paths::directory_access::DirectoryAccessState& access;
  std::shared_ptr<const Services> services;
};

}  // namespace node_runtime
