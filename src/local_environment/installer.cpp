/*
 * Installs a Node.js 22 or Python 3.11 runtime below the runtime directory. install_runtime()
 * drives the steps in order: a resolver turns release metadata into a Release, the archive is
 * streamed into memory and hashed, unpacked in a temporary folder, moved into place, probed, and
 * only then stored as the executable to use. Version and checksum come from the addresses in
 * InstallerOptions, the archive from the address package_sources() gives. Metadata and archive
 * requests watch the same closed flag in the state, and a failing step returns its error without
 * running the later ones.
 */
#include "local_environment/installer.hpp"

#include <sys/utsname.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "paths/app_paths.hpp"
#include "sys/http.hpp"
#include "sys/tar.hpp"

namespace local_environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The index, the checksum list and the release query are small; this only bounds a broken
// server.
constexpr std::uint64_t kTextLimit = std::uint64_t{64} << 20;

bool arm64() {
  // A failed uname() and every machine name other than aarch64 give false, so the archive names
  // below then fall back to their x64 forms.
  utsname name{};
  return ::uname(&name) == 0 && std::string_view(name.machine) == "aarch64";
}

// A name from an index or a release is used in a URL path and, for Node.js, in a folder
// name: it must be one plain path component.
bool plain_name(std::string_view name) {
  // The character check below lets dots through because versions need them, so a double dot has to
  // be refused here; a slash, percent sign or space fails that check.
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast
  // through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string status_error(long status, const std::string& url) {
  return "下载失败：HTTP " + std::to_string(status) + "（" + url + "）";
}

// One installation's client settings.
sys::http::Options client_options(const EnvironmentState& state, const InstallerOptions& options) {
  sys::http::Options out;
  out.connect_timeout = options.connect_timeout;
  out.total_timeout = options.request_timeout;
  out.redirects = sys::http::RedirectPolicy::follow(10);
  out.redirects.https_only = true;
  out.user_agent = std::string(kUserAgent);
  out.ca_file = options.ca_file;
  // A pointer, not a copy: closing the registry during a transfer is noticed, and the state must
  // outlive every client built from these options.
  out.cancel = &state.children.closed_flag();
  out.cancelled = std::string(sys::child::kClosed);
  // The limit suits metadata only; install_runtime() replaces it for the archive client.
  out.max_bytes = kTextLimit;
  return out;
}

// GETs a small text; a status of 400 or above is an error.
common::Result<std::string> fetch_text(const sys::http::Client& client, const std::string& url) {
  sys::http::Request request;
  request.url = url;
  auto response = client.fetch(request);
  if (!response) return common::fail(response.error());
  if (response->head.status >= 400) return common::fail(status_error(response->head.status, url));
  return common::utf8::lossy(response->body);
}

// The parsed JSON answer of a GET.
common::Result<json::value> metadata(const sys::http::Client& client, const std::string& url) {
  auto text = fetch_text(client, url);
  if (!text) return common::fail(text.error());
  return common::json::parse(*text);
}

// The archive, streamed into memory with a progress record per piece, checked against
// `expected` (hexadecimal, any case).
common::Result<std::string> download(EnvironmentState& state, const sys::http::Client& client,
                                     const std::string& url, std::string_view expected,
                                     std::string_view kind) {
  std::string body;
  std::optional<std::uint64_t> total;
  sys::http::Handlers handlers;
  // Refusing the status here keeps an error page out of the body, where it would otherwise surface
  // as a checksum mismatch. The total stays empty when the server announces no length.
  handlers.head = [&](const sys::http::Head& head) -> common::Status {
    if (head.status >= 400) return common::fail(status_error(head.status, url));
    total = head.length;
    progress(state, kind, "download", 0, total, url, "");
    return {};
  };
  handlers.piece = [&](std::string_view piece) -> common::Status {
    body.append(piece);
    progress(state, kind, "download", body.size(), total, url, "");
    return {};
  };
  sys::http::Request request;
  request.url = url;
  if (auto done = client.send(request, handlers); !done) return common::fail(done.error());
  progress(state, kind, "verify", body.size(), total, url, "");
  // Only the expected text is lowered, so this relies on sha256_hex() giving lowercase digits.
  // Nothing is written to disk before this comparison has passed.
  if (common::sha256_hex(body) != lower(expected))
    return common::fail(std::string(kChecksumMismatch));
  return body;
}

// What a release resolves to: where the archive is, what it must hash to, its top folder
// and the installed folder's path.
struct Release {
  std::string url;
  std::string checksum;
  // The folder name expected inside the archive. unpack_and_move() renames exactly this folder, so
  // an archive laid out differently fails there.
  std::string top;
  fs::path installed;
  fs::path executable;
};

common::Result<Release> resolve_node(const sys::http::Client& client,
                                     const InstallerOptions& options, const std::string& source,
                                     const fs::path& runtime_dir) {
  auto distribution = validate_source(options.node_distribution);
  if (!distribution) return common::fail(distribution.error());
  auto index = metadata(client, *distribution + "/index.json");
  if (!index) return common::fail(index.error());
  if (!index->is_array()) return common::fail(std::string(kNodeIndexInvalid));
  std::optional<std::string> version;
  for (const auto& entry : index->as_array()) {
    const auto* name = common::json::member(entry, "version");
    const auto* lts = common::json::member(entry, "lts");
    // The Node.js index gives "lts" as false for ordinary releases and as a codename string for
    // long-term ones, so requiring a string selects the latter.
    if (name == nullptr || !name->is_string() || lts == nullptr || !lts->is_string()) continue;
    const std::string_view text = name->as_string();
    // The first match is taken without comparing versions, so getting the newest relies on the
    // index listing newest first. The dot matters: "v22.11.0" matches, "v220.1.0" does not.
    if (text.size() < 4 || !text.starts_with("v22.")) continue;
    // A matching entry with an unusable name ends the installation instead of being skipped in
    // favour of an older one.
    if (!plain_name(text)) return common::fail(std::string(kNodeIndexInvalid));
    version = std::string(text);
    break;
  }
  if (!version) return common::fail(std::string(kNoNodeLts));

  // For "v22.11.0" on x64 the base is "node-v22.11.0-linux-x64": with ".tar.gz" it is the file
  // looked up in the checksum list and downloaded, alone it is the archive's top folder.
  const std::string base = node_archive_base(*version);
  const std::string file = base + ".tar.gz";
  auto sums = fetch_text(client, *distribution + "/" + *version + "/SHASUMS256.txt");
  if (!sums) return common::fail(sums.error());
  auto checksum = listed_checksum(*sums, file);
  if (!checksum) return common::fail(std::string(kNoNodeChecksum));

  // The random suffix gives each installation its own folder, so installing the same version again
  // neither collides with nor overwrites one that may be running.
  const fs::path installed = runtime_dir / "node" / (base + "-" + common::uuid_v4());
  return Release{source + "/" + *version + "/" + file, std::move(*checksum), base, installed,
                 installed / "bin" / "node"};
}

common::Result<Release> resolve_python(const sys::http::Client& client,
                                       const InstallerOptions& options, const std::string& source,
                                       const fs::path& runtime_dir) {
  auto api = validate_source(options.python_releases);
  if (!api) return common::fail(api.error());
  auto release = metadata(client, *api + std::string(kPythonReleasePath));
  if (!release) return common::fail(release.error());
  const auto* assets = common::json::member(*release, "assets");
  if (assets == nullptr || !assets->is_array())
    return common::fail(std::string(kPythonReleaseInvalid));

  const std::string suffix = python_asset_suffix();
  const json::object* chosen = nullptr;
  for (const auto& asset : assets->as_array()) {
    const auto* name = common::json::member(asset, "name");
    if (name == nullptr || !name->is_string()) continue;
    const std::string_view text = name->as_string();
    if (text.starts_with("cpython-3.11.") && text.ends_with(suffix) && plain_name(text)) {
      // Points into the parsed release, which must stay alive and unmodified until the Release is
      // built below. The object access cannot fail, as a "name" member was just found in it.
      chosen = &asset.as_object();
      break;
    }
  }
  if (chosen == nullptr) return common::fail(std::string(kNoPythonAsset));
  const auto* digest = chosen->if_contains("digest");
  // Seven is the length of "sha256:", the part cut off below. A digest of the prefix alone passes
  // here but leaves an empty checksum, which no archive matches.
  if (digest == nullptr || !digest->is_string() || digest->as_string().size() < 7 ||
      !digest->as_string().starts_with("sha256:")) {
    return common::fail(std::string(kNoPythonDigest));
  }
  const auto* tag = common::json::member(*release, "tag_name");
  if (tag == nullptr || !tag->is_string() || !plain_name(tag->as_string())) {
    return common::fail(std::string(kPythonTagInvalid));
  }

  const std::string name(chosen->at("name").as_string());
  const fs::path installed = runtime_dir / ("python-" + common::uuid_v4());
  return Release{source + "/" + std::string(tag->as_string()) + "/" + name,
                 std::string(digest->as_string().subview(7)), "python", installed,
                 installed / "bin" / "python3"};
}

// Removes what interrupted installations left (folders named with kInstallPrefix). Errors
// are ignored: a leftover that cannot be removed harms nothing.
void remove_leftovers(const fs::path& runtime_dir) {
  std::error_code ec;
  // A missing runtime directory sets the error and ends the loop at once. The prefix alone decides
  // what goes, including a folder another installation is still unpacking into, so installations
  // must not overlap.
  for (fs::directory_iterator it(runtime_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kInstallPrefix)) {
      // A separate error code, since a failed removal stored in the loop's own would end the walk
      // before the remaining leftovers.
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// Unpacks `archive` into a new folder `unpacking` and moves its top folder to the release's
// installed folder. Whatever fails, `unpacking` is gone afterwards.
common::Status unpack_and_move(const std::string& archive, const fs::path& unpacking,
                               const Release& release) {
  // The destructor runs on every return, success included; by then the top folder has been moved
  // out, and only what remained around it is deleted. It holds a reference, so the path must
  // outlive it.
  struct Remove {
    const fs::path& path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{unpacking};
  std::error_code ec;
  fs::create_directories(unpacking, ec);
  if (ec) return common::fail(common::err(ec));
  if (auto unpacked = sys::tar::unpack_gz(archive, unpacking, sys::tar::SpecialEntries::refuse);
      !unpacked) {
    return common::fail(unpacked.error());
  }
  // For Node.js the parent is the "node" subfolder, which does not exist before the first
  // installation, and the rename would fail without it.
  fs::create_directories(release.installed.parent_path(), ec);
  if (ec) return common::fail(common::err(ec));
  // Both paths lie below the runtime directory, so the finished tree normally appears in one step
  // and the installed folder is never seen half unpacked.
  fs::rename(unpacking / release.top, release.installed, ec);
  if (ec) return common::fail(common::err(ec));
  return {};
}

}  // namespace

std::optional<std::string> listed_checksum(std::string_view list, std::string_view file) {
  std::size_t i = 0;
  while (i < list.size()) {
    std::size_t end = list.find('\n', i);
    // The last line may lack a newline. The next start is then one past the end, which stops the
    // outer loop.
    if (end == std::string_view::npos) end = list.size();
    const std::string_view line = list.substr(i, end - i);
    i = end + 1;
    std::vector<std::string_view> fields;
    std::size_t j = 0;
    // Collects at most two fields, the hash and the name, and ignores further text. The line "ab12
    // x.tar.gz" gives "ab12" for the file "x.tar.gz"; names must match in full, and a trailing
    // carriage return counts as space.
    while (j < line.size() && fields.size() < 2) {
      while (j < line.size() && std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      const std::size_t start = j;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > start) fields.push_back(line.substr(start, j - start));
    }
    if (fields.size() == 2 && fields[1] == file) return std::string(fields[0]);
  }
  return std::nullopt;
}

InstallerOptions installer_options() {
  InstallerOptions options;
  auto from = [](std::string_view variable, std::string& into) {
    // The copy supplies the terminating null that getenv() needs and a string_view does not
    // promise. A variable that is unset or empty leaves the default in place.
    const char* value = std::getenv(std::string(variable).c_str());
    if (value != nullptr && value[0] != '\0') into = value;
  };
  from(kNodeDistributionVariable, options.node_distribution);
  from(kPythonReleasesVariable, options.python_releases);
  return options;
}

std::string node_archive_base(std::string_view version) {
  return "node-" + std::string(version) + (arm64() ? "-linux-arm64" : "-linux-x64");
}

std::string python_asset_suffix() {
  return std::string(arm64() ? "-aarch64" : "-x86_64") +
         "-unknown-linux-gnu-install_only_stripped.tar.gz";
}

common::Result<fs::path> install_runtime(EnvironmentState& state, std::string_view kind,
                                         const InstallerOptions& options, ProbeLimits limits) {
  // Overrides whatever registry the caller passed, so closing the state's registry reaches the
  // final probe as well as the downloads.
  limits.children = &state.children;
  auto chosen_sources = package_sources();
  if (!chosen_sources) return common::fail(chosen_sources.error());
  auto runtime_dir = paths::app_paths::runtime_directory();
  if (!runtime_dir) return common::fail(runtime_dir.error());

  const sys::http::Client client(client_options(state, options));
  sys::http::Options archive_options = client.options();
  archive_options.max_bytes = options.max_archive_bytes;
  archive_options.too_large = std::string(kArchiveTooLarge);
  const sys::http::Client archive_client(std::move(archive_options));

  progress(state, kind, "resolve", 0, std::nullopt, "", "");
  // Must come before this call creates its own unpacking folder, which carries the same prefix.
  remove_leftovers(*runtime_dir);

  const bool node = kind == "node";
  // Any kind other than "node" is handled as Python, here and when the executable is stored.
  const std::string& base = node ? chosen_sources->node : chosen_sources->python;
  auto release = node ? resolve_node(client, options, base, *runtime_dir)
                      : resolve_python(client, options, base, *runtime_dir);
  if (!release) return common::fail(release.error());

  auto archive = download(state, archive_client, release->url, release->checksum, kind);
  if (!archive) return common::fail(archive.error());

  progress(state, kind, "extract", 0, std::nullopt, release->url, "");
  const fs::path unpacking = *runtime_dir / (std::string(kInstallPrefix) + common::uuid_v4());
  if (auto placed = unpack_and_move(*archive, unpacking, *release); !placed) {
    return common::fail(placed.error());
  }
  archive->clear();
  // clear() alone keeps the capacity; this asks for the archive's memory back before the probe
  // starts a child process.
  archive->shrink_to_fit();

  // Probing before storing means that a runtime which does not run here never becomes the
  // configured executable.
  auto record = probe(kind, release->executable, limits);
  if (!record) return common::fail(record.error());
  // Stores the path the runtime reports for itself, while the caller gets the path inside the
  // installed folder; the two need not be the same text.
  if (auto stored = store_executable(state, node ? "node" : "python", record->path); !stored) {
    return common::fail(stored.error());
  }
  return release->executable;
}

}  // namespace local_environment
