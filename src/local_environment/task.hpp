// The installer job behind the "install" and "packages" actions, and the managed Python
// environment.
//
// A job either installs a runtime (installer.hpp) or takes the one in use (selected()), and
// for Python then prepares the managed environment: a Python inside the runtime directory
// (the installed one, or a virtual environment "python-env-<uuid>" made there for a Python
// outside it) in which pip, uv, mcp, httpx and requests are installed and importable, plus
// the requested catalogue packages, one pip run each. It reports through the installer
// progress record and always ends with "done" or "error", then clears `busy`.
//
// A virtual environment the job makes counts as a runtime only once the job has recorded it
// as the "python" setting: until then it holds host_environment::kUnfinishedMark (no candidate
// list takes it), and a job that fails before that point removes it. One that an interrupted
// job left is removed when the next job makes an environment.
//
// Every child (venv, ensurepip, pip, probes) is started directly, never through a shell, in
// a process group of its own, under state.children; package names reach pip as one argument
// each ("xlrd>=2.0.1").
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_environment/installer.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"

namespace local_environment {

inline constexpr std::string_view kNoRuntime = "请先安装或选择运行环境";
inline constexpr std::string_view kChecksFailed = "Python 依赖检查未通过";
inline constexpr std::string_view kPreparingPython = "正在准备独立 Python 环境";
inline constexpr std::string_view kInstallingBaseTools = "正在安装 pip、uv、mcp、httpx、requests";

struct Job {
  std::string action;  // "install" or "packages"
  std::string kind;    // "node" or "python"
  // Validated catalogue names (possibly empty); used for Python only.
  std::vector<std::string> packages;
  InstallerOptions installer;
  // Probe time-outs; the probes' children always run under state.children.
  ProbeLimits limits;
};

// The Python part of a job for the interpreter `python`: the environment (reused when
// `python` lies inside the runtime directory, compared component by component, else a new
// "python-env-<uuid>" made with "-m venv"), "-m ensurepip --upgrade", the base tools from the
// "pypi" source, the probe (every module check must pass, else kChecksFailed with the setting
// unchanged and the new environment removed), the "python" setting, then each package.
// Failed packages do not stop the others; the job then fails with "<name>: <error>" texts
// joined by an empty line. Blocks.
common::Status install_python_packages(EnvironmentState& state, const std::filesystem::path& python,
                                       const std::vector<std::string>& packages,
                                       ProbeLimits limits = {});

// The job's work without its ending: the runtime (installed for "install", selected for
// "packages", kNoRuntime when there is none), then the Python part for Python. Blocks.
common::Status run_job(EnvironmentState& state, const Job& job);

// Runs `job` as a detached task on `executor` (run_job on the blocking pool); when it ends,
// writes the record "done" or "error" (the error text as its message) and then gives `claim`
// (the caller's claim on state.busy) back, its last access to `state`. `state` must outlive
// the task.
void start_job(const boost::asio::any_io_executor& executor, EnvironmentState& state, Job job, BusyClaim claim);

}  // namespace local_environment
