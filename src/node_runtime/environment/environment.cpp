/*
 * Walks the candidate executables until one passes the compatibility test, and asks a given
 * executable for its local date and time zone by running a short script in it. Both functions run
 * child processes on the calling thread and keep no state between calls. A failed clock query
 * turns into null members, while a failed search is reported as an error.
 */
#include "node_runtime/environment/environment.hpp"

#include <optional>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "sys/child.hpp"

namespace node_runtime::environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// toISOString() prints UTC, so the local date is cut from a shifted instant: at UTC+8 the offset
// is -480, the shift adds 8 hours, and 20:00Z on the 1st yields the 2nd.
constexpr std::string_view kClockScript =
    "const d=new Date();const o=d.getTimezoneOffset();"
    "const r=Intl.DateTimeFormat().resolvedOptions();"
    "process.stdout.write(JSON.stringify({"
    "currentDate:new Date(d.getTime()-o*60000).toISOString().slice(0,10),"
    "currentTime:d.toISOString(),"
    "timezone:r.timeZone||null,"
    "utcOffsetMinutes:-o,"
    "locale:r.locale}))";

}  // namespace

common::Result<std::optional<fs::path>> find_compatible(const fs::path& node_runtime_dir) {
  std::optional<std::string> untested;
  for (const auto& candidate : candidates(node_runtime_dir)) {
    const auto checked = local_environment::node_check(candidate);
    if (!checked) {
      // Only the first error is kept, and the loop goes on, because a later candidate that passes
      // makes it irrelevant.
      if (!untested) untested = checked.error();
      continue;
    }
    if (*checked) return std::optional<fs::path>(candidate);
  }
  if (untested) return common::fail(std::move(*untested));
  return std::optional<fs::path>();
}

json::object clock(const fs::path& executable, std::chrono::milliseconds timeout) {
  auto done = sys::child::run_bounded(executable, {"-e", std::string(kClockScript)}, timeout);
  if (done && done->success()) {
    auto parsed = common::json::parse(common::utf8::lossy(done->out));
    if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  }
  json::object empty;
  for (const char* key : {"currentDate", "currentTime", "timezone", "utcOffsetMinutes", "locale"}) {
    empty[key] = nullptr;
  }
  return empty;
}

}  // namespace node_runtime::environment
