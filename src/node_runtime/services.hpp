// Services: what the agent runtime takes from the rest of the application.
//
// Each member is a plain function. default_services() fills every member from the
// environment, path, SSH, watcher and image modules; start-up code and tests may replace
// single members. A Services value is shared, read-only, by the runtime
// and every session opened through it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/event_sink.hpp"
#include "node_runtime/process/host.hpp"
#include "node_runtime/requests.hpp"

namespace node_runtime {

namespace sessions {
class Session;
}

struct Services {
  // The Node.js executable for a new session: the first compatible candidate, else an
  // installed one (progress goes to the sink). `node_dir` is the "node" folder of the
  // runtime directory.
  std::function<common::Result<std::filesystem::path>(const std::filesystem::path& node_dir,
                                                      const EventSink& sink)>
      find_node;
  // The output of `node --version`, decoded leniently and trimmed; the exit status is
  // ignored. Fails only when the program cannot be started.
  std::function<common::Result<std::string>(const std::filesystem::path& node)> node_version;
  // {"currentDate", "currentTime", "timezone", "utcOffsetMinutes", "locale"}; never fails.
  std::function<boost::json::object(const std::filesystem::path& node)> clock;
  // The Python executable configured in the environment settings, if any.
  std::function<common::Result<std::optional<std::filesystem::path>>()> configured_python;
  // The directory of the running executable, where the bundled tools lie.
  std::function<common::Result<std::filesystem::path>()> tools;
  // The runtime inventory and the display list of the session environment.
  std::function<boost::json::value(const std::filesystem::path& node_dir,
                                   const std::filesystem::path& runtime_dir)>
      inventory;
  std::function<boost::json::value()> displays;
  // The account's shell and the command search path.
  std::function<std::string()> user_shell;
  std::function<std::vector<std::string>()> command_path;

  // SSH, watching and images. `target` is the host of a "spawn_ssh" request and `root` the
  // session root, whose own IDE configuration lists hosts too.
  std::function<common::Result<process::SshCommand>(const process::SshTarget& target,
                                                    const std::filesystem::path& root)>
      ssh_command;
  std::function<common::Result<boost::json::value>(const std::filesystem::path& root)> list_ssh_hosts;
  std::function<common::Result<boost::json::value>(const std::shared_ptr<sessions::Session>& session,
                                                   const std::string& caller, const requests::Watch& request)>
      watch;
  std::function<common::Result<boost::json::value>(const std::filesystem::path& root,
                                                   const requests::ReadImages& request)>
      read_images;
};

// The services of this application: Node.js from the environment modules (installed after
// the user's consent when none will do), the host's shell, search path and runtime
// inventory, the configured Python, the bundled tools' folder, no displays, SSH hosts and
// terminals from ssh/, the polling watcher of watcher/ and image reading of images/.
Services default_services();

}  // namespace node_runtime
