#include "local_environment/task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/object.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/within.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/runtimes.hpp"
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
  return common::within(f, d) && !common::within(d, f);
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

// A virtual environment that a job makes for a Python outside the runtime directory. It holds
// host_environment::kUnfinishedMark from before the making starts until the job has recorded
// it, so no candidate list takes a half-made environment (one with pip alone would become the
// user's Python), and unless the job keeps it, it is removed when the job ends.
class NewEnvironment {
 public:
  explicit NewEnvironment(fs::path folder) : folder_(std::move(folder)) {}
  NewEnvironment(const NewEnvironment&) = delete;
  NewEnvironment& operator=(const NewEnvironment&) = delete;
  ~NewEnvironment() {
    if (!created_ || kept_) return;
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Makes the folder, which must not exist, with the mark in it.
  common::Status start() {
    if (::mkdir(folder_.c_str(), 0777) != 0) return common::fail(common::os_error(errno));
    created_ = true;
    const fs::path mark = folder_ / host_environment::kUnfinishedMark;
    common::Fd fd(::open(mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return common::fail(common::os_error(errno));
    return {};
  }

  // Takes the mark away: from now on the environment is a runtime like any other.
  common::Status finish() {
    if (::unlink((folder_ / host_environment::kUnfinishedMark).c_str()) != 0) {
      return common::fail(common::os_error(errno));
    }
    return {};
  }

  // The job has recorded the environment: it stays whatever happens next.
  void keep() { kept_ = true; }

  const fs::path& folder() const { return folder_; }

 private:
  fs::path folder_;
  bool created_ = false;
  bool kept_ = false;
};

// Removes the environments that an interrupted job left unfinished. Only one job runs at a
// time, so an unfinished one found when a job starts is nobody's.
void sweep_unfinished(const fs::path& runtime_dir) {
  for (const auto& entry : host_environment::directory_entries(runtime_dir)) {
    if (entry.filename().native().starts_with("python-env-") &&
        host_environment::unfinished(entry)) {
      std::error_code ec;
      fs::remove_all(entry, ec);
    }
  }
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
  std::optional<NewEnvironment> made_here;
  if (!inside(python, *runtime_dir)) {
    sweep_unfinished(*runtime_dir);
    made_here.emplace(*runtime_dir / ("python-env-" + common::uuid_v4()));
    if (auto started = made_here->start(); !started) return started;
    const fs::path& environment = made_here->folder();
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

  auto chosen_sources = package_sources();
  if (!chosen_sources) return common::fail(chosen_sources.error());
  const std::string& index = chosen_sources->pypi;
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
  if (made_here) {
    if (auto finished = made_here->finish(); !finished) return finished;
  }
  if (auto stored = store_executable(state, "python", record->path); !stored) {
    return common::fail(stored.error());
  }
  if (made_here) made_here->keep();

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
