// Running a child for the environment manager, and the environment probe of one Node.js or
// Python executable.
//
// Both calls block their thread on child processes (run them on a thread that may block, for
// example through common::runtime::blocking), keep no state and may run any number at once. Every
// child is bounded by a time-out; a child still running when it strikes is killed together
// with everything it started, and reaped, before the call returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "host_environment/runtimes.hpp"
#include "sys/child.hpp"

namespace local_environment {

inline constexpr std::string_view kCommandTimedOut = "环境命令执行超时";

// Runs `program` with `args` (host environment and working directory, standard input from
// the null device). Returns its standard output decoded leniently as UTF-8 and trimmed.
// Fails with kCommandTimedOut when `timeout` strikes first, with the operating system's text
// when the program cannot be started, and with the first 2000 characters of its standard
// error when it exits unsuccessfully. The program runs in a process group of its own; with
// `children`, under that registry (sys::child::kClosed once it is closed).
common::Result<std::string> output(const std::filesystem::path& program,
                                   const std::vector<std::string>& args,
                                   std::chrono::milliseconds timeout,
                                   sys::child::Registry* children = nullptr);

// output() for a Python interpreter, which never gets the host's working folder on its module
// path (where "-c" and "-m" put it): host_environment::run_python() (-P before `args`, or,
// when the interpreter does not know -P, before 3.11, a run again without it in "/").
common::Result<std::string> python_output(const std::filesystem::path& python,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout,
                                          sys::child::Registry* children = nullptr);

// The time-outs of one probe (each interpreter run, each npm/npx version query) and the
// registry its children run under (none when null).
struct ProbeLimits {
  std::chrono::milliseconds run = std::chrono::seconds(8);
  std::chrono::milliseconds tool = std::chrono::seconds(10);
  sys::child::Registry* children = nullptr;
};

// True when `executable --version` exits with code 0 within `timeout` and reports 20.19 or
// later within 20, 22.12 or later within 22, or a major version above 22 (the text decoded
// leniently, trimmed, every leading "v" removed, split at "."), and a regular file "npm"
// (links followed) lies in the executable's folder. A program still running when the
// time-out strikes is killed with what it started and counts as not compatible. This is the
// test agent sessions choose their Node.js with.
bool node_compatible(const std::filesystem::path& executable,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Where npm and npx lie beside a Node.js executable.
using host_environment::npm_cli;

// Probes `executable` as Node.js (kind "node") or Python (any other kind) and returns the
// probe record: for Node.js {"available", "checks" (npm, npx), "kind", "path", "version"};
// for Python the record the interpreter prints ({"checks", "compatible", "path", "version"})
// with "available", "kind" and "packages" (the catalogue's packages) set. Fails with the
// run's error, the JSON parser's text, "Node.js 版本无效", "Node.js 版本过旧，需要 20 或更高版本",
// "Node.js 路径无效", "Python 版本过旧，需要 3.10 或更高版本" or the catalogue's error.
// Node.js runs its version query and, at the same time, the npm and the npx query of the
// executable's real path, which is the path the answer almost always reports; when it reports
// another, those two are killed and run again for the reported path.
// Python runs the probe script and then the package script, each allowed `limits.run` on its
// own: both in one interpreter start, which gives each answer as soon as it has it, and as a
// run of its own whatever that start left open (a failure, the package answer after
// `limits.run`), so the outcome is that of the two runs.
// The interpreter runs as in python_output().
common::Result<boost::json::object> probe(std::string_view kind,
                                          const std::filesystem::path& executable,
                                          const ProbeLimits& limits = {});

// What decides whether probe() succeeds, and with which "path": for Python probe() itself
// (its module checks and its package run decide too: an import that hangs, prints or ends
// the interpreter fails it); for Node.js {"available", "kind", "path", "version"} from
// probe()'s version query alone, since its npm and npx checks never fail it. Succeeds exactly
// when probe() does, with the same "path" and "version"; this is what a selection judges by.
common::Result<boost::json::object> probe_usable(std::string_view kind,
                                                 const std::filesystem::path& executable,
                                                 const ProbeLimits& limits = {});

}  // namespace local_environment
