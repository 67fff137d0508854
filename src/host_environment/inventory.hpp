// The host runtime inventory: the Python and Node.js installations on this machine, the
// common command-line tools on the command search path, and whether the login-shell PATH
// could be read.
//
// The inventory is computed once per process, on the first call of inventory(), and handed
// out as copies from then on. Its probes never report errors: a candidate that cannot be run,
// gives no answer within 4 seconds (it is then killed), fails or prints something unexpected
// is left out. Every function may be called from any thread; they block on child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

namespace host_environment {

// The 38 command names looked up for "commands", in order.
const std::vector<std::string>& command_table();

// A copy of the process's runtime inventory: {"commands", "nodes", "pythons", "shellPath"}.
// The first call computes it from the two directories (the "node" folder of the runtime
// directory and the runtime directory); the arguments of later calls are not used.
boost::json::object inventory(const std::filesystem::path& node_runtime_dir,
                              const std::filesystem::path& runtime_dir);

// The inventory computed afresh, without the cache: from `search_path` (normally
// command_path()) and `shell_path` (whether the login-shell PATH was obtained).
boost::json::object compute_inventory(const std::vector<std::string>& search_path,
                                      bool shell_path,
                                      const std::filesystem::path& node_runtime_dir,
                                      const std::filesystem::path& runtime_dir);

// The candidate lists (first: Python, second: Node.js), each filtered to executable regular
// files and made distinct.
std::pair<std::vector<std::filesystem::path>, std::vector<std::filesystem::path>>
runtime_candidates(const std::vector<std::string>& search_path,
                   const std::filesystem::path& node_runtime_dir,
                   const std::filesystem::path& runtime_dir);

// Probes one Node.js executable: {"npm", "path", "version"} or nullopt.
std::optional<boost::json::object> node(const std::filesystem::path& executable,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(4));

// Probes one Python interpreter: {"env", "packages", "path", "pip", "version"} or nullopt.
// The interpreter runs as run_python() runs it (python_run.hpp).
std::optional<boost::json::object> python(
    const std::filesystem::path& executable,
    std::chrono::milliseconds timeout = std::chrono::seconds(4));

using Probe = std::function<std::optional<boost::json::object>(const std::filesystem::path&)>;

// Probes the first twelve candidates in parallel (one thread each) and returns, in candidate
// order, the records that answered, without a second record of the same "path".
std::vector<boost::json::object> probe_all(const std::vector<std::filesystem::path>& candidates,
                                           const Probe& probe);

}  // namespace host_environment
