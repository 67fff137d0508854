// The body of the page's "local_environment" command: one entry point for the environment
// manager screen, chosen by the argument "action".
//
// The module stays free of the GUI: opening the screen and the file dialog go through
// callbacks the caller supplies. The body is a coroutine of the runtime: the settings file,
// detection and probes run on the blocking pool, the file dialog is awaited without holding
// a thread, and an installation runs as a detached task (task.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "local_environment/installer.hpp"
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
inline constexpr std::string_view kNoFileDialog = "无法打开文件选择对话框";

// The "source" argument of "sources": each of the four download sources given as a text;
// nothing for a member that is missing or not a JSON string.
struct SourceChoice {
  std::optional<std::string> node;
  std::optional<std::string> python;
  std::optional<std::string> pypi;
  std::optional<std::string> npm;
};

// Reads "source" where the command's arguments arrive. A value that is no object gives a
// choice without members. Never fails.
SourceChoice read_source_choice(const boost::json::value& source);

// The command's arguments; absent (or JSON null) members are nullopt.
struct Request {
  std::string action;
  std::optional<std::string> kind;
  std::optional<std::string> path;
  std::optional<SourceChoice> source;
  std::optional<std::vector<std::string>> packages;
  std::optional<std::string> locale;
};

// The chosen file's path as text, nullopt when the user cancelled, or the dialog's error.
using PickedFile = common::Result<std::optional<std::string>>;

// What the body needs of the application around it.
struct Host {
  // Shows the main window (shown, un-minimised, focused) and evaluates `script` in it.
  // Succeeds without doing anything when there is no main window; fails with the
  // evaluation's error text. Called on the blocking pool. Null: there is no main window.
  std::function<common::Status(std::string_view script)> open_main;
  // Shows a plain open-file dialog for one file (no title, filters or starting folder) and
  // resumes with the answer. Null: there is no dialog ("pick" fails with kNoFileDialog).
  std::function<boost::asio::awaitable<PickedFile>()> pick_file;
  // Probe limits of "select", of detection and of the installer jobs.
  ProbeLimits limits;
  // The installer's endpoints and limits.
  InstallerOptions installer;
};

// Runs `request` and returns its JSON result or its error text:
// - "open": opens the environment manager screen (host.open_main with kOpenScript); true.
// - "status": {"busy", "progress", "sources", "action", "packages"}.
// - "locale": stores the page's locale in the settings (an equal value is not written again)
//   and returns the download sources for the settings.
// Every other action is refused with kBusy while an installation runs:
// - "sources": validates the four members "node", "python", "pypi", "npm" of request.source
//   in that order (kMissingSource without a source, kEmptySource for a member not given) and
//   stores exactly those, normalised; returns what was stored.
// - "auto", "detect", "select", "pick", "install", "packages" need request.kind, "node" or
//   "python". "auto" clears the configured executable and detects; "detect" detects;
//   "select" probes the absolute request.path and stores the path the probe reports (a path
//   holding a NUL byte fails with "路径包含空字符" before anything else).
//   "pick" answers host.pick_file's path, or null when the user cancelled.
//   "install" and "packages" validate request.packages against the catalogue (kBusy and
//   `busy` untouched on failure), take a BusyClaim (settings.hpp; the loser fails with
//   kBusy), store the action and the packages, write the "resolve" record, start the job
//   (task.hpp) on the calling coroutine's executor, handing it the claim, and answer true at
//   once. A failure before the job starts gives the claim back.
// - anything else fails with kUnknownAction (after the kind checks).
// The actions sit in one table (common::commands::Table) with what gates them (nothing, an
// idle installer, an idle installer and a valid kind) and where they run ("pick", "install"
// and "packages" on the calling coroutine, the rest on the blocking pool).
// Run it on the application's runtime; `state` must outlive every job it starts.
boost::asio::awaitable<common::Result<boost::json::value>> local_environment(EnvironmentState& state,
                                                                             Host host,
                                                                             Request request);

}  // namespace local_environment
