#include "local_environment/settings.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/array.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kMembers[] = {"node", "python", "pypi", "npm"};

json::object make_sources(std::string_view node, std::string_view python, std::string_view pypi,
                          std::string_view npm) {
  json::object out;
  out["node"] = node;
  out["python"] = python;
  out["pypi"] = pypi;
  out["npm"] = npm;
  return out;
}

bool mirror_locale(const json::value& settings) {
  const auto locale = common::json::string_member(settings, "locale");
  if (!locale) return false;
  const std::string& text = *locale;
  return text.size() >= 2 && std::tolower(static_cast<unsigned char>(text[0])) == 'z' &&
         std::tolower(static_cast<unsigned char>(text[1])) == 'h';
}

}  // namespace

common::Result<fs::path> config_path() {
  auto dir = paths::app_paths::runtime_directory();
  if (!dir) return common::fail(dir.error());
  return *dir / kSettingsFileName;
}

common::Result<json::value> settings() {
  auto path = config_path();
  if (!path) return common::fail(path.error());
  auto stored = paths::files::read_json(*path);
  if (!stored) return common::fail(stored.error());
  if (!*stored) return json::value(json::object());
  return std::move(**stored);
}

common::Status update_setting(EnvironmentState& state, std::string_view key, json::value value) {
  auto held = state.settings_lock.lock();
  if (!held) return common::fail(held.error());
  auto current = settings();
  if (!current) return common::fail(current.error());
  if (current->is_null()) *current = json::object();
  if (!current->is_object()) return common::fail("环境设置文件格式无效");
  current->as_object()[key] = std::move(value);
  auto path = config_path();
  if (!path) return common::fail(path.error());
  return paths::files::write_json(*path, *current);
}

json::object official_sources() {
  return make_sources("https://nodejs.org/dist",
                      "https://github.com/astral-sh/python-build-standalone/releases/download",
                      "https://pypi.org/simple", "https://registry.npmjs.org");
}

json::object mirror_sources() {
  return make_sources(
      "https://npmmirror.com/mirrors/node",
      "https://mirror.nju.edu.cn/github-release/astral-sh/python-build-standalone",
      "https://pypi.tuna.tsinghua.edu.cn/simple", "https://registry.npmmirror.com");
}

json::object sources(const json::value& settings) {
  json::object chosen = mirror_locale(settings) ? mirror_sources() : official_sources();
  const json::value* stored = common::json::member(settings, "sources");
  json::object out;
  for (const auto member : kMembers) {
    const json::value* value = stored != nullptr ? common::json::member(*stored, member) : nullptr;
    out[member] = value != nullptr && value->is_string() ? *value : chosen[member];
  }
  return out;
}

common::Result<json::object> package_sources() {
  auto current = settings();
  if (!current) return common::fail(current.error());
  return sources(*current);
}

std::optional<std::string> configured(const json::value& settings, std::string_view kind) {
  const auto* member = common::json::member(settings, kind);
  if (member == nullptr || !member->is_string() || member->as_string().empty() ||
      common::has_nul(member->as_string())) {
    return std::nullopt;
  }
  return std::string(member->as_string());
}

common::Result<std::optional<std::string>> configured_python() {
  auto current = settings();
  if (!current) return common::fail(current.error());
  return configured(*current, "python");
}

void progress(EnvironmentState& state, std::string_view kind, std::string_view phase,
              std::uint64_t downloaded, std::optional<std::uint64_t> total, std::string_view url,
              std::string_view message) {
  json::object record;
  record["kind"] = kind;
  record["phase"] = phase;
  record["downloaded"] = downloaded;
  record["total"] = total ? json::value(*total) : json::value(nullptr);
  record["url"] = url;
  record["message"] = message;
  const json::value stored(std::move(record));
  if (auto held = state.progress.lock()) **held = stored;
  if (state.progress_listener) state.progress_listener(stored);
}

json::value last_progress(EnvironmentState& state) {
  auto held = state.progress.lock();
  if (!held) return nullptr;
  return **held;
}

common::Result<std::string> validate_source(std::string_view text) {
  auto url = common::url::parse(text);
  if (!url) return common::fail("下载源地址无效：" + url.error());
  const bool accepted = url->scheme() == "https" && !url->encoded_host().empty() &&
                        !url->has_userinfo() && !url->has_query() && !url->has_fragment();
  if (!accepted) return common::fail(std::string(kSourceRefused));
  std::string_view out = common::utf8::trim(text);
  while (!out.empty() && out.back() == '/') out.remove_suffix(1);
  return std::string(out);
}

common::Result<std::vector<std::string>> python_packages() {
  auto parsed = common::json::parse(python_catalogue());
  if (!parsed || !parsed->is_array()) return common::fail("Python 依赖目录无效");
  std::vector<std::string> names;
  for (const auto& group : parsed->as_array()) {
    const auto* packages = common::json::member(group, "packages");
    if (packages == nullptr || !packages->is_array()) continue;
    for (const auto& name : packages->as_array()) {
      if (name.is_string()) names.emplace_back(name.as_string());
    }
  }
  return names;
}

common::Result<std::vector<std::string>> validate_python_packages(
    const std::vector<std::string>& requested) {
  auto names = python_packages();
  if (!names) return common::fail(names.error());
  std::vector<std::string> accepted;
  for (const auto& name : requested) {
    if (std::find(names->begin(), names->end(), name) == names->end()) {
      return common::fail(std::string(kUnsupportedPackage));
    }
    if (std::find(accepted.begin(), accepted.end(), name) == accepted.end()) {
      accepted.push_back(name);
    }
  }
  return accepted;
}

BusyClaim BusyClaim::take(std::atomic<bool>& busy) {
  bool idle = false;
  if (!busy.compare_exchange_strong(idle, true)) return BusyClaim();
  return BusyClaim(&busy);
}

BusyClaim& BusyClaim::operator=(BusyClaim&& other) noexcept {
  if (this != &other) {
    if (busy_ != nullptr) busy_->store(false);
    busy_ = std::exchange(other.busy_, nullptr);
  }
  return *this;
}

BusyClaim::~BusyClaim() {
  if (busy_ != nullptr) busy_->store(false);
}

}  // namespace local_environment
