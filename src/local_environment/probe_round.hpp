// Probing several candidates at the same time while reading their outcomes in candidate order,
// as if they had been probed one after another.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_environment/probe.hpp"

namespace local_environment {

using ProbeOutcome = common::Result<ProbeRecord>;
// Probes one candidate; its children run under `limits.children`. May run on any thread.
using Prober =
    std::function<ProbeOutcome(const std::filesystem::path& candidate, const ProbeLimits& limits)>;
// Takes the outcome of the candidate at `index`; answers true when no later outcome is needed.
using OutcomeReader = std::function<bool(std::size_t index, ProbeOutcome outcome)>;

// How many candidates are probed at once at most.
inline constexpr std::size_t kParallelProbes = 12;

// The failure of a round whose prober threw something that is not a std::exception.
inline constexpr std::string_view kProbeAborted = "环境探测意外中止";

// Probes `candidates` with `prober`, at most kParallelProbes at once on a pool of threads,
// started in candidate order, all under a registry of the round linked to `limits.children`,
// and hands each outcome to `read` in candidate order on the calling thread. Once `read`
// answers true, the probes still running are killed (their outcomes are not read) and those
// not started never start. Fewer threads than that, when the system gives no more, only make
// the round slower.
//
// Fails, reading nothing further, with the thread error ("无法启动后台线程：…") when no thread
// can be started at all, and with the text of an exception `prober` threw (kProbeAborted for
// one that is not a std::exception) when the reading reaches that candidate. Blocks the
// calling thread; every thread of the round and every child it started has ended when it
// returns.
common::Status probe_in_order(const std::vector<std::filesystem::path>& candidates,
                              const ProbeLimits& limits, const Prober& prober,
                              const OutcomeReader& read);

}  // namespace local_environment
