/*
 * Builds a JSON record of the Python and Node installations and the common command-line tools
 * found on the machine. Candidates are gathered from the search path, the given runtime
 * directories and, for Python, conda folders under the home directory. probe_all then runs them in
 * parallel, each one reporting on itself as a small JSON array that becomes a record. Python and
 * Node rounds overlap, and a candidate that fails only drops out of the result. inventory does
 * this once and keeps the record for the life of the process.
 */
#include "host_environment/inventory.hpp"

#include <future>
#include <system_error>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/python_run.hpp"
#include "host_environment/runtimes.hpp"

namespace host_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Caps the processes of one probe_all call. Candidates beyond the twelfth are not run, so the
// order of the list decides which are left out.
constexpr std::size_t kProbeLimit = 12;

// Prints one array of five: executable, version, kind of environment, whether pip can be imported,
// and number of packages. The count covers distinct lower-cased names and is null when the
// metadata cannot be read. The conda test comes first, so a prefix with conda-meta is never
// reported as "venv". python reads the elements by position, so both must change together.
constexpr std::string_view kPythonScript =
    "import sys,os,json\n"
    "try:\n"
    " import importlib.metadata as m\n"
    " n=len({(d.metadata['Name'] or '').lower() for d in m.distributions()}-{''})\n"
    "except Exception:\n"
    " n=None\n"
    "try:\n"
    " import pip\n"
    " p=True\n"
    "except Exception:\n"
    " p=False\n"
    "k='conda' if os.path.exists(os.path.join(sys.prefix,'conda-meta')) else "
    "('venv' if sys.prefix!=getattr(sys,'base_prefix',sys.prefix) else 'system')\n"
    "print(json.dumps([sys.executable,'.'.join(map(str,sys.version_info[:3])),k,p,n]))";

// `text` as a JSON array of `size` elements.
std::optional<json::array> array_of(std::string_view text, std::size_t size) {
  auto parsed = common::json::parse(common::utf8::trim(text));
  // The exact size is checked here so that callers can index the elements without checks of their
  // own.
  if (!parsed || !parsed->is_array() || parsed->as_array().size() != size) return std::nullopt;
  return parsed->as_array();
}

std::optional<json::array> answer_array(const fs::path& exe, const std::vector<std::string>& args,
                                        std::chrono::milliseconds timeout, std::size_t size) {
  const auto text = run(exe, args, timeout);
  if (!text) return std::nullopt;
  return array_of(*text, size);
}

std::string path_text(const json::object& record) {
  if (const auto* p = record.if_contains("path"); p != nullptr && p->is_string()) {
    return std::string(p->as_string());
  }
  return {};
}

}  // namespace

const std::vector<std::string>& command_table() {
  static const std::vector<std::string> table{
      "git",    "curl",  "wget",   "ssh",     "tar",   "unzip",   "zip",     "jq",
      "make",   "cmake", "gcc",    "clang",   "docker", "kubectl", "go",     "cargo",
      "rustc",  "java",  "dotnet", "deno",    "bun",   "pnpm",    "yarn",    "uv",
      "conda",  "brew",  "apt",    "dnf",     "pacman", "winget", "choco",   "scoop",
      "ffmpeg", "sqlite3", "psql", "mysql",   "redis-cli", "gh"};
  return table;
}

std::pair<std::vector<fs::path>, std::vector<fs::path>> runtime_candidates(
    const std::vector<std::string>& search_path, const fs::path& node_runtime_dir,
    const fs::path& runtime_dir) {
  // Earlier entries win twice, in distinct and under the limit in probe_all: python3 on the search
  // path comes first, then python, the runtime directory, named conda environments and last the
  // conda base installations.
  std::vector<fs::path> pythons = find("python3", search_path);
  for (auto& p : find("python", search_path)) pythons.push_back(std::move(p));
  for (auto& p : python_candidates(runtime_dir)) pythons.push_back(std::move(p));
  if (const auto home = home_directory()) {
    for (const char* envs : {"miniconda3/envs", "anaconda3/envs", "miniforge3/envs"}) {
      for (const auto& entry : directory_entries(*home / envs)) {
        pythons.push_back(entry / "bin/python3");
      }
    }
    for (const char* base : {"miniconda3", "anaconda3", "miniforge3"}) {
      pythons.push_back(*home / base / "bin/python3");
    }
  }

  std::vector<fs::path> nodes = find("node", search_path);
  for (auto& p : node_candidates(node_runtime_dir)) {
    nodes.push_back(std::move(p));
  }

  const auto usable = [](std::vector<fs::path> list) {
    // Conda paths are built by name without a look at the disk, so those that do not exist or
    // cannot be executed are dropped here, before links are resolved.
    std::erase_if(list, [](const fs::path& p) { return !executable_file(p); });
    return distinct(list);
  };
  return {usable(std::move(pythons)), usable(std::move(nodes))};
}

std::optional<json::object> node(const fs::path& executable, std::chrono::milliseconds timeout) {
  // With -p node prints the value of the expression, here an array of its own path and version.
  const auto answer = answer_array(
      executable, {"-p", "JSON.stringify([process.execPath,process.versions.node])"}, timeout, 2);
  if (!answer) return std::nullopt;
  json::object record;
  record["npm"] = npm_cli(executable, "npm").has_value();
  record["path"] = (*answer)[0];
  record["version"] = (*answer)[1];
  return record;
}

std::optional<json::object> python(const fs::path& executable, std::chrono::milliseconds timeout) {
  SafePath how = SafePath::kFlag;
  const auto done = run_python(executable, {"-c", std::string(kPythonScript)}, timeout, nullptr, how);
  if (!done || !done->success()) return std::nullopt;
  const auto answer = array_of(common::utf8::lossy(done->out), 5);
  if (!answer) return std::nullopt;
  json::object record;
  record["path"] = (*answer)[0];
  record["version"] = (*answer)[1];
  record["env"] = (*answer)[2];
  record["pip"] = (*answer)[3];
  record["packages"] = (*answer)[4];
  return record;
}

std::vector<json::object> probe_all(const std::vector<fs::path>& candidates, const Probe& probe) {
  const std::size_t n = std::min(candidates.size(), kProbeLimit);
  // One slot per candidate, sized in advance, so each thread writes to its own element and no lock
  // is needed.
  std::vector<std::optional<json::object>> answers(n);
  {
    // The inner scope matters: leaving it joins every jthread, so the answers are complete before
    // they are read below, and the references the threads hold stay valid.
    std::vector<std::jthread> threads;
    threads.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto one = [&, i] {
        // An exception leaving a thread's function would end the process, so a probe that throws
        // counts as no answer.
        try {
          answers[i] = probe(candidates[i]);
        } catch (...) {
          answers[i].reset();
        }
      };
      try {
        threads.emplace_back(one);
      } catch (const std::system_error&) {
        one();  // no thread to spare: this candidate is probed here
      }
    }
  }
  std::vector<json::object> kept;
  std::vector<std::string> paths;
  for (auto& answer : answers) {
    if (!answer) continue;
    std::string path = path_text(*answer);
    // Different candidates can start the same interpreter, so records are compared by the path it
    // reported. The earliest candidate wins, not the fastest. Records without a text path share
    // the empty string, so one of them at most is kept.
    if (std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(std::move(path));
    kept.push_back(std::move(*answer));
  }
  return kept;
}

json::object compute_inventory(const std::vector<std::string>& search_path, bool shell_path,
                               const fs::path& node_runtime_dir, const fs::path& runtime_dir) {
  auto [python_list, node_list] = runtime_candidates(search_path, node_runtime_dir, runtime_dir);

  // The closure owns its list, so it does not depend on this function's locals when it runs on
  // another thread.
  const auto python_probes = [list = std::move(python_list)] {
    return probe_all(list, [](const fs::path& p) { return python(p); });
  };
  std::future<std::vector<json::object>> python_round;
  try {
    python_round = std::async(std::launch::async, python_probes);
  } catch (const std::system_error&) {
    python_round = std::async(std::launch::deferred, python_probes);  // run by get() below
  }
  // Runs on the calling thread while the Python round is under way, so the two waits overlap
  // instead of adding up.
  const auto nodes = probe_all(node_list, [](const fs::path& p) { return node(p); });

  json::array commands;
  for (const auto& name : command_table()) {
    if (!find(name, search_path).empty()) commands.emplace_back(name);
  }

  std::vector<json::object> pythons;
  try {
    // Waits for the Python round, or runs it now if it was deferred. A failure leaves the Python
    // list empty and the rest of the inventory intact.
    pythons = python_round.get();
  } catch (...) {
    pythons.clear();
  }

  json::object inventory;
  json::array node_records(nodes.begin(), nodes.end());
  json::array python_records(pythons.begin(), pythons.end());
  inventory["commands"] = std::move(commands);
  inventory["nodes"] = std::move(node_records);
  inventory["pythons"] = std::move(python_records);
  // Tells whether the login shell gave a PATH, not whether the search path is empty; the fixed
  // directories are in it either way.
  inventory["shellPath"] = shell_path;
  return inventory;
}

json::object inventory(const fs::path& node_runtime_dir, const fs::path& runtime_dir) {
  // The first call's directories decide the result. Later calls get a copy of the same record,
  // whatever they pass, and tools installed in the meantime do not show up.
  static const json::object cached = [&] {
    // May block while the login shell answers; login_path below then returns from its cache.
    const auto search_path = command_path();
    return compute_inventory(search_path, login_path().has_value(), node_runtime_dir,
                             runtime_dir);
  }();
  return cached;
}

}  // namespace host_environment
