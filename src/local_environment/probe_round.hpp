// Probing several candidates at the same time while reading their outcomes in candidate order,
// as if they had been probed one after another.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "local_environment/probe.hpp"

namespace local_environment {

// Probes one candidate; its children run under `limits.children`. May run on any thread.
using Prober =
    std::function<ProbeOutcome(const std::filesystem::path& candidate, const ProbeLimits& limits)>;

// Which later outcomes the reader of a round needs.
enum class Need {
  // None: the round ends.
  kNothing,
  // The next one; the ones after it only if that one does not settle the answer.
  kNext,
  // Every one (until the reader says otherwise).
  kEvery,
};

// Takes the outcome of the candidate at `index` and tells which later outcomes it needs.
using OutcomeReader = std::function<Need(std::size_t index, ProbeOutcome outcome)>;

// How many candidates are probed at once at most.
inline constexpr std::size_t kParallelProbes = 12;

// While the reader needs the next outcome only, how long the candidate started last may run
// before the next one starts beside it.
inline constexpr std::chrono::milliseconds kPatience{2000};

// The failure of a round whose prober threw something that is not a std::exception.
inline constexpr std::string_view kProbeAborted = "环境探测意外中止";

// Probes `candidates` with `prober` on a pool of threads, under a registry of the round linked
// to `limits.children`, and hands each outcome to `read` in candidate order on the calling
// thread. Candidates start in candidate order, at most kParallelProbes at once: while the
// reader needs every outcome (`need` before the first one), as fast as that allows; while it
// needs the next one only, a candidate starts once every candidate started before it has
// ended, or once the one started last has run for `patience` (so probes that would mostly be
// thrown away do not compete with the one that decides, and a candidate that answers slowly
// or never holds up the ones after it by `patience` only). Once `read` answers kNothing, the
// probes still running are killed (their outcomes are not read) and those not started never
// start. When the starts come changes when the outcomes come, never what they are; fewer
// threads, when the system gives no more, only make the round slower.
//
// Fails, reading nothing further, with the thread error ("无法启动后台线程：…") when no thread
// can be started at all, and with the text of an exception `prober` threw (kProbeAborted for
// one that is not a std::exception) when the reading reaches that candidate. Blocks the
// calling thread; every thread of the round and every child it started has ended when it
// returns.
common::Status probe_in_order(const std::vector<std::filesystem::path>& candidates,
                              const ProbeLimits& limits, const Prober& prober,
                              const OutcomeReader& read, Need need = Need::kEvery,
                              std::chrono::milliseconds patience = kPatience);

}  // namespace local_environment
