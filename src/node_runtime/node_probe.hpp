// Running Node.js briefly: finding a compatible executable on the command search path,
// asking its version and its clock, each with a time-out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.hpp"

namespace node_runtime::node_probe {

struct Output {
  int exit_code = -1;  // -1: ended by a signal or killed at the time-out
  bool timed_out = false;
  std::string out;
};

// Runs `program` with `args` (standard input from /dev/null, standard error discarded) in a
// process group of its own and collects its standard output. When `timeout` passes first,
// the whole group is killed and reaped and `timed_out` is set. Fails with the system's text
// when the program cannot be started.
common::Result<Output> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout);

// The version text without white space at both ends, read as UTF-8 with replacements.
std::string trim(std::string_view text);

// Whether a version text ("v22.12.0") is 20.19+ within 20, 22.12+ within 22, or above 22.
bool supported_version(std::string_view version);

// "node" in every absolute entry of `search_path`, then "/usr/local/bin/node" and
// "/usr/bin/node", then "<entry>/bin/node" for every folder in `node_dir`; without repeats.
std::vector<std::filesystem::path> candidates(const std::vector<std::string>& search_path,
                                              const std::filesystem::path& node_dir);

// Runs `--version` within `timeout`: a supported version and a regular file "npm" beside.
bool compatible(const std::filesystem::path& node, std::chrono::milliseconds timeout);

// The clock object of the session environment; five nulls when the run fails.
boost::json::object clock(const std::filesystem::path& node, std::chrono::milliseconds timeout);

// The script the clock runs with "-e".
extern const char* const kClockScript;

}  // namespace node_runtime::node_probe
