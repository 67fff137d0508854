// Running a Python interpreter without the folder the host was started in on its module path.
//
// "python -c" and "python -m" put the working folder first on the module path, so a module of
// that name there (pip.py, json.py, ...) would run in place of the real one. Every run of a
// Python that the host starts on its own behalf goes through run_python(). Thread-safe;
// blocks like sys::child::run_bounded().
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sys/child.hpp"

namespace host_environment {

// How the runs of one interpreter keep the working folder off its module path.
enum class SafePath {
  kFlag,           // -P before the other arguments (Python 3.11 and later)
  kNeutralFolder,  // without -P, started in kNeutralFolder
};

// Where an interpreter without -P runs: a folder that holds nobody's modules.
inline constexpr std::string_view kNeutralFolder = "/";

// Runs `python` with `args` as sys::child::run_bounded() does (standard error captured, under
// `children` when not null): with -P while `how` is kFlag; an interpreter that refuses -P
// ("Unknown option: -P") is run again, without it, in kNeutralFolder, and `how` becomes
// kNeutralFolder for the caller's later runs of it. The environment is left as it is.
sys::child::RunResult run_python(const std::filesystem::path& python,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, sys::child::Registry* children,
                                 SafePath& how);

}  // namespace host_environment
