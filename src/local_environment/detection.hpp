// Which Node.js or Python the host finds and uses.
//
// detect() probes the configured executable and every distinct candidate on this machine
// and gives what the page shows; selected() gives the one executable the host uses now. Both
// read the settings and list the candidates anew on every call, and block their thread on
// child processes (run them on a thread that may block). Any thread may call them at once.
//
// A selection is made once, not per call: the process keeps the last path selected() found
// for each kind, with what it was made from: the configured executable and the candidate
// list, each candidate with the identity, size, times and mode of the file it names, and the
// same of the file the kept path names (the one a launch runs: the path the executable
// reports for itself, which may lie outside every candidate, behind a wrapper script). While
// all of that is unchanged and the kept path is still an executable file, selected() gives it
// without starting anything; a configured executable set or cleared, a runtime installed or
// removed, a candidate or the kept path's file replaced or rewritten (an upgrade in place)
// makes it probe again. What
// a candidate runs through files that are not candidates (the version a version manager's
// shim picks) is not watched: detect() forgets the kept selection of its kind, so opening the
// environment tab makes the next selection probe anew. Only a path is kept, and only when no
// probe read on the way was cut short (time-out, closed registry, no resources) and the caller
// did not leave; an error and "none found" are probed again on the next call.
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
  // False when an outcome read on the way was a failure that tells nothing about the
  // executable (time-out, closed registry, no resources), so that another walk may answer
  // otherwise.
  bool settled = true;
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

// Probes the candidates of `kind` and gives every usable record; forgets the kept selection
// of the kind (above). Fails with the settings' or the path resolver's error text, or
// as probe_in_order() does (no thread at all for the probes, an exception thrown by a probe).
common::Result<Detection> detect(std::string_view kind, const ProbeLimits& limits = {});

// The executable of `kind` the host uses now: the path of detect()'s first_usable() record,
// found without waiting for what cannot change it. With a configured executable only that one
// is probed (by probe_usable(); its error is returned: there is no fallback). nullopt when
// there is none, or when the record reports no path; that is not an error. Fails as detect()
// does. The kept answer, when its inputs are unchanged (above), without probing.
common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits = {});

}  // namespace local_environment
