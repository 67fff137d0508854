/*
 * Builds the table of functions through which the runtime reaches the host: finding Node.js,
 * reading settings, listing SSH hosts, watching files and reading images. Filling the table runs
 * none of them; each entry does its work when it is called. The entries are free functions or
 * lambdas without captures, so they share no state here and depend only on their arguments.
 */
#include "node_runtime/services.hpp"

#include <chrono>

#include <boost/json/array.hpp>

#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/inventory.hpp"
#include "sys/child.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/environment/environment.hpp"
#include "node_runtime/images/images.hpp"
#include "node_runtime/ssh/hosts.hpp"
#include "node_runtime/watcher/watcher.hpp"
#include "paths/bundled_tools.hpp"

namespace node_runtime {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Bounds the wait for "node --version", so a program that hangs can't block the caller for good.
constexpr std::chrono::seconds kVersionTimeout{10};

// The search has three outcomes: an error is passed on, a path is returned at once, and an empty
// optional leads to the installation. A failed search therefore never starts an install.
common::Result<fs::path> find_node(const fs::path& node_dir, const EventSink& sink) {
  auto found = environment::find_compatible(node_dir);
  if (!found) return common::fail(found.error());
  if (*found) return **found;
  // The question was asked before the boot started (NodeProvision); without an answer the
  // installer refuses.
  return environment::install_node(node_dir, sink);
}

// The trim removes the line break after the printed version, so "v20.1.0\n" gives "v20.1.0".
common::Result<std::string> node_version(const fs::path& node) {
  auto done = sys::child::run_bounded(node, {"--version"}, kVersionTimeout);
  if (!done) return common::fail(std::move(done.error().text));
  return std::string(common::utf8::trim(common::utf8::lossy(done->out)));
}

// Success with nullopt means that no Python is configured, which callers must keep apart from an
// error in reading the setting.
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
  s.tools = [] { return paths::bundled_tools::directory(); };
  s.inventory = [](const fs::path& node_dir, const fs::path& runtime_dir) {
    return json::value(host_environment::inventory(node_dir, runtime_dir));
  };
  // Answers an empty list, not null, so callers can treat the result as an array.
  s.displays = []() -> json::value { return json::array{}; };
  s.user_shell = [] { return host_environment::user_shell(); };
  s.command_path = [] { return host_environment::command_path(); };
  s.ssh_command = [](const process::SshTarget& target, const fs::path& root) {
    return ssh::command(target, root);
  };
  s.list_ssh_hosts = [](const fs::path& root) { return ssh::list(root); };
  s.watch = [](const std::shared_ptr<sessions::Session>& session, const std::string& caller,
               const requests::Watch& request) { return watcher::watch(session, caller, request); };
  s.read_images = [](const fs::path& root, const requests::ReadImages& request) {
    return images::read(root, request);
  };
  return s;
}

}  // namespace node_runtime
