// The wire of the IPC transport: one POST to "qvxipc://localhost/<command>" per call.
//
// The page sends the argument object as JSON ("application/json") or raw bytes
// ("application/octet-stream"). The answer is 200 with JSON or raw bytes, or 400 with the
// error text ("text/plain; charset=utf-8"), which the page's promise rejects with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace desktop::ipc {

inline constexpr std::string_view kScheme = "qvxipc";
inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kOctets = "application/octet-stream";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

struct Request {
  std::string command;  // the percent-decoded path without its leading '/'
  std::string origin;   // the Origin header; empty when none was sent
  std::string window_label;
  std::string webview_label;
  std::string content_type;
  std::string body;
  // Request headers with lower-case names.
  std::vector<std::pair<std::string, std::string>> headers;

  std::string_view header(std::string_view lower_name) const;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;

  static Response json(const boost::json::value& value);
  // 200 "application/json" with `text` as it stands; the caller vouches that it is JSON.
  static Response json_text(std::string text);
  static Response raw(std::string bytes);
  static Response error(std::string_view text);
};

// Delivers the answer of one call. Called at most once, from any thread.
using Resolver = std::function<void(Response)>;

// Runs scripts in the main frame of the web view that made a call: how channels and events
// reach the page. Any thread may call evaluate(); the script runs later on the main thread,
// in call order, and is dropped once the web view is gone.
class ScriptSink {
 public:
  virtual ~ScriptSink() = default;
  virtual void evaluate(std::string script) = 0;
};

// Percent-decodes a request path ("/plugin%3Ahttp%7Cfetch" → "plugin:http|fetch"). A leading
// '/' is dropped; a malformed escape is kept as it stands.
std::string decode_command(std::string_view path);

}  // namespace desktop::ipc
