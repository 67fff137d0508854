// The local environment manager's state, its settings file, the download sources and the
// Python package catalogue.
//
// The settings file ("environment.json" in the application's runtime directory) holds one
// JSON object: "node" and "python" (the chosen executables, null after an automatic choice),
// "locale" (the page's interface locale) and "sources" (the user's download base addresses).
// Members the host does not know survive every update. The file's JSON is read in one place:
// settings() gives the typed Settings every reader takes, and the sources come from
// sources(Settings) alone; the store_* writers (over update_setting) are the only writers.
// The file is only ever replaced atomically, so readers take no lock; updates are serialised
// by EnvironmentState's settings_lock.
//
// Every function may be called from any thread. None of them starts a child process.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "sys/child.hpp"

namespace local_environment {

inline constexpr std::string_view kSettingsFileName = "environment.json";
inline constexpr std::string_view kSourceRefused =
    "下载源必须是 HTTPS 地址，且不能包含凭证、查询参数或片段";
inline constexpr std::string_view kUnsupportedPackage = "不支持的 Python 依赖";

// The managed state of the environment manager, registered once at start-up and shared by
// reference for the life of the application.
struct EnvironmentState {
  // The last installer progress record; null until the first job starts. Written only
  // through progress().
  common::Guarded<boost::json::value> progress;
  // Guards no data: update_setting() holds it across its read, change and write.
  common::Guarded<bool> settings_lock;
  // The action ("install" or "packages") of the installer job started last; kept after it
  // ends.
  common::Guarded<std::string> action;
  // The validated package names of the job started last; kept after it ends.
  common::Guarded<std::vector<std::string>> packages;
  // True while an installer job runs; held through a BusyClaim.
  std::atomic<bool> busy{false};
  // Called with every progress record right after progress() stored it, on the thread that
  // wrote it, with no lock held. Set it before the first job starts, and never while one runs.
  std::function<void(const boost::json::value&)> progress_listener;
  // The installer jobs' children (venv, pip, probes) run under this registry and their
  // downloads watch its closed flag: closing it at the application's exit ends them.
  sys::child::Registry children;
};

// The claim on EnvironmentState::busy of one installer job: taken by compare-and-swap, given
// back (false stored) when the claim is destroyed. A claim moves with the job that holds it;
// a moved-from or empty claim gives nothing back. Not thread-safe itself: one owner at a time.
class BusyClaim {
 public:
  BusyClaim() = default;
  // The claim, or an empty one when another job holds `busy`.
  static BusyClaim take(std::atomic<bool>& busy);
  BusyClaim(BusyClaim&& other) noexcept : busy_(std::exchange(other.busy_, nullptr)) {}
  BusyClaim& operator=(BusyClaim&& other) noexcept;
  BusyClaim(const BusyClaim&) = delete;
  BusyClaim& operator=(const BusyClaim&) = delete;
  ~BusyClaim();
  explicit operator bool() const { return busy_ != nullptr; }

 private:
  explicit BusyClaim(std::atomic<bool>* busy) : busy_(busy) {}
  std::atomic<bool>* busy_ = nullptr;
};

// The four download sources: base addresses, each an https URL without a trailing "/" when
// it came from the user ("sources" action) or from a default set.
struct DownloadSources {
  std::string node;    // Node.js release directories
  std::string python;  // the standalone Python builds' release downloads
  std::string pypi;    // a PyPI simple index
  std::string npm;     // an npm registry
  bool operator==(const DownloadSources&) const = default;
};

// The settings file as the host reads it: read once where it enters (settings()), passed
// inward as this struct. Members of another type than the one named count as missing.
struct Settings {
  // "node" and "python": the configured executable when the member is a non-empty string
  // without a NUL byte.
  std::optional<std::string> node;
  std::optional<std::string> python;
  // "locale" when it is a string.
  std::optional<std::string> locale;
  // The members "node", "python", "pypi", "npm" of the "sources" object that are strings
  // (the empty string included).
  struct StoredSources {
    std::optional<std::string> node;
    std::optional<std::string> python;
    std::optional<std::string> pypi;
    std::optional<std::string> npm;
    bool operator==(const StoredSources&) const = default;
  } sources;
  bool operator==(const Settings&) const = default;
};

// Each download source's member name in "sources", in the order the page lists them, with
// where it is held in DownloadSources and in the stored settings.
struct SourceMember {
  std::string_view key;
  std::string DownloadSources::*chosen;
  std::optional<std::string> Settings::StoredSources::*stored;
};
inline constexpr SourceMember kSourceMembers[] = {
    {"node", &DownloadSources::node, &Settings::StoredSources::node},
    {"python", &DownloadSources::python, &Settings::StoredSources::python},
    {"pypi", &DownloadSources::pypi, &Settings::StoredSources::pypi},
    {"npm", &DownloadSources::npm, &Settings::StoredSources::npm}};

// The official Node.js release directories (the official set's "node").
inline constexpr std::string_view kOfficialNodeDistribution = "https://nodejs.org/dist";

// <runtime directory>/environment.json, or the path resolver's error text.
common::Result<std::filesystem::path> config_path();

// Reads a settings value (the file's content) into Settings. A value that is not an object
// (null, an array, a number …) gives the empty Settings. Never fails.
Settings parse_settings(const boost::json::value& stored);

// The settings file, read. A file whose metadata cannot be read (above all a missing one)
// gives the empty Settings. A read failure gives the I/O error text; content that is not JSON
// the parser's text. Content that is JSON but not an object reads as the empty Settings.
common::Result<Settings> settings();

// Sets the top-level member `key` to `value` and rewrites the whole file atomically; the
// other members, known or not, stay as they were. A file holding null counts as the empty
// object; a file holding another non-object value is never overwritten and fails with
// "环境设置文件格式无效". Fails with the settings' read error, the path resolver's error, the
// writer's error or the poisoned-lock text. The typed writers below go through it.
common::Status update_setting(EnvironmentState& state, std::string_view key,
                              boost::json::value value);

// Stores the executable of `kind` ("node" or "python"): its path, or null (nullopt) for the
// automatic choice. Errors: those of update_setting().
common::Status store_executable(EnvironmentState& state, std::string_view kind,
                                const std::optional<std::string>& path);
// Stores the page's locale as given. Errors: those of update_setting().
common::Status store_locale(EnvironmentState& state, std::string_view locale);
// Stores the four sources as the "sources" object. Errors: those of update_setting().
common::Status store_sources(EnvironmentState& state, const DownloadSources& sources);

// The four download sources for `settings`: each the string stored in its "sources" (even
// when empty), else the default of the set chosen by its locale (mirrors when it begins with
// "zh", case-insensitively; the official servers otherwise). Never fails. Every reader of the
// sources takes them from here: there is no other fallback.
DownloadSources sources(const Settings& settings);

// The official and the mirror defaults.
DownloadSources official_sources();
DownloadSources mirror_sources();

// The wire form {"node", "python", "pypi", "npm"}.
boost::json::object to_json(const DownloadSources& sources);

// sources(settings()); the settings' error otherwise.
common::Result<DownloadSources> package_sources();

// The configured Python executable (Settings::python); the settings' error otherwise.
common::Result<std::optional<std::string>> configured_python();

// The configured executable of `kind` ("node" or "python"; anything else has none).
std::optional<std::string> configured(const Settings& settings, std::string_view kind);

// Builds the installer progress record {"kind", "phase", "downloaded", "total", "url",
// "message"} ("total" null when absent) and stores it in `state`, replacing the last one, then
// hands it to state.progress_listener. A poisoned progress lock skips the store.
void progress(EnvironmentState& state, std::string_view kind, std::string_view phase,
              std::uint64_t downloaded, std::optional<std::uint64_t> total, std::string_view url,
              std::string_view message);

// A copy of the last progress record (null before the first job; null when poisoned).
boost::json::value last_progress(EnvironmentState& state);

// Checks a download source: an absolute https URL (read by browser rules,
// common::url::parse) with a host and without credentials, query or fragment. Returns it trimmed of surrounding white space and of every trailing "/".
// Fails with "下载源地址无效：" followed by the URL parser's text, or with kSourceRefused.
common::Result<std::string> validate_source(std::string_view text);

// One group of the Python package catalogue: a display heading and the requirement texts
// the installer hands to pip unchanged.
struct PackageGroup {
  std::string_view label;
  std::vector<std::string_view> packages;
};

// The catalogue: 22 groups, the same as the page's list (a page test compares the two).
const std::vector<PackageGroup>& python_catalogue();

// The catalogue's 105 package names in catalogue order.
std::vector<std::string> python_packages();

// `requested` without repeats, in order of first appearance, when every name equals a
// catalogue name byte for byte; fails with kUnsupportedPackage at the first other name.
common::Result<std::vector<std::string>> validate_python_packages(
    const std::vector<std::string>& requested);

}  // namespace local_environment
