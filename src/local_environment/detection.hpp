// Which Node.js or Python the host finds and uses.
//
// detect() probes the configured executable and every distinct candidate on this machine,
// one after another, and assembles the detection record the page shows; selected() gives the
// one executable the host uses now. Both read the settings anew on every call, keep no state,
// and block their thread on child processes (run them on a thread that may block).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "local_environment/probe.hpp"

namespace local_environment {

// The detection record of `kind` ("node"; any other text means Python):
// - found: the first usable record with "selected" (whether an executable is configured) and
//   "alternatives" (every usable record, in order) added;
// - configured executable failed: {"kind", "available": false, "path", "error", "checks": [],
//   "alternatives"};
// - nothing found: {"kind", "available": false, "checks": [], "alternatives": []}.
// Without a configured executable, Python records of version 3.11.x come first. Fails with
// the settings' or the path resolver's error text.
common::Result<boost::json::object> detect(std::string_view kind, const ProbeLimits& limits = {});

// The executable of `kind` the host uses now: the configured one when the settings name one
// (its probe's error is returned; there is no fallback), else the first usable candidate of
// detect(). nullopt when there is none, which is not an error.
common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits = {});

}  // namespace local_environment
