// The answers of the projects root's commands and bridge methods, as typed records.
// wire.hpp writes them for the reply.
#pragma once

#include <optional>
#include <string>

namespace project_paths {

// The projects root as the page sees it: nothing when no usable root is chosen.
struct RootAnswer {
  std::optional<std::string> directory;
};

}  // namespace project_paths
