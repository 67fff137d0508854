#include "local_environment/detection.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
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

bool preferred_python(const ProbeRecord& record) {
  return record.version.starts_with("3.11.");
}

// The kind a selection is kept under: "node", or "python" for any other text.
std::string_view kept_kind(std::string_view kind) {
  return kind == "node" ? "node" : "python";
}

// A file's path with the identity, size, times and mode of the file it names (links
// followed), or its absence, as one text. Two equal texts mean that the file was not added,
// removed, replaced or changed in between.
std::string file_state(const fs::path& file) {
  std::string text = file.native();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    text.append(std::string_view("\0-\0", 3));
    return text;
  }
  for (const long long n :
       {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_size), static_cast<long long>(st.st_mode),
        static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
        static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)}) {
    text.push_back('\0');
    text += std::to_string(n);
  }
  text.push_back('\0');
  return text;
}

// What a selection depends on besides the executables' answers, as one text: the configured
// executable, and each candidate's file_state(). Two equal texts mean that nothing was
// configured or cleared and no candidate was added, removed, replaced or changed in between.
std::string selection_inputs(const std::optional<std::string>& chosen,
                             const std::vector<fs::path>& candidates) {
  std::string text = chosen.value_or("");
  text.push_back('\0');
  for (const fs::path& candidate : candidates) text += file_state(candidate);
  return text;
}

// The last selection of each kind that was kept, with the inputs it was made from and the
// file_state() of the path it gives (the file a launch runs, which the candidate may only
// lead to: a wrapper that starts another file, a Node.js reporting its own path).
// Process-wide; every access under its mutex.
class Kept {
 public:
  // The kept path when `inputs` are those it was made from and its file is as it was then.
  std::optional<std::string> find(std::string_view kind, const std::string& inputs) {
    Entry entry;
    {
      const std::lock_guard lock(mutex_);
      const auto it = by_kind_.find(kind);
      if (it == by_kind_.end() || it->second.inputs != inputs) return std::nullopt;
      entry = it->second;
    }
    if (file_state(entry.path) != entry.launched) return std::nullopt;
    return std::move(entry.path);
  }
  void keep(std::string_view kind, std::string inputs, std::string path) {
    std::string launched = file_state(path);
    const std::lock_guard lock(mutex_);
    by_kind_.insert_or_assign(std::string(kind),
                              Entry{std::move(inputs), std::move(path), std::move(launched)});
  }
  void forget(std::string_view kind) {
    const std::lock_guard lock(mutex_);
    if (const auto it = by_kind_.find(kind); it != by_kind_.end()) by_kind_.erase(it);
  }

 private:
  struct Entry {
    std::string inputs;
    std::string path;
    std::string launched;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> by_kind_;
};

Kept& kept() {
  static Kept selections;
  return selections;
}

// The candidates of `kind` in priority order, `chosen` first when given, without two names
// of one file; or the path resolver's error. Of the others, those that are no executable file
// (most of the places looked in hold nothing) are left out: starting them could only fail,
// and only the configured executable's failure counts.
common::Result<std::vector<fs::path>> candidate_list(std::string_view kind,
                                                     const std::optional<std::string>& chosen) {
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());
  std::vector<fs::path> candidates = kind == "node"
                                         ? host_environment::node_candidates(*runtime_dir / "node")
                                         : host_environment::python_candidates(*runtime_dir);
  if (chosen) candidates.insert(candidates.begin(), fs::path(*chosen));
  candidates = host_environment::distinct(candidates);
  const auto others = candidates.begin() + (chosen ? 1 : 0);
  candidates.erase(
      std::remove_if(others, candidates.end(),
                     [](const fs::path& c) { return !host_environment::executable_file(c); }),
      candidates.end());
  return candidates;
}

// Detection's walk over the probe outcomes of the candidates, fed in candidate order.
class Walk {
 public:
  Walk(std::string_view kind, std::optional<std::string> chosen) {
    found_.kind = kind;
    found_.configured = std::move(chosen);
  }

  void take(const fs::path& candidate, ProbeOutcome outcome) {
    if (!outcome) {
      if (outcome.error().inconclusive) found_.settled = false;
      if (found_.configured &&
          host_environment::same_path(candidate.native(), *found_.configured)) {
        found_.failure = std::move(outcome.error().text);
      }
      return;
    }
    // A record reporting the path of an earlier one is that one again (two records without a
    // path count as one path too).
    const bool repeat = std::any_of(found_.records.begin(), found_.records.end(),
                                    [&](const ProbeRecord& r) { return r.path == outcome->path; });
    if (!repeat) found_.records.push_back(std::move(*outcome));
  }

  // Which later outcomes can still change first_usable(): none once the configured
  // executable has answered, or a usable Node.js or a usable Python 3.11 (which comes before
  // every other Python) is known; every one while a usable Python of another version waits
  // for a 3.11 that may come after it; else the next.
  Need first_needs() const {
    if (found_.configured)
      return found_.failure || !found_.records.empty() ? Need::kNothing : Need::kNext;
    if (found_.records.empty()) return Need::kNext;
    if (found_.kind == "node") return Need::kNothing;
    const bool preferred =
        std::any_of(found_.records.begin(), found_.records.end(), preferred_python);
    return preferred ? Need::kNothing : Need::kEvery;
  }

  // What the walk found, the records in detection's order.
  Detection found() && {
    if (found_.kind != "node" && !found_.configured) {
      std::stable_partition(found_.records.begin(), found_.records.end(), preferred_python);
    }
    return std::move(found_);
  }

 private:
  Detection found_;
};

// Walks `candidates` of `kind` with the configured executable `chosen`, probed with `prober`.
// With `first_only`, only as far as first_usable() is settled, starting later candidates
// only as they may be needed.
common::Result<Detection> walk(std::string_view kind, const std::optional<std::string>& chosen,
                               const std::vector<fs::path>& candidates, const ProbeLimits& limits,
                               KindProber prober, bool first_only) {
  Walk walk(kind, chosen);
  const auto probe_one = [kind, prober](const fs::path& candidate, const ProbeLimits& mine) {
    return prober(kind, candidate, mine);
  };
  const auto take = [&](std::size_t i, ProbeOutcome outcome) {
    walk.take(candidates[i], std::move(outcome));
    return first_only ? walk.first_needs() : Need::kEvery;
  };
  // Detection needs every outcome; a selection mostly only the first ones.
  const Need need = first_only ? Need::kNext : Need::kEvery;
  if (auto done = probe_in_order(candidates, limits, probe_one, take, need); !done) {
    return common::fail(done.error());
  }
  return std::move(walk).found();
}

json::array alternatives(const std::vector<ProbeRecord>& records) {
  json::array out;
  out.reserve(records.size());
  for (const ProbeRecord& record : records) out.emplace_back(to_json(record));
  return out;
}

}  // namespace

common::Result<const ProbeRecord*> first_usable(const Detection& detection) {
  if (detection.failure) return common::fail(*detection.failure);
  if (detection.records.empty()) return nullptr;
  return &detection.records.front();
}

json::object to_json(const Detection& detection) {
  const auto first = first_usable(detection);
  if (first && *first != nullptr) {
    json::object record = to_json(**first);
    record["selected"] = detection.configured.has_value();
    record["alternatives"] = alternatives(detection.records);
    return record;
  }
  json::object record;
  record["kind"] = detection.kind;
  record["available"] = false;
  if (!first) {
    record["path"] = detection.configured.value_or("");
    record["error"] = first.error();
  }
  record["checks"] = json::array();
  record["alternatives"] = alternatives(detection.records);
  return record;
}

common::Result<Detection> detect(std::string_view kind, const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  const auto chosen = configured(*current, kind);
  auto candidates = candidate_list(kind, chosen);
  if (!candidates) return common::fail(candidates.error());
  // The next selection probes anew, whatever this one finds.
  kept().forget(kept_kind(kind));
  return walk(kind, chosen, *candidates, limits, &probe_outcome, false);
}

common::Result<std::optional<std::string>> selected(std::string_view kind,
                                                    const ProbeLimits& limits) {
  auto current = settings();
  if (!current) return common::fail(current.error());
  const auto chosen = configured(*current, kind);
  // A configured executable is the answer whatever it gives: no other candidate is looked at.
  auto candidates = chosen ? common::Result<std::vector<fs::path>>(std::vector<fs::path>{*chosen})
                           : candidate_list(kind, std::nullopt);
  if (!candidates) return common::fail(candidates.error());
  std::string inputs = selection_inputs(chosen, *candidates);
  if (auto known = kept().find(kept_kind(kind), inputs);
      known && host_environment::executable_file(*known)) {
    return known;
  }
  auto found = walk(kind, chosen, *candidates, limits, &probe_usable, true);
  if (!found) return common::fail(found.error());
  auto first = first_usable(*found);
  if (!first) return common::fail(first.error());
  if (*first == nullptr || !(*first)->path) return std::optional<std::string>();
  // A path found by a walk that nothing cut short is the answer until its inputs change.
  const bool left = limits.children != nullptr && limits.children->closed();
  if (found->settled && !left) kept().keep(kept_kind(kind), std::move(inputs), *(*first)->path);
  return (*first)->path;
}

}  // namespace local_environment
