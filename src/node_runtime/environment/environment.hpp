// The Node.js of agent sessions: finding one on this machine and judging it (the environment
// modules' candidates and compatibility test), downloading the official Node.js 22 LTS into
// the application's runtime directory when none will do, and asking it for the local date,
// time, time zone and locale.
//
// Session opening takes candidates(<runtime directory>/node), uses the first that
// compatible() accepts, and only when none does calls install_node() with the same folder.
//
// Every function may be called from any thread; compatible(), clock() and install_node()
// block it on child processes and downloads. Two install_node() calls must not run into the
// same folder at once (NodeProvision runs one installation at a time; the sessions' own
// fallback never downloads, having no answer to the question).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/result.hpp"
#include "host_environment/runtimes.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/event_sink.hpp"

namespace node_runtime::environment {

inline constexpr std::string_view kConsentTitle = "本地代码运行环境";
inline constexpr std::string_view kStatusMessage = "正在下载并校验 Node.js，请稍候…";
inline constexpr std::string_view kCancelled = "已取消安装 Node.js";
inline constexpr std::uint64_t kMaxArchiveBytes = 157286400;  // 150 MiB

// The Node.js executables to try, in priority order (host_environment::node_candidates).
inline std::vector<std::filesystem::path> candidates(const std::filesystem::path& node_runtime_dir) {
  return host_environment::node_candidates(node_runtime_dir);
}

// Whether sessions may run `executable` (local_environment::node_compatible).
inline bool compatible(const std::filesystem::path& executable,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  return local_environment::node_compatible(executable, timeout);
}

// The first of candidates(node_runtime_dir) that compatible() accepts, or nullopt. Fails with
// the system's text when none was accepted and at least one could not be tested because the
// system lacked the resources to start it (local_environment::node_check): whether a compatible
// Node.js is installed is then unknown, and nobody may be asked to download one.
common::Result<std::optional<std::filesystem::path>> find_compatible(
    const std::filesystem::path& node_runtime_dir);

// The JSON object the executable prints for the clock script: {"currentDate" (local
// YYYY-MM-DD), "currentTime" (UTC ISO 8601 with milliseconds), "timezone" (IANA name or
// null), "utcOffsetMinutes" (minutes east of UTC), "locale"}. When the run fails, times out
// (the program is then killed), exits unsuccessfully or prints anything but a JSON object,
// the five members are all null. Never fails.
boost::json::object clock(const std::filesystem::path& executable,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The user's answer to the download question, given at once on the calling thread: the
// question itself is asked beforehand, without holding a thread (NodeProvision, provision.hpp).
using ConsentPrompt = std::function<bool(const std::string& title, const std::string& message)>;

// The download question's text for `node_runtime_dir`: the configured Node.js source and the
// folder. Reads the environment settings; fails with their error text.
common::Result<std::string> consent_message(const std::filesystem::path& node_runtime_dir);

struct InstallOptions {
  // Where "index.json" and "<version>/SHASUMS256.txt" are fetched from, always (the archive
  // comes from the configured Node.js download source).
  std::string distribution = std::string(local_environment::kOfficialNodeDistribution);
  // Answers the consent question (title kConsentTitle, consent_message()); empty: refused.
  ConsentPrompt ask;
  std::chrono::seconds request_timeout{300};
  std::uint64_t max_archive_bytes = kMaxArchiveBytes;
};

// Takes the answer to the consent question from options.ask (refused when there is none),
// then downloads the newest Node.js 22 LTS archive for this machine from
// the configured Node.js source, checks its SHA-256 against the official list, unpacks it
// into `node_runtime_dir` and returns the installed executable. After consent, one
// {"type": "status"} event goes through `sink` (its result is ignored). On failure nothing
// new is left in `node_runtime_dir`. Errors: kCancelled, "Node 版本信息无效",
// "未找到 Node.js 22 LTS", "缺少官方 SHA256 校验值", "Node 安装包超出大小限制",
// "Node.js 安装包校验失败", "Node.js 安装后无法运行", and the texts of the settings, the HTTP
// client, the file system and the archive reader.
common::Result<std::filesystem::path> install_node(const std::filesystem::path& node_runtime_dir,
                                                   const EventSink& sink,
                                                   const InstallOptions& options = {});

// The archive's base name for `version` on this machine ("node-v22.12.0-linux-x64").
std::string archive_base_name(std::string_view version);

}  // namespace node_runtime::environment
