// One-shot MCP tool calls and tool discoveries as users make them: through the running
// application. The real quorvaneai executable is started with a fresh data folder (nothing
// configured, so its selections look at every candidate) and reached over its bridge
// WebSocket: "mcp_call_tool" with a local server whose command is Node.js's absolute path and
// the reference server of tests/fixtures/mcp (scripts/install-deps.sh installs it), calling
// "echo" once, and "mcp_discover_tools" with the same server. Each is timed from the request
// to its reply (launch, initialize, call or list, stop), next to the official TypeScript SDK
// client doing the same one-shot in its own process (bench/mcp/sdk_client.mjs), alternating.
// Goal: at most 1.3 times the SDK client.
//
// Two passes, each with an application of its own:
//   - a version manager's shims first on PATH: a home with a stand-in of pyenv (shims that are
//     bash scripts running a resolver of about as many program starts as `pyenv exec`, then
//     the interpreter of the chosen version), its shims first on the application's PATH and on
//     the login shell's (~/.profile), as on many Python developers' machines. It never uses
//     this machine's own version managers;
//   - no version manager: a bare home and PATH=/usr/local/bin:/usr/bin:/bin.
// The first call of each application is printed and recorded on its own (without a goal): it
// is the one that finds the runtimes.
//
// The application binds 127.0.0.1:17860 and needs a display and a session bus: bench/run.py
// runs it under tests/gui-run.sh. By hand:
//   tests/gui-run.sh build/release/bench/mcp/bench_mcp_app
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/support/ws_client.hpp"
#include "../support/app_process.hpp"
#include "../support/table.hpp"
#include "host_environment/host_environment.hpp"
#include "sys/spawn_setup.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr int kRounds = 7;
// Rounds of the stand-in resolver behind every shim start, each starting a bash and a
// readlink: pyenv exec starts some forty programs, sixteen of them bash scripts.
constexpr int kResolverRounds = 24;

const fs::path kApp = fs::path(QVX_BINARY_DIR) / "src/app/quorvaneai";
const fs::path kFixtures = fs::path(QVX_SOURCE_DIR) / "tests/fixtures/mcp";
const fs::path kEntry =
    kFixtures / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
const fs::path kSdkClient = fs::path(QVX_SOURCE_DIR) / "bench/mcp/sdk_client.mjs";
const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// The first `name` along the system folders, never a version manager's shim.
std::string system_program(const std::string& name) {
  const auto found = host_environment::find(name, host_environment::absolute_entries(kSystemPath));
  if (found.empty()) fail("no " + name + " in " + kSystemPath);
  return found.front().string();
}

void write_file(const fs::path& file, const std::string& text, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(file, mode);
}

// A stand-in of pyenv in `home`: shims for python, python3, pip and pip3 like pyenv's (a bash
// script that runs `pyenv exec <program>`), a resolver that costs about what pyenv's does and
// then runs the program of the global version, and one installed version whose interpreter is
// `python`. Every shim start appends a line to <root>/shim-starts.
fs::path make_pyenv(const fs::path& home, const std::string& python) {
  const fs::path root = home / ".pyenv";
  const std::string version = "3.11.9";
  write_file(root / "version", version + "\n", fs::perms::owner_read | fs::perms::owner_write);
  const fs::path bin = root / "versions" / version / "bin";
  fs::create_directories(bin);
  fs::create_symlink(python, bin / "python3");
  fs::create_symlink("python3", bin / "python");
  // pyenv exec: reads the version, looks the program up among the version's, runs its hooks
  // (each step a few processes), then execs it.
  write_file(root / "libexec/pyenv",
             "#!/usr/bin/env bash\n"
             "set -e\n"
             "[ \"$1\" = exec ] || exit 1\n"
             "program=$2; shift 2\n"
             "echo \"$program\" >> \"$PYENV_ROOT/shim-starts\"\n"
             "for ((i = 0; i < " + std::to_string(kResolverRounds) + "; i++)); do\n"
             "  name=$(bash -c 'read -r v < \"$1\"; echo \"$v\"' _ \"$PYENV_ROOT/version\")\n"
             "  here=$(readlink -f \"$0\")\n"
             "done\n"
             "exec \"$PYENV_ROOT/versions/$name/bin/$program\" \"$@\"\n",
             fs::perms::owner_all);
  for (const char* program : {"python", "python3", "pip", "pip3"}) {
    write_file(root / "shims" / program,
               "#!/usr/bin/env bash\n"
               "set -e\n"
               "program=\"${0##*/}\"\n"
               "export PYENV_ROOT=\"" + root.string() + "\"\n"
               "exec \"" + (root / "libexec/pyenv").string() + "\" exec \"$program\" \"$@\"\n",
               fs::perms::owner_all);
  }
  write_file(home / ".profile", "export PATH=\"$HOME/.pyenv/shims:$PATH\"\n",
             fs::perms::owner_read | fs::perms::owner_write);
  return root;
}

std::size_t lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

using App = bench::AppProcess;

// One one-shot through the application: "mcp_call_tool" of "echo" (`call`) or
// "mcp_discover_tools"; milliseconds from the request to its reply.
double app_one_shot(test_support::WsClient& client, bool call, const std::string& node) {
  static int next = 0;
  const std::string id = "b" + std::to_string(++next);
  const json::object config{{"command", node}, {"args", json::array{kEntry.string(), "stdio"}}};
  json::object params{{"config", config}};
  if (call) {
    params["callId"] = id;
    params["call"] = json::object{{"name", "echo"},
                                  {"arguments", json::object{{"message", "one-shot"}}}};
  }
  const auto start = std::chrono::steady_clock::now();
  client.request(json::value(id), call ? "mcp_call_tool" : "mcp_discover_tools", params);
  json::value reply;
  do {
    reply = client.read_json(120s);
    if (reply.is_null()) fail("no reply from the application");
  } while (!reply.is_object() || reply.as_object().if_contains("id") == nullptr ||
           reply.at("id") != json::value(id));
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const auto* result = reply.as_object().if_contains("result");
  if (result == nullptr) fail("the application's one-shot failed: " + json::serialize(reply));
  if (call ? result->at("content").at(0).at("text").as_string() != "Echo: one-shot"
           : result->at("tools").as_array().empty()) {
    fail("unexpected answer: " + json::serialize(reply));
  }
  return ms;
}

// One one-shot of the SDK client in its own process ("one-shot" or "discover"); milliseconds.
double sdk_one_shot(bool call, const std::string& node) {
  const std::string command = "'" + node + "' '" + kSdkClient.string() + "' '" +
                              kFixtures.string() + "' '" + kEntry.string() + "' " +
                              (call ? "one-shot" : "discover") + " 1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) fail("cannot run the SDK client");
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  if (::pclose(pipe) != 0) fail("the SDK client failed: " + out);
  return json::parse(out).at("ms").at(0).to_number<double>();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string runs_text(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += bench_table::format(" %.0f", v);
  return text;
}

void ratio_row(const std::string& what, const std::string& label, const std::vector<double>& app,
               const std::vector<double>& sdk) {
  const double a = median(app);
  const double s = median(sdk);
  std::printf("%s through the running application%s: median %.0f ms (runs:%s), TypeScript SDK "
              "client median %.0f ms (runs:%s), ratio %.2f (goal <= 1.30)\n",
              what.c_str(), label.c_str(), a, runs_text(app).c_str(), s, runs_text(sdk).c_str(),
              a / s);
  bench_table::row(what + " through the running application" + label,
                   bench_table::format("%.2f s", a / 1000),
                   bench_table::format("TypeScript SDK client: %.2f s", s / 1000), a / s, "≤ 1.3×",
                   a / s <= 1.3);
}

// One pass: an application started with `home` and `path`, its first call, then kRounds of
// the application's and the SDK client's one-shots, alternating.
void pass(const fs::path& state, const fs::path& home, const std::string& path,
          const std::string& label, const std::optional<fs::path>& pyenv) {
  const std::string node = system_program("node");
  App app(bench::AppLaunch{.executable = kApp,
                           .home = home,
                           .state = state,
                           .path = path,
                           .env = {},
                           .dropped = {"PYENV", "_PYENV"}});
  auto client = app.connect();
  const double first = app_one_shot(*client, true, node);
  const std::size_t shims_at_first = pyenv ? lines_of(*pyenv / "shim-starts") : 0;
  std::vector<double> app_calls, sdk_calls, app_lists, sdk_lists;
  for (int round = 0; round < kRounds; ++round) {
    app_calls.push_back(app_one_shot(*client, true, node));
    sdk_calls.push_back(sdk_one_shot(true, node));
    app_lists.push_back(app_one_shot(*client, false, node));
    sdk_lists.push_back(sdk_one_shot(false, node));
  }
  std::printf("first one-shot MCP tool call after the application's start%s: %.0f ms",
              label.c_str(), first);
  if (pyenv) {
    std::printf("; shim starts: %zu during the first call, %zu during the %d calls after it",
                shims_at_first, lines_of(*pyenv / "shim-starts") - shims_at_first, 2 * kRounds);
  }
  std::printf("\n");
  bench_table::row("first one-shot MCP tool call after the application's start" + label,
                   bench_table::format("%.2f s", first / 1000),
                   bench_table::format("TypeScript SDK client (later calls): %.2f s",
                                       median(sdk_calls) / 1000),
                   first / median(sdk_calls), "", false);
  ratio_row("one-shot MCP tool call", label, app_calls, sdk_calls);
  ratio_row("MCP tool discovery", label, app_lists, sdk_lists);
  std::fflush(stdout);
}

}  // namespace

int main() {
  for (const fs::path& needed : {kApp, kEntry}) {
    if (!fs::exists(needed)) {
      fail(needed.string() + " is missing: build quorvaneai, run scripts/install-deps.sh --test");
    }
  }
  char root_text[] = "/tmp/bench-mcp-app-XXXXXX";
  if (::mkdtemp(root_text) == nullptr) fail("cannot make a temporary folder");
  const fs::path root(root_text);
  const std::string python = system_program("python3");

  const fs::path pyenv_home = root / "pyenv-home";
  const fs::path pyenv = make_pyenv(pyenv_home, python);
  pass(root / "pyenv-state", pyenv_home, (pyenv / "shims").string() + ":" + kSystemPath,
       " (pyenv-like shims first on PATH)", pyenv);

  const fs::path plain_home = root / "plain-home";
  fs::create_directories(plain_home);
  pass(root / "plain-state", plain_home, kSystemPath, " (no version manager)", std::nullopt);

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
