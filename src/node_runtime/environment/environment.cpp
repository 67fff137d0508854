#include "node_runtime/environment/environment.hpp"

#include <mutex>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/utf8.hpp"
#include "system/child.hpp"

namespace node_runtime::environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kClockScript =
    "const d=new Date();const o=d.getTimezoneOffset();"
    "const r=Intl.DateTimeFormat().resolvedOptions();"
    "process.stdout.write(JSON.stringify({"
    "currentDate:new Date(d.getTime()-o*60000).toISOString().slice(0,10),"
    "currentTime:d.toISOString(),"
    "timezone:r.timeZone||null,"
    "utcOffsetMinutes:-o,"
    "locale:r.locale}))";

std::mutex& prompt_mutex() {
  static std::mutex m;
  return m;
}

ConsentPrompt& installed_prompt() {
  static ConsentPrompt prompt;
  return prompt;
}

}  // namespace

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

void set_consent_prompt(ConsentPrompt prompt) {
  std::lock_guard lock(prompt_mutex());
  installed_prompt() = std::move(prompt);
}

namespace detail {
ConsentPrompt consent_prompt() {
  std::lock_guard lock(prompt_mutex());
  return installed_prompt();
}
}  // namespace detail

}  // namespace node_runtime::environment
