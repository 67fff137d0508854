#include "node_runtime/services.hpp"

#include <chrono>

#include <boost/json/array.hpp>

#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/inventory.hpp"
#include "system/child.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/environment/environment.hpp"
#include "paths/bundled_tools.hpp"

namespace node_runtime {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::chrono::seconds kVersionTimeout{10};

common::Result<fs::path> find_node(const fs::path& node_dir, const EventSink& sink) {
  if (auto found = environment::find_compatible(node_dir)) return *found;
  // The question was asked before the boot started (NodeProvision); without an answer the
  // installer refuses.
  return environment::install_node(node_dir, sink);
}

common::Result<std::string> node_version(const fs::path& node) {
  auto done = sys::child::run_bounded(node, {"--version"}, kVersionTimeout);
  if (!done) return common::fail(done.error());
  return std::string(common::utf8::trim(common::utf8::lossy(done->out)));
}

common::Result<std::optional<fs::path>> configured_python() {
  auto python = local_environment::configured_python();
  if (!python) return common::fail(python.error());
  if (!*python) return std::optional<fs::path>{};
  return std::optional<fs::path>(fs::path(**python));
}

}  // namespace

Services default_services() {
  Services s;
  s.find_node = find_node;
  s.node_version = node_version;
  s.clock = [](const fs::path& node) { return environment::clock(node); };
  s.configured_python = configured_python;
  s.tools = [] { return bundled_tools::directory(); };
  s.inventory = [](const fs::path& node_dir, const fs::path& runtime_dir) {
    return json::value(host_environment::inventory(node_dir, runtime_dir));
  };
  s.displays = []() -> json::value { return json::array{}; };
  s.user_shell = [] { return host_environment::user_shell(); };
  s.command_path = [] { return host_environment::command_path(); };
  const auto unavailable = [] { return common::fail(std::string(kUnavailable)); };
  s.ssh_command = [unavailable](const json::value&) -> common::Result<process::SshCommand> {
    return unavailable();
  };
  s.list_ssh_hosts = [unavailable](const fs::path&) -> common::Result<json::value> { return unavailable(); };
  s.watch = [unavailable](const std::shared_ptr<sessions::Session>&,
                          const json::value&) -> common::Result<json::value> { return unavailable(); };
  s.read_images = [unavailable](const fs::path&, const json::value&) -> common::Result<json::value> {
    return unavailable();
  };
  return s;
}

}  // namespace node_runtime
