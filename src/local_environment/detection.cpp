#include "local_environment/detection.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "common/workers.hpp"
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

// How many probes run at once at most.
constexpr std::size_t kParallelProbes = 12;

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

// Detection's walk over the probe outcomes of the candidates, fed in candidate order.
class Walk {
 public:
  Walk(std::string_view kind, std::optional<std::string> chosen)
      : kind_(kind), chosen_(std::move(chosen)) {}

  void take(const fs::path& candidate, Outcome outcome) {
    if (!outcome) {
      if (chosen_ && host_environment::same_path(candidate.native(), *chosen_)) {
        failure_ = outcome.error();
      }
      return;
    }
    const json::value* path = outcome->if_contains("path");
    const bool repeat = std::any_of(results_.begin(), results_.end(), [&](const json::object& r) {
      const json::value* other = r.if_contains("path");
      return path != nullptr && other != nullptr && *other == *path;
    });
    if (!repeat) results_.push_back(std::move(*outcome));
  }

  // True once no later candidate can change the first record: a usable Node.js, or a usable
  // Python 3.11 (which comes before every other Python) without a configured executable.
  bool first_settled() const {
    if (kind_ == "node" || chosen_) return !results_.empty();
    return std::any_of(results_.begin(), results_.end(), preferred_python);
  }

  // The usable records, one per reported "path", in detection's order: candidate order, and
  // for Python without a configured executable the 3.11.x records first.
  std::vector<json::object> results() && {
    if (kind_ != "node" && !chosen_) {
      std::stable_partition(results_.begin(), results_.end(), preferred_python);
    }
    return std::move(results_);
  }
  // The probe error of the configured executable.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  std::string kind_;
  std::optional<std::string> chosen_;
  std::vector<json::object> results_;
  std::optional<std::string> failure_;
};

// Probes `candidates` with `prober` at the same time (at most kParallelProbes at once, on a
// pool of threads, started in candidate order) under a registry of the round linked to
// `limits.children`, and feeds their outcomes to `walk` in candidate order. With
// `first_only`, it stops once the walk's first record is settled: the probes still running
// are killed, those not started never start. Fails with the thread error when no thread can
// be started, and with the text of an exception a probe threw once the walk reaches it. Every
// thread of the round and every child it started has ended when it returns.
common::Status probe_round(std::string_view kind, const std::vector<fs::path>& candidates,
                           const ProbeLimits& limits, Prober prober, bool first_only, Walk& walk) {
  sys::child::Registry round(limits.children);
  ProbeLimits mine = limits;
  mine.children = &round;

  struct Slot {
    bool done = false;
    Outcome outcome;
    std::optional<std::string> thrown;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots(candidates.size());
  bool stop = false;

  const auto probe_one = [&](std::size_t i) {
    {
      std::lock_guard held(mutex);
      if (stop) return;
    }
    Slot slot{.done = true};
    try {
      slot.outcome = prober(kind, candidates[i], mine);
    } catch (const std::exception& e) {
      slot.thrown = common::err(e);
    } catch (...) {
      slot.thrown = "环境探测意外中止";
    }
    {
      std::lock_guard held(mutex);
      slots[i] = std::move(slot);
    }
    changed.notify_all();
  };

  common::Workers pool("env-probe", kParallelProbes);
  // On every way out: nothing more starts and what runs is killed before the pool, whose
  // end waits for its threads, goes.
  const struct Finish {
    std::mutex& mutex;
    bool& stop;
    sys::child::Registry& round;
    ~Finish() {
      {
        std::lock_guard held(mutex);
        stop = true;
      }
      round.close();
    }
  } finish{mutex, stop, round};

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto posted = pool.post([&probe_one, i] { probe_one(i); }); !posted) return posted;
  }
  std::unique_lock held(mutex);
  for (std::size_t next = 0; next < candidates.size();) {
    if (!slots[next].done) {
      changed.wait(held);
      continue;
    }
    Slot slot = std::move(slots[next]);
    if (slot.thrown) return common::fail(std::move(*slot.thrown));
    walk.take(candidates[next++], std::move(slot.outcome));
    if (first_only && walk.first_settled()) break;
  }
  return {};
}

// Detection's result list for `kind` with the configured executable `chosen`: the candidates
// probed with `prober`, their usable records in detection's order, and the configured
// executable's probe error. With `first_only`, only as far as the first record is settled.
common::Result<Walk> detection_results(std::string_view kind,
                                       const std::optional<std::string>& chosen,
                                       const ProbeLimits& limits, Prober prober, bool first_only) {
  auto candidates = candidate_list(kind, chosen);
  if (!candidates) return common::fail(candidates.error());
  Walk walk(kind, chosen);
  if (auto done = probe_round(kind, *candidates, limits, prober, first_only, walk); !done) {
    return common::fail(done.error());
  }
  return walk;
}

}  // namespace

common::Result<json::object> detect(std::string_view kind, const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  const auto chosen = configured(*current, kind);
  auto walk = detection_results(kind, chosen, limits, &probe, false);
  if (!walk) return common::fail(walk.error());
  const auto failure = walk->failure();
  auto results = std::move(*walk).results();

  if (failure) {
    json::object record = empty_record(kind);
    record["path"] = *chosen;
    record["error"] = *failure;
    record["alternatives"] = json::array(results.begin(), results.end());
    return record;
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
  const auto chosen = configured(*current, kind);
  std::optional<json::object> first;
  if (chosen) {
    auto record = probe_usable(kind, *chosen, limits);
    if (!record) return common::fail(record.error());
    first = std::move(*record);
  } else {
    auto walk = detection_results(kind, std::nullopt, limits, &probe_usable, true);
    if (!walk) return common::fail(walk.error());
    auto results = std::move(*walk).results();
    if (!results.empty()) first = std::move(results.front());
  }
  const json::value* path = first ? first->if_contains("path") : nullptr;
  if (path == nullptr || !path->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(path->as_string()));
}

}  // namespace local_environment
