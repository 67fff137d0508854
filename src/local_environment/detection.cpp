#include "local_environment/detection.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "host_environment/host_environment.hpp"
#include "host_environment/runtimes.hpp"
#include "local_environment/settings.hpp"
#include "paths/app_paths.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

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

}  // namespace

common::Result<json::object> detect(std::string_view kind, const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  const auto chosen = configured(*current, kind);
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());

  std::vector<fs::path> candidates = kind == "node"
                                         ? host_environment::node_candidates(*runtime_dir / "node")
                                         : host_environment::python_candidates(*runtime_dir);
  if (chosen) candidates.insert(candidates.begin(), fs::path(*chosen));

  std::vector<json::object> results;
  std::optional<std::string> failure;
  for (const auto& candidate : host_environment::distinct(candidates)) {
    auto record = probe(kind, candidate, limits);
    if (!record) {
      if (chosen && host_environment::same_path(candidate.native(), *chosen)) {
        failure = record.error();
      }
      continue;
    }
    const json::value* path = record->if_contains("path");
    const bool repeat = std::any_of(results.begin(), results.end(), [&](const json::object& r) {
      const json::value* other = r.if_contains("path");
      return path != nullptr && other != nullptr && *other == *path;
    });
    if (!repeat) results.push_back(std::move(*record));
  }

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
    auto record = probe(kind, *chosen, limits);
    if (!record) return common::fail(record.error());
    const auto* path = record->if_contains("path");
    if (path == nullptr || !path->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(path->as_string()));
  }
  auto record = detect(kind, limits);
  if (!record) return common::fail(record.error());
  const auto* available = record->if_contains("available");
  const auto* path = record->if_contains("path");
  if (available != nullptr && available->is_bool() && available->as_bool() && path != nullptr &&
      path->is_string()) {
    return std::optional<std::string>(std::string(path->as_string()));
  }
  return std::optional<std::string>();
}

}  // namespace local_environment
