#include "local_environment/task.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "local_environment/detection.hpp"
#include "paths/app_paths.hpp"

namespace local_environment {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using std::chrono::seconds;

namespace {

constexpr seconds kVenvTimeout{120};
constexpr seconds kEnsurepipTimeout{120};
constexpr seconds kBaseToolsTimeout{600};
constexpr seconds kPackageTimeout{900};

// Whether `file` lies below `dir`, comparing the lexical components of both (no link is
// resolved).
bool inside(const fs::path& file, const fs::path& dir) {
  const fs::path f = file.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto fi = f.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // a trailing separator
    if (fi == f.end() || *fi != *di) return false;
    ++fi;
  }
  return fi != f.end();
}

std::vector<std::string> pip_install(const std::string& index) {
  return {"-m",         "pip",         "install", "--disable-pip-version-check",
          "--no-input", "--index-url", index};
}

void packages_record(EnvironmentState& state, std::string_view url, std::string_view message) {
  progress(state, "python", "packages", 0, std::nullopt, url, message);
}

// Every module check of a probe record passed.
bool checks_pass(const ProbeRecord& record) {
  return std::none_of(record.modules.begin(), record.modules.end(),
                      [](const ModuleCheck& check) { return check.error.has_value(); });
}

asio::awaitable<void> job_task(EnvironmentState* state, Job job, BusyClaim claim) {
  common::Status outcome;
  try {
    auto work = [state, &job] { return run_job(*state, job); };
    outcome = co_await common::runtime::blocking(std::move(work));
  } catch (const std::exception& e) {
    outcome = common::fail(common::err(e));
  } catch (...) {
    outcome = common::fail("环境安装意外中止");
  }
  if (outcome) {
    progress(*state, job.kind, "done", 0, std::nullopt, "", "");
  } else {
    progress(*state, job.kind, "error", 0, std::nullopt, "", outcome.error());
  }
  // The claim ends with the body, not whenever the frame is destroyed.
  const BusyClaim ended = std::move(claim);
}

}  // namespace

common::Status install_python_packages(EnvironmentState& state, const fs::path& python,
                                       const std::vector<std::string>& requested,
                                       ProbeLimits limits) {
  limits.children = &state.children;
  auto packages = validate_python_packages(requested);
  if (!packages) return common::fail(packages.error());
  packages_record(state, "", kPreparingPython);
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());

  fs::path interpreter = python;
  if (!inside(python, *runtime_dir)) {
    const fs::path environment = *runtime_dir / ("python-env-" + common::uuid_v4());
    auto made =
        python_output(python, {"-m", "venv", environment.string()}, kVenvTimeout, &state.children);
    if (!made) return common::fail(made.error());
    interpreter = environment / "bin" / "python3";
  }
  if (auto pip = python_output(interpreter, {"-m", "ensurepip", "--upgrade"}, kEnsurepipTimeout,
                               &state.children);
      !pip) {
    return common::fail(pip.error());
  }

  auto current = settings();
  if (!current) return common::fail(current.error());
  const json::object chosen_sources = sources(*current);
  const json::value& pypi_source = chosen_sources.at("pypi");
  const std::string index = pypi_source.is_string() ? std::string(pypi_source.as_string()) : "";
  packages_record(state, index, kInstallingBaseTools);
  auto base = pip_install(index);
  for (const char* tool : {"--upgrade", "pip", "uv", "mcp", "httpx", "requests"})
    base.emplace_back(tool);
  if (auto tools = python_output(interpreter, base, kBaseToolsTimeout, &state.children); !tools) {
    return common::fail(tools.error());
  }

  auto record = probe("python", interpreter, limits);
  if (!record) return common::fail(record.error());
  if (!checks_pass(*record)) return common::fail(std::string(kChecksFailed));
  if (auto stored = update_setting(state, "python", reported_path(*record)); !stored) {
    return common::fail(stored.error());
  }

  std::string failures;
  for (const auto& name : *packages) {
    packages_record(state, index, name);
    auto args = pip_install(index);
    args.push_back(name);
    if (auto installed = python_output(interpreter, args, kPackageTimeout, &state.children);
        !installed) {
      if (!failures.empty()) failures += "\n\n";
      failures += name + ": " + installed.error();
    }
  }
  if (!failures.empty()) return common::fail(std::move(failures));
  return {};
}

common::Status run_job(EnvironmentState& state, const Job& job) {
  ProbeLimits limits = job.limits;
  limits.children = &state.children;
  fs::path executable;
  if (job.action == "packages") {
    auto chosen = selected(job.kind, limits);
    if (!chosen) return common::fail(chosen.error());
    if (!*chosen) return common::fail(std::string(kNoRuntime));
    executable = **chosen;
  } else {
    auto installed = install_runtime(state, job.kind, job.installer, limits);
    if (!installed) return common::fail(installed.error());
    executable = std::move(*installed);
  }
  if (job.kind != "python") return {};
  return install_python_packages(state, executable, job.packages, limits);
}

void start_job(const asio::any_io_executor& executor, EnvironmentState& state, Job job, BusyClaim claim) {
  asio::co_spawn(executor, job_task(&state, std::move(job), std::move(claim)), asio::detached);
}

}  // namespace local_environment
