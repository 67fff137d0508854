/*
 * Downloads a Node.js 22 release into memory, checks it and puts it under the target folder. After
 * consent, the index yields the version, the version names the archive, and the checksum list is
 * read before the archive, so a missing entry ends the run before the large download. The target
 * folder is first touched once the hash matches. Unpacking goes to a subfolder, whose content is
 * then renamed into its final place.
 */
#include <sys/utsname.h>

#include <cctype>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/environment/environment.hpp"
#include "node_runtime/environment/transfer.hpp"
#include "sys/tar.hpp"
#include "local_environment/installer.hpp"

namespace node_runtime::environment {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// 64 × 2^20 = 67,108,864 bytes, the limit for the index and the checksum list; the archive has its
// own in the options.
constexpr std::uint64_t kTextLimit = std::uint64_t{64} << 20;

// Any machine name other than "aarch64", and a failed uname(), gives "x64".
std::string_view machine_arch() {
  utsname name{};
  if (::uname(&name) == 0 && std::string_view(name.machine) == "aarch64") return "arm64";
  return "x64";
}

// A release name from the index is used in file and URL paths: it must be a plain name.
bool plain_version(std::string_view version) {
  // Single dots are allowed, so "v22.12.0" passes and "v22..1" does not. A slash is outside the
  // accepted set, so the name cannot add a path segment.
  if (version.find("..") != std::string_view::npos) return false;
  for (const char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '.' || c == '-' || c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Returns the first match, so getting the newest release relies on the index listing newest first.
// Entries whose "lts" is not a string are passed over: {"version": "v22.3.0", "lts": false} is
// skipped, as is any version outside "v22.". A matching entry with an unusable name fails the
// whole lookup instead of falling through to an older release.
common::Result<std::string> latest_lts(const json::value& index) {
  if (!index.is_array()) return common::fail("Node 版本信息无效");
  for (const auto& release : index.as_array()) {
    const auto* version = common::json::member(release, "version");
    const auto* lts = common::json::member(release, "lts");
    if (version == nullptr || !version->is_string() || lts == nullptr || !lts->is_string()) {
      continue;
    }
    const std::string_view text = version->as_string();
    if (!text.starts_with("v22.")) continue;
    if (!plain_version(text)) return common::fail("Node 版本信息无效");
    return std::string(text);
  }
  return common::fail("未找到 Node.js 22 LTS");
}

// Removes what a failed installation created; errors are ignored, there is nothing better to do.
void clean_up(const fs::path& installing, const fs::path& node_dir, bool created_dir) {
  std::error_code ec;
  fs::remove_all(installing, ec);
  // fs::remove() deletes a directory only when it is empty, so anything else placed there in the
  // meantime survives. A folder that existed before the call is left alone.
  if (created_dir) fs::remove(node_dir, ec);
}

// Moves `from` to `to`, replacing an earlier installation of the same version only once the
// new one is in place.
common::Status replace_folder(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::path old;
  // symlink_status() does not follow links, so a dangling link at `to` also counts as present and
  // is moved aside.
  if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
    old = to;
    old += ".replaced";
    // A leftover ".replaced" folder from an interrupted run would make the rename below fail,
    // since a non-empty directory cannot be renamed over.
    fs::remove_all(old, ec);
    fs::rename(to, old, ec);
    if (ec) return common::fail(common::err(ec));
  }
  fs::rename(from, to, ec);
  if (ec) {
    // The roll-back has its own error code, so the text returned is that of the failed move.
    std::error_code ignored;
    if (!old.empty()) fs::rename(old, to, ignored);
    return common::fail(common::err(ec));
  }
  // The new folder is already in place here, so failing to delete the old one does not fail the
  // installation.
  if (!old.empty()) fs::remove_all(old, ec);
  return {};
}

// The configured Node.js download source.
common::Result<std::string> node_source() {
  auto sources = local_environment::package_sources();
  if (!sources) return common::fail(sources.error());
  return std::move(sources->node);
}

std::string message_for(const std::string& source, const fs::path& node_dir) {
  return "未找到可用的 Node.js（需要 20.19+、22.12+ 或更高版本，并包含 npm）。是否从 " + source +
         " 下载 Node.js 22 LTS？\n保存位置：" + node_dir.string() + "\n不会修改系统 Node 或 PATH。";
}

}  // namespace

std::string archive_base_name(std::string_view version) {
  return "node-" + std::string(version) + "-linux-" + std::string(machine_arch());
}

common::Result<std::string> consent_message(const fs::path& node_dir) {
  auto source = node_source();
  if (!source) return common::fail(source.error());
  return message_for(*source, node_dir);
}

common::Result<fs::path> install_node(const fs::path& node_dir, const EventSink& sink,
                                      const InstallOptions& options) {
  auto configured = node_source();
  if (!configured) return common::fail(configured.error());
  const std::string& source = *configured;
  // The emptiness test must come first: calling an empty std::function throws.
  if (!options.ask || !options.ask(std::string(kConsentTitle), message_for(source, node_dir))) {
    return common::fail(std::string(kCancelled));
  }

  json::object status;
  status["type"] = "status";
  status["message"] = kStatusMessage;
  (void)sink.send(std::move(status));

  const auto& timeout = options.request_timeout;
  auto index_text = detail::fetch(options.distribution + "/index.json", timeout, kTextLimit);
  if (!index_text) return common::fail(index_text.error());
  auto index = common::json::parse(*index_text);
  if (!index) return common::fail(index.error());
  auto version = latest_lts(*index);
  if (!version) return common::fail(version.error());

  const std::string base = archive_base_name(*version);
  const std::string file = base + ".tar.gz";
  // The list comes from options.distribution and the archive from the configured source, so a
  // mirror set there does not also supply the hash its archive is compared with.
  auto sums = detail::fetch(options.distribution + "/" + *version + "/SHASUMS256.txt", timeout,
                            kTextLimit);
  if (!sums) return common::fail(sums.error());
  // The lookup uses the full file name with its extension, such as
  // "node-v22.12.0-linux-x64.tar.gz".
  const auto expected = local_environment::listed_checksum(common::utf8::lossy(*sums), file);
  if (!expected) return common::fail("缺少官方 SHA256 校验值");

  auto archive = detail::fetch(source + "/" + *version + "/" + file, timeout,
                               options.max_archive_bytes);
  if (!archive) return common::fail(archive.error());
  if (common::sha256_hex(*archive) != *expected) return common::fail("Node.js 安装包校验失败");

  std::error_code ec;
  // True only when the directory was created by this call; an existing one gives false without an
  // error. clean_up() relies on this to decide whether the folder may go.
  const bool created_dir = fs::create_directories(node_dir, ec);
  if (ec) return common::fail(common::err(ec));
  // Lies inside node_dir so that the final rename normally stays on one file system, where it
  // needs no copying. The name is fixed, so two installations into the same folder would delete
  // each other's files.
  const fs::path installing = node_dir / "installing";
  // Clears what an interrupted run left, so old files cannot mix with the new ones; a missing
  // folder is no error.
  fs::remove_all(installing, ec);
  if (ec) return common::fail(common::err(ec));
  fs::create_directory(installing, ec);
  if (ec) {
    clean_up(installing, node_dir, created_dir);
    return common::fail(common::err(ec));
  }
  if (auto unpacked = sys::tar::unpack_gz(*archive, installing); !unpacked) {
    clean_up(installing, node_dir, created_dir);
    return common::fail(unpacked.error());
  }
  // The archive must contain a top-level folder named like `base`; otherwise the rename in
  // replace_folder() fails and the unpacked files are removed.
  const fs::path target = node_dir / base;
  if (auto moved = replace_folder(installing / base, target); !moved) {
    clean_up(installing, node_dir, created_dir);
    return common::fail(moved.error());
  }
  fs::remove_all(installing, ec);

  fs::path executable = target / "bin" / "node";
  if (!compatible(executable)) return common::fail("Node.js 安装后无法运行");
  return executable;
}

}  // namespace node_runtime::environment
