#include "local_environment/detection.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "host_environment/host_environment.hpp"
#include "host_environment/runtimes.hpp"
#include "local_environment/settings.hpp"
#include "paths/app_paths.hpp"
#include "sys/child.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Outcome = common::Result<json::object>;
using Prober = Outcome (*)(std::string_view, const fs::path&, const ProbeLimits&);

bool preferred_python(const json::object& record) {
  const auto* version = record.if_contains("version");
  return version != nullptr && version->is_string() && version->as_string().starts_with("3.11.");
}

json::object empty_record(std::string_view kind) {
  json::object record;
  record["kind"] = kind;
  record["available"] = false;
  record["checks"] = json::array();
  record["alternatives"] = json::array();
  return record;
}

// The candidates of `kind` in priority order, `chosen` first when given, without two names
// of one file; or the path resolver's error.
common::Result<std::vector<fs::path>> candidate_list(std::string_view kind,
                                                     const std::optional<std::string>& chosen) {
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());
  std::vector<fs::path> candidates = kind == "node"
                                         ? host_environment::node_candidates(*runtime_dir / "node")
                                         : host_environment::python_candidates(*runtime_dir);
  if (chosen) candidates.insert(candidates.begin(), fs::path(*chosen));
  return host_environment::distinct(candidates);
}

// How many probes run at once at most.
constexpr std::size_t kParallelProbes = 12;

// Probes the candidates at the same time (at most kParallelProbes at once, started in
// candidate order), all under one registry linked to `limits.children`, and returns the
// outcomes of the candidates in order, as far as they are needed: each time a probe ends,
// `settled` is given the outcomes of the longest run of finished candidates from the first
// one; once it answers true, the probes still running are killed, those not started are
// left out, and that run is the result. Without an early answer every candidate is probed.
// Every thread and child has ended when this returns.
std::vector<Outcome> probe_in_order(
    std::string_view kind, const std::vector<fs::path>& candidates, const ProbeLimits& limits,
    Prober prober, const std::function<bool(const std::vector<Outcome>&)>& settled) {
  const std::size_t n = candidates.size();
  sys::child::Registry round(limits.children);
  ProbeLimits mine = limits;
  mine.children = &round;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<Outcome>> finished(n);
  std::size_t next = 0;
  bool stop = false;
  auto worker = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::lock_guard held(mutex);
        if (stop || next == n) return;
        i = next++;
      }
      Outcome outcome = prober(kind, candidates[i], mine);
      {
        std::lock_guard held(mutex);
        finished[i] = std::move(outcome);
      }
      changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(std::min(n, kParallelProbes));
  for (std::size_t k = 0; k < std::min(n, kParallelProbes); ++k) threads.emplace_back(worker);

  std::vector<Outcome> outcomes;
  outcomes.reserve(n);
  {
    std::unique_lock held(mutex);
    for (;;) {
      while (outcomes.size() < n && finished[outcomes.size()]) {
        outcomes.push_back(std::move(*finished[outcomes.size()]));
      }
      if (outcomes.size() == n || settled(outcomes)) break;
      changed.wait(held);
    }
    stop = true;
  }
  round.close();
  for (auto& thread : threads) thread.join();
  return outcomes;
}

struct Walk {
  // The usable records in candidate order, one per reported "path".
  std::vector<json::object> results;
  // The probe error of the configured executable.
  std::optional<std::string> failure;
};

// The outcomes of candidates[0..outcomes.size()) as detection reads them, in order.
Walk walk(const std::vector<fs::path>& candidates, std::vector<Outcome>& outcomes,
          const std::optional<std::string>& chosen) {
  Walk walked;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    auto& record = outcomes[i];
    if (!record) {
      if (chosen && host_environment::same_path(candidates[i].native(), *chosen)) {
        walked.failure = record.error();
      }
      continue;
    }
    const json::value* path = record->if_contains("path");
    const bool repeat =
        std::any_of(walked.results.begin(), walked.results.end(), [&](const json::object& r) {
          const json::value* other = r.if_contains("path");
          return path != nullptr && other != nullptr && *other == *path;
        });
    if (!repeat) walked.results.push_back(std::move(*record));
  }
  return walked;
}

}  // namespace

common::Result<json::object> detect(std::string_view kind, const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  const auto chosen = configured(*current, kind);
  auto candidates = candidate_list(kind, chosen);
  if (!candidates) return common::fail(candidates.error());

  auto outcomes = probe_in_order(kind, *candidates, limits, &probe,
                                 [](const std::vector<Outcome>&) { return false; });
  auto [results, failure] = walk(*candidates, outcomes, chosen);

  if (failure) {
    json::object record = empty_record(kind);
    record["path"] = *chosen;
    record["error"] = *failure;
    record["alternatives"] = json::array(results.begin(), results.end());
    return record;
  }
  if (kind != "node" && !chosen) {
    std::stable_partition(results.begin(), results.end(), preferred_python);
  }
  if (results.empty()) return empty_record(kind);

  json::object record = results.front();
  record["selected"] = chosen.has_value();
  record["alternatives"] = json::array(results.begin(), results.end());
  return record;
}

common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  if (const auto chosen = configured(*current, kind)) {
    auto record = probe_usable(kind, *chosen, limits);
    if (!record) return common::fail(record.error());
    const auto* path = record->if_contains("path");
    if (path == nullptr || !path->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(path->as_string()));
  }

  // Detection's first record, found without waiting for what cannot change it: once a run
  // of finished candidates from the first holds a usable Node.js, or a usable Python 3.11,
  // no later candidate can come before it.
  auto candidates = candidate_list(kind, std::nullopt);
  if (!candidates) return common::fail(candidates.error());
  const bool node = kind == "node";
  auto outcomes = probe_in_order(
      kind, *candidates, limits, &probe_usable, [&](const std::vector<Outcome>& done) {
        for (std::size_t i = 0; i < done.size(); ++i) {
          if (!done[i] || !(node || preferred_python(*done[i]))) continue;
          // Kept by the walk only when no earlier record reports the same path.
          const json::value* path = done[i]->if_contains("path");
          const bool repeat = std::any_of(done.begin(), done.begin() + i, [&](const Outcome& o) {
            const json::value* other = o ? o->if_contains("path") : nullptr;
            return path != nullptr && other != nullptr && *other == *path;
          });
          if (!repeat) return true;
        }
        return false;
      });
  auto results = walk(*candidates, outcomes, std::nullopt).results;
  if (!node) std::stable_partition(results.begin(), results.end(), preferred_python);
  if (results.empty()) return std::optional<std::string>();
  const auto* path = results.front().if_contains("path");
  if (path == nullptr || !path->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(path->as_string()));
}

}  // namespace local_environment
