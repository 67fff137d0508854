#include "local_environment/detection.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "host_environment/host_environment.hpp"
#include "host_environment/runtimes.hpp"
#include "local_environment/probe_round.hpp"
#include "local_environment/settings.hpp"
#include "paths/app_paths.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using KindProber = ProbeOutcome (*)(std::string_view, const fs::path&, const ProbeLimits&);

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

  void take(const fs::path& candidate, ProbeOutcome outcome) {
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

// Detection's result list for `kind` with the configured executable `chosen`: the candidates
// probed with `prober`, their usable records in detection's order, and the configured
// executable's probe error. With `first_only`, only as far as the first record is settled.
common::Result<Walk> detection_results(std::string_view kind,
                                       const std::optional<std::string>& chosen,
                                       const ProbeLimits& limits, KindProber prober,
                                       bool first_only) {
  auto candidates = candidate_list(kind, chosen);
  if (!candidates) return common::fail(candidates.error());
  Walk walk(kind, chosen);
  const auto probe_one = [kind, prober](const fs::path& candidate, const ProbeLimits& mine) {
    return prober(kind, candidate, mine);
  };
  const auto take = [&](std::size_t i, ProbeOutcome outcome) {
    walk.take((*candidates)[i], std::move(outcome));
    return first_only && walk.first_settled();
  };
  if (auto done = probe_in_order(*candidates, limits, probe_one, take); !done) {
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
