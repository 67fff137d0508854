#include "node_runtime/services.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include <boost/json/array.hpp>

#include "paths/bundled_tools.hpp"
#include "node_runtime/node_probe.hpp"

namespace node_runtime {
namespace fs = std::filesystem;
namespace json = boost::json;

// Links in the libraries of this build that replace stand-ins; each returns nothing.
void link_process_services(Services& services);
void link_environment_services(Services& services);

namespace {

constexpr std::chrono::seconds kProbeTimeout{10};
constexpr std::string_view kNoNode = "未找到可用的 Node.js，请安装 Node.js 20.19、22.12 或更新版本";

bool regular_file(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::string account_shell() {
  if (const char* shell = std::getenv("SHELL"); regular_file(shell)) return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && regular_file(pw->pw_shell)) {
    return pw->pw_shell;
  }
  return "/bin/sh";
}

std::vector<std::string> search_path() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string entry) {
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    if (entry.empty() || entry.front() != '/') return;
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    for (;;) {
      const std::size_t colon = rest.find(':');
      add(std::string(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* fixed : {"/usr/local/bin", "/usr/bin", "/bin"}) add(fixed);
  return out;
}

}  // namespace

Services default_services() {
  Services s;
  s.find_node = [](const fs::path& node_dir, const EventSink&) -> common::Result<fs::path> {
    for (const auto& candidate : node_probe::candidates(search_path(), node_dir)) {
      if (node_probe::compatible(candidate, kProbeTimeout)) return candidate;
    }
    return common::fail(std::string(kNoNode));
  };
  s.node_version = [](const fs::path& node) -> common::Result<std::string> {
    auto ran = node_probe::run(node, {"--version"}, kProbeTimeout);
    if (!ran) return common::fail(ran.error());
    return node_probe::trim(ran->out);
  };
  s.clock = [](const fs::path& node) { return node_probe::clock(node, kProbeTimeout); };
  s.configured_python = []() -> common::Result<std::optional<fs::path>> { return std::optional<fs::path>{}; };
  s.tools = [] { return bundled_tools::directory(); };
  s.inventory = [](const fs::path&, const fs::path&) -> json::value {
    return json::object{{"commands", json::array{}}, {"nodes", json::array{}}, {"pythons", json::array{}},
                        {"shellPath", false}};
  };
  s.displays = []() -> json::value { return json::array{}; };
  s.user_shell = account_shell;
  s.command_path = search_path;
  const auto unavailable = [] { return common::fail(std::string(kUnavailable)); };
  s.spawn = [unavailable](const std::shared_ptr<sessions::Session>&, std::string_view, const json::value&,
                          bool) -> common::Result<json::value> { return unavailable(); };
  s.terminate = [](process::Process&) {};
  s.input = [unavailable](process::Process&, std::string_view) -> common::Status { return unavailable(); };
  s.resize = [unavailable](process::Process&, std::uint16_t, std::uint16_t) -> common::Status {
    return unavailable();
  };
  s.ssh_command = [unavailable](const json::value&) -> common::Result<process::SshCommand> {
    return unavailable();
  };
  s.list_ssh_hosts = [unavailable](const fs::path&) -> common::Result<json::value> { return unavailable(); };
  s.watch = [unavailable](const std::shared_ptr<sessions::Session>&,
                          const json::value&) -> common::Result<json::value> { return unavailable(); };
  s.read_images = [unavailable](const fs::path&, const json::value&) -> common::Result<json::value> {
    return unavailable();
  };
  link_process_services(s);
  link_environment_services(s);
  return s;
}

}  // namespace node_runtime
