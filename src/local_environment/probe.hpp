// Running a child for the environment manager, and the environment probe of one Node.js or
// Python executable.
//
// Both calls block their thread on child processes (run them on a thread that may block, for
// example through common::runtime::blocking), keep no state and may run any number at once. Every
// child is bounded by a time-out; a child still running when it strikes is killed together
// with everything it started, and reaped, before the call returns.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "host_environment/runtimes.hpp"
#include "sys/child.hpp"

namespace local_environment {

inline constexpr std::string_view kCommandTimedOut = "环境命令执行超时";

// Runs `program` with `args` (host environment and working directory, standard input from
// the null device). Returns its standard output decoded leniently as UTF-8 and trimmed.
// Fails with kCommandTimedOut when `timeout` strikes first, with the operating system's text
// when the program cannot be started, and with the first 2000 characters of its standard
// error when it exits unsuccessfully (decoded leniently; every control character but a line
// break and a tab shown as "\u00XX", the carriage return of "\r\n" dropped). Only the head of
// standard error is kept while it is read (sys::child::kErrorCap) and only the characters shown
// are decoded, so a program flooding it costs no more than that. The program runs in a process
// group of its own; with `children`, under that registry (sys::child::kClosed once it is closed).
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
// node_compatible(), except that a run the system could not start for want of resources (no
// task or memory left: sys::child::RunFailure::short_of_resources) fails with the system's text: the
// executable may well be a compatible Node.js, and a caller must not act as if none were there.
common::Result<bool> node_check(const std::filesystem::path& executable,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Where npm and npx lie beside a Node.js executable.
using host_environment::npm_cli;

// npm or npx beside a Node.js: its trimmed answer to "--version", none when it was not found
// or its run failed.
struct ToolCheck {
  std::string name;
  std::optional<std::string> version;

  bool operator==(const ToolCheck&) const = default;
};

// One module import of the Python probe script: the import's error text, none when it worked.
struct ModuleCheck {
  std::string name;
  std::optional<std::string> error;

  bool operator==(const ModuleCheck&) const = default;
};

// One catalogue package as the package script found it: whether its distribution metadata is
// installed and, when it is, the version that metadata names (none: the metadata names none).
struct PackageCheck {
  std::string name;
  bool installed = false;
  std::optional<std::string> version;

  bool operator==(const PackageCheck&) const = default;
};

// What a successful probe found. Only the members of the record's kind are filled.
struct ProbeRecord {
  // The kind as it was asked for: "node", or any other text for Python.
  std::string kind;
  // The executable as it reports itself (Node.js always reports one; a Python that cannot
  // tell its own path reports none).
  std::optional<std::string> path;
  std::string version;
  // Node.js: npm, then npx.
  std::vector<ToolCheck> tools;
  // Python: the probe script's imports, in its order.
  std::vector<ModuleCheck> modules;
  // Python: the catalogue's packages, in catalogue order.
  std::vector<PackageCheck> packages;

  bool operator==(const ProbeRecord&) const = default;
};

// Why a probe found no record: `text` is what the user is told; `inconclusive` when the failure
// tells nothing about the executable (a run cut short by its time-out, kCommandTimedOut, or by a
// closed registry, sys::child::kClosed, or one the system could not start for want of
// resources), so that the same probe may succeed later.
struct ProbeFailure {
  ProbeFailure(std::string text, bool inconclusive = false)
      : text(std::move(text)), inconclusive(inconclusive) {}

  std::string text;
  bool inconclusive = false;

  bool operator==(const ProbeFailure&) const = default;
};

using ProbeOutcome = std::expected<ProbeRecord, ProbeFailure>;

// The record as the page receives it: for Node.js {"available": true, "checks" (npm, npx:
// {"available", "name", "version" (null when none)}), "kind", "path", "version"}; for Python
// {"available": true, "checks" ({"available", "error" (only when the import failed), "name"}),
// "compatible": true, "kind", "packages" ({"available", "name", "version" (only when
// installed)}), "path", "version"}.
boost::json::object to_json(const ProbeRecord& record);

// The Python probe's failure for an answer that is JSON but not what the probe script or the
// package script writes.
inline constexpr std::string_view kPythonAnswerInvalid = "Python 探测结果无效";

// Probes `executable` as Node.js (kind "node") or Python (any other kind) and returns what it
// found. Fails with "<executable> 无法运行: " and output()'s text when a run could not be started
// or exited unsuccessfully (its exit status when it wrote nothing on standard error); with
// output()'s own text when a run tells nothing about the executable (kCommandTimedOut,
// sys::child::kClosed, a system short of resources); with "<executable> 的版本信息无法读取: " or
// "<executable> 的软件包信息无法读取: " and the JSON parser's text when an answer is not one JSON
// value; or with "Node.js 版本无效", "Node.js 版本过旧，需要 20 或更高版本", "Node.js 路径无效",
// "Python 版本过旧，需要 3.10 或更高版本", kPythonAnswerInvalid or the catalogue's error. The
// executable is named as given, not as it reports itself, on one line (decoded leniently, every
// control character, a line break too, shown as "\u00XX"). Node.js runs its version query and,
// at the same time, the npm and the npx query of the executable's real path, which is the path the
// answer almost always reports; when it reports another, those two are killed and run again for the
// reported path. Python runs the probe script and the package script, each in an interpreter
// start of its own judged by output()'s rules (exit status, the whole output as one JSON value,
// `limits.run` each); the package run starts beside the probe run and counts only when the probe
// run's answer says compatible, so the outcome is that of running them one after the other.
// The interpreter runs as in python_output().
common::Result<ProbeRecord> probe(std::string_view kind, const std::filesystem::path& executable,
                                  const ProbeLimits& limits = {});
// probe(), telling an inconclusive failure from one that speaks of the executable.
ProbeOutcome probe_outcome(std::string_view kind, const std::filesystem::path& executable,
                           const ProbeLimits& limits = {});

// What decides whether probe() succeeds, and with which path: for Python probe() itself (its
// module checks and its package run decide too: an import that hangs, prints or ends the
// interpreter fails it); for Node.js probe()'s version query alone, since its npm and npx
// checks never fail it (the record then has no tools). Succeeds exactly when probe() does,
// with the same path and version, and fails with the same text; this is what a selection judges
// by.
ProbeOutcome probe_usable(std::string_view kind,
                                         const std::filesystem::path& executable,
                                         const ProbeLimits& limits = {});

}  // namespace local_environment
