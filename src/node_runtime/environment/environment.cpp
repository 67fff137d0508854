#include "node_runtime/environment/environment.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "host_environment/host_environment.hpp"
#include "host_environment/process.hpp"
#include "host_environment/text.hpp"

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

std::optional<std::uint32_t> parse_u32(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<fs::path> candidates(const fs::path& node_runtime_dir) {
  std::vector<fs::path> out;
  if (const char* path = std::getenv("PATH")) {
    for (const auto& dir : host_environment::absolute_entries(path)) {
      out.push_back(fs::path(dir) / "node");
    }
  }
  out.emplace_back("/usr/local/bin/node");
  out.emplace_back("/usr/bin/node");
  if (const auto home = host_environment::home_directory()) {
    for (const char* current : {".volta/bin", ".local/share/fnm/aliases/default/bin",
                                ".fnm/aliases/default/bin", ".nvm/current/bin", ".asdf/shims"}) {
      out.push_back(*home / current / "node");
    }
    for (const char* versions : {".nvm/versions/node", ".local/share/fnm/node-versions",
                                 ".fnm/node-versions", ".asdf/installs/nodejs"}) {
      auto entries = host_environment::directory_entries(*home / versions);
      std::sort(entries.begin(), entries.end(),
                [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
      for (const auto& entry : entries) {
        out.push_back(entry / "bin" / "node");
        out.push_back(entry / "installation" / "bin" / "node");
      }
    }
  }
  for (const auto& entry : host_environment::directory_entries(node_runtime_dir)) {
    out.push_back(entry / "node");
    out.push_back(entry / "bin" / "node");
  }
  return out;
}

bool compatible(const fs::path& executable, std::chrono::milliseconds timeout) {
  if (!executable.has_parent_path()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(executable.parent_path() / "npm", ec)) return false;
  auto done = host_environment::run_bounded(executable, {"--version"}, timeout);
  if (!done || !done->success()) return false;
  const std::string decoded = host_environment::lossy_utf8(done->out);
  std::string_view text = host_environment::trim(decoded);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);

  std::vector<std::uint32_t> numbers;
  std::size_t i = 0;
  for (;;) {
    const std::size_t dot = text.find('.', i);
    const auto piece = text.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (auto n = parse_u32(piece)) numbers.push_back(*n);
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  if (numbers.size() < 2) return false;
  const auto major = numbers[0];
  const auto minor = numbers[1];
  return major > 22 || (major == 20 && minor >= 19) || (major == 22 && minor >= 12);
}

std::optional<fs::path> find_compatible(const fs::path& node_runtime_dir) {
  for (const auto& candidate : candidates(node_runtime_dir)) {
    if (compatible(candidate)) return candidate;
  }
  return std::nullopt;
}

json::object clock(const fs::path& executable, std::chrono::milliseconds timeout) {
  auto done = host_environment::run_bounded(executable, {"-e", std::string(kClockScript)}, timeout);
  if (done && done->success()) {
    auto parsed = common::json::parse(host_environment::lossy_utf8(done->out));
    if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  }
  json::object empty;
  for (const char* key : {"currentDate", "currentTime", "timezone", "utcOffsetMinutes", "locale"}) {
    empty[key] = nullptr;
  }
  return empty;
}

}  // namespace node_runtime::environment
