// Which Node.js or Python the host finds and uses.
//
// detect() probes the configured executable and every distinct candidate on this machine
// and assembles the detection record the page shows; selected() gives the one executable the
// host uses now. Both read the settings anew on every call, keep no state, and block their
// thread on child processes (run them on a thread that may block).
//
// The candidates are probed at the same time and their outcomes read in candidate order
// (probe_round.hpp), so the outcome is the one of probing them one after another. selected()
// judges by probe_usable(), which succeeds exactly when probe() does, and stops as soon as no
// later candidate can change its answer (a usable Node.js, or a usable Python 3.11, with
// every earlier candidate finished): the probes still running are killed then.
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
// the settings' or the path resolver's error text, or as probe_in_order() does (no thread at
// all for the probes, an exception thrown by a probe).
common::Result<boost::json::object> detect(std::string_view kind, const ProbeLimits& limits = {});

// The executable of `kind` the host uses now: the configured one when the settings name one
// (its probe_usable() error is returned; there is no fallback), else the path of the first
// record detect() would give. nullopt when there is none, which is not an error. Fails as
// detect() does.
common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits = {});

}  // namespace local_environment
