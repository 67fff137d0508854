// Node.js discovery and installation, the account's shell, the command search path, the
// runtime inventory and the configured Python from the environment libraries.
#include "host_environment/host_environment.hpp"
#include "host_environment/inventory.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/environment/environment.hpp"
#include "node_runtime/services.hpp"

namespace node_runtime {

void link_environment_services(Services& s) {
  // Candidates are probed in order and the first compatible one wins; `install_node` runs, and
  // `sink` is used, only when none passes.
  s.find_node = [](const std::filesystem::path& node_dir,
                   const EventSink& sink) -> common::Result<std::filesystem::path> {
    for (const auto& candidate : environment::candidates(node_dir)) {
      if (environment::compatible(candidate)) return candidate;
    }
    return environment::install_node(node_dir, sink);
  };
  s.clock = [](const std::filesystem::path& node) { return environment::clock(node); };
  s.user_shell = [] { return host_environment::user_shell(); };
  s.command_path = [] { return host_environment::command_path(); };
  s.inventory = [](const std::filesystem::path& node_dir, const std::filesystem::path& runtime_dir) {
    return boost::json::value(host_environment::inventory(node_dir, runtime_dir));
  };
  // Three outcomes stay apart: a failed lookup is an error, a lookup that finds no setting is a
  // success holding an empty optional, and a configured text becomes a path.
  s.configured_python = []() -> common::Result<std::optional<std::filesystem::path>> {
    auto python = local_environment::configured_python();
    if (!python) return common::fail(python.error());
    if (!*python) return std::optional<std::filesystem::path>{};
    // The first star opens the result and the second the optional, which is why both tests above
    // must come before this line.
    return std::optional<std::filesystem::path>(std::filesystem::path(**python));
  };
}

}  // namespace node_runtime
