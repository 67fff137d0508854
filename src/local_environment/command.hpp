// The body of the page's "local_environment" command: one entry point for the environment
// manager screen, chosen by the argument "action".
//
// The module stays free of the GUI: opening the screen goes through a callback the caller
// supplies. The body blocks its thread (settings file, child processes of detection and
// probes); run it on a thread that may block, for example through runtime::blocking.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "local_environment/probe.hpp"
#include "local_environment/settings.hpp"

namespace local_environment {

inline constexpr std::string_view kOpenScript =
    "window.dispatchEvent(new CustomEvent('app:local-environment'))";

inline constexpr std::string_view kBusy = "环境安装进行中，请稍候";
inline constexpr std::string_view kMissingLocale = "缺少界面语言";
inline constexpr std::string_view kMissingSource = "缺少下载源";
inline constexpr std::string_view kEmptySource = "下载源不能为空";
inline constexpr std::string_view kMissingKind = "缺少环境类型";
inline constexpr std::string_view kUnknownKind = "未知的环境类型";
inline constexpr std::string_view kMissingPath = "请选择可执行文件";
inline constexpr std::string_view kRelativePath = "请输入可执行文件的绝对路径";
inline constexpr std::string_view kUnknownAction = "未知的环境操作";
inline constexpr std::string_view kPickUnavailable = "选择文件尚未接入";
inline constexpr std::string_view kInstallUnavailable = "环境安装尚未接入";

// The command's arguments; absent (or JSON null) members are nullopt.
struct Request {
  std::string action;
  std::optional<std::string> kind;
  std::optional<std::string> path;
  std::optional<boost::json::value> source;
  std::optional<std::vector<std::string>> packages;
  std::optional<std::string> locale;
};

// What the body needs of the application around it.
struct Host {
  // Shows the main window (shown, un-minimised, focused) and evaluates `script` in it.
  // Succeeds without doing anything when there is no main window; fails with the
  // evaluation's error text. Called on the body's thread. Null: there is no main window.
  std::function<common::Status(std::string_view script)> open_main;
  // Probe limits of "select" and of detection.
  ProbeLimits limits;
};

// Runs `request` and returns its JSON result or its error text:
// - "open": opens the environment manager screen (host.open_main with kOpenScript); true.
// - "status": {"busy", "progress", "sources", "action", "packages"}.
// - "locale": stores the page's locale in the settings (an equal value is not written again)
//   and returns the download sources for the settings.
// Every other action is refused with kBusy while an installation runs:
// - "sources": validates the four members "node", "python", "pypi", "npm" of request.source
//   and stores exactly those, normalised; returns what was stored.
// - "auto", "detect", "select", "pick", "install", "packages" need request.kind, "node" or
//   "python". "auto" clears the configured executable and detects; "detect" detects;
//   "select" probes the absolute request.path and stores the path the probe reports (a path
//   holding a NUL byte fails with "路径包含空字符" before anything else).
//   "pick" fails with kPickUnavailable; "install" and "packages" validate request.packages
//   against the catalogue and then fail with kInstallUnavailable.
// - anything else fails with kUnknownAction (after the kind checks).
common::Result<boost::json::value> local_environment(EnvironmentState& state, const Host& host,
                                                     const Request& request);

}  // namespace local_environment
