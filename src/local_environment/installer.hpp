// The runtime installer: a private Node.js 22 LTS or standalone Python 3.11 under the
// application's runtime directory, without touching the system's installations or PATH.
//
// An installation finds the release through the publisher's index (Node.js: "index.json" of
// the official distribution; Python: the latest release of python-build-standalone), takes
// the SHA-256 the publisher states (Node.js: the version's "SHASUMS256.txt" on the official
// server; Python: the asset's "digest"), downloads the archive from the configured download
// source into memory, checks it, unpacks it into a folder named kInstallPrefix + UUID in the
// runtime directory, moves its top folder to a new folder of its own ("node/<base>-<uuid>",
// "python-<uuid>"), probes the executable and records the path it reports as the kind's
// setting. Earlier installations stay. Every step writes the installer progress record of
// `state` ("resolve", "download" after the head and after every piece, "verify", "extract").
//
// Blocks its thread on downloads, unpacking and child processes: run it on the blocking pool.
// Its children run under state.children and its downloads stop once that registry is
// closed (failing with sys::child::kClosed).
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"

namespace local_environment {

inline constexpr std::uint64_t kMaxArchiveBytes = 262144000;  // 250 MiB
// The name prefix of the folders archives are unpacked into. A folder with this prefix that
// exists when an installation starts is left over from an interrupted one and is removed.
inline constexpr std::string_view kInstallPrefix = ".quorvane-install-";
inline constexpr std::string_view kUserAgent = "quorvaneai-runtime";

// Environment variables that replace the publishers' endpoints (for tests and private
// mirrors of the indexes): the Node.js distribution base ("index.json" and
// "<version>/SHASUMS256.txt" below it) and the origin of the release API.
inline constexpr std::string_view kNodeDistributionVariable = "QVX_NODE_DIST_URL";
inline constexpr std::string_view kPythonReleasesVariable = "QVX_PYTHON_RELEASES_URL";
inline constexpr std::string_view kOfficialPythonReleases = "https://api.github.com";
inline constexpr std::string_view kPythonReleasePath =
    "/repos/astral-sh/python-build-standalone/releases/latest";

inline constexpr std::string_view kNodeIndexInvalid = "Node 版本信息无效";
inline constexpr std::string_view kNoNodeLts = "未找到 Node.js LTS";
inline constexpr std::string_view kNoNodeChecksum = "缺少官方 SHA256 校验值";
inline constexpr std::string_view kPythonReleaseInvalid = "Python 发行信息无效";
inline constexpr std::string_view kNoPythonAsset = "未找到适用于此平台的 Python 3.11 安装包";
inline constexpr std::string_view kNoPythonDigest = "缺少 Python 发行方 SHA256 校验值";
inline constexpr std::string_view kPythonTagInvalid = "Python 发行版本无效";
inline constexpr std::string_view kArchiveTooLarge = "安装包超出大小限制";
inline constexpr std::string_view kChecksumMismatch = "安装包 SHA256 校验失败";

struct InstallerOptions {
  // Where "index.json" and "<version>/SHASUMS256.txt" come from, whatever the configured
  // Node.js source (the archive comes from that source).
  std::string node_distribution = std::string(kOfficialNodeDistribution);
  // The release API's origin; kPythonReleasePath is appended.
  std::string python_releases = std::string(kOfficialPythonReleases);
  // A PEM file of the certificate authorities to trust instead of the system's store.
  std::filesystem::path ca_file;
  std::uint64_t max_archive_bytes = kMaxArchiveBytes;
  // Each request, its whole body included, and each connection.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(600);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
};

// The defaults, with the endpoints named by kNodeDistributionVariable and
// kPythonReleasesVariable when they are set and not empty. An endpoint must pass
// validate_source(); an installation with one that does not fails with its text.
InstallerOptions installer_options();

// The checksum that a published checksum list ("<hash> <file>" per line, any white space
// between) gives for `file`: the first line naming it exactly; nullopt when none does.
std::optional<std::string> listed_checksum(std::string_view list, std::string_view file);

// "node-<version>-linux-x64" ("linux-arm64" on aarch64).
std::string node_archive_base(std::string_view version);
// The end of a matching python-build-standalone asset name:
// "-x86_64-unknown-linux-gnu-install_only_stripped.tar.gz" ("aarch64-…" on aarch64).
std::string python_asset_suffix();

// Installs the runtime of `kind` ("node"; any other text means Python) and returns its
// executable ("<folder>/bin/node" or "<folder>/bin/python3"). Fails, leaving nothing new
// behind until the archive is unpacked and moved, with the settings' or path resolver's
// error, the HTTP client's text, "下载失败：HTTP <status>（<url>）" for a status of 400 or
// above, the JSON parser's text, the texts above, the archive's text (sys::tar), a
// file-system error, the probe's error (the installed folder then stays, unrecorded) or the
// settings writer's error.
common::Result<std::filesystem::path> install_runtime(EnvironmentState& state,
                                                      std::string_view kind,
                                                      const InstallerOptions& options,
                                                      ProbeLimits limits = {});

}  // namespace local_environment
