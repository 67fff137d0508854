// Which Node.js or Python the host finds and uses.
//
// detect() probes the configured executable and every distinct candidate on this machine
// and gives what the page shows; selected() gives the one executable the host uses now. Both
// read the settings anew on every call, keep no state, and block their thread on child
// processes (run them on a thread that may block).
//
// Both walk the candidates the same way (one walk, one first_usable()): the candidates are
// probed at the same time and their outcomes read in candidate order (probe_round.hpp), so
// the outcome is the one of probing them one after another. selected() judges by
// probe_usable(), which succeeds exactly when probe() does, and stops as soon as no later
// candidate can change its answer (a usable Node.js, or a usable Python 3.11, with every
// earlier candidate finished): the probes still running are killed then.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "local_environment/probe.hpp"

namespace local_environment {

// What detection found for one kind.
struct Detection {
  // The kind as it was asked for ("node"; any other text means Python).
  std::string kind;
  // The configured executable, when the settings name one.
  std::optional<std::string> configured;
  // Every usable record, one per reported path, in detection's order: candidate order (the
  // configured executable first), and for Python without a configured executable the
  // records of version 3.11.x first.
  std::vector<ProbeRecord> records;
  // The configured executable's probe error.
  std::optional<std::string> failure;
};

// The answer detection gives first: the configured executable's probe error when it failed,
// else the first record (null when there is none, which is not an error). The pointer is
// into `detection`.
common::Result<const ProbeRecord*> first_usable(const Detection& detection);

// The detection record the page receives, by first_usable():
// - a record: that record with "selected" (whether an executable is configured) and
//   "alternatives" (every record, in order) added;
// - the configured executable failed: {"kind", "available": false, "path" (as configured),
//   "error", "checks": [], "alternatives"};
// - nothing found: {"kind", "available": false, "checks": [], "alternatives": []}.
boost::json::object to_json(const Detection& detection);

// Probes the candidates of `kind` and gives every usable record. Fails with the settings' or
// the path resolver's error text, or as probe_in_order() does (no thread at all for the
// probes, an exception thrown by a probe).
common::Result<Detection> detect(std::string_view kind, const ProbeLimits& limits = {});

// The executable of `kind` the host uses now: the path of detect()'s first_usable() record,
// found without waiting for what cannot change it. With a configured executable only that one
// is probed (by probe_usable(); its error is returned: there is no fallback). nullopt when
// there is none, or when the record reports no path; that is not an error. Fails as detect()
// does.
common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits = {});

}  // namespace local_environment
