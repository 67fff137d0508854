// The single entry of the agent runtime's actions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "node_runtime/dependencies.hpp"
#include "node_runtime/event_sink.hpp"
#include "node_runtime/requests.hpp"

namespace node_runtime {

// One runtime call: the action, the caller's runtime session id "<connection id>:<client
// session id>" and the action's parameters. What is needed before the call runs is read once,
// when it is made: the request of "boot" (whose "project" decides whether the Node.js step
// comes first); every other action's reader takes the parameters when it runs.
struct Call {
  std::string action;
  std::string caller;
  boost::json::value params;
  std::optional<requests::Boot> boot;  // "boot" only
};

Call read_call(std::string action, std::string caller, boost::json::value params);

// Runs one runtime call and answers its JSON result or error text.
//
// "boot" needs a sink ("缺少事件通道") and opens or joins a session; "close" cancels the
// caller's directory-access scope, detaches it under the lifecycle lock and releases the
// scope; every other action needs an open session ("运行环境已关闭"). The file actions
// (initialized, read, read_external, read_text, read_images, write, write_text, edit, mkdir,
// remove, rename, readdir, file_change_target, watch) run one at a time per session under
// its file lock. An unknown name fails with "未知的本地运行操作" once the session is found.
//
// "read" and "read_external" answer written JSON text (the file's byte list); every other
// action answers a tree of values.
//
// Blocks on the file system and child processes: call it on the blocking pool.
common::Result<common::json::Answer> dispatch(const Dependencies& app, const Call& call,
                                              const std::optional<EventSink>& sink);

// read_call() and dispatch().
common::Result<common::json::Answer> dispatch(const Dependencies& app, std::string_view action,
                                              std::string caller, boost::json::value params,
                                              const std::optional<EventSink>& sink);

}  // namespace node_runtime
