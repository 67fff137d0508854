// The readers of the terminal actions' requests ("input", "resize", "kill", "spawn",
// "spawn_ssh"): the raw parameters read once into the request types of actions.hpp and
// spawn.hpp. The runtime's dispatch calls them (node_runtime/requests.hpp names them
// beside the other actions' readers); the actions never read JSON.
//
// Errors, in this order: "缺少参数 id" (every action), then for "spawn" and "spawn_ssh"
// "缺少参数 command", "参数 command 包含空字符", "参数 args 包含空字符", and for "spawn" only
// "路径包含空字符" ("options"."cwd") and "参数 env 包含空字符", for "spawn_ssh" only the errors of
// ssh_target() for "options"."ssh". Everything else the actions check themselves. Any thread
// may call them.
#pragma once

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/spawn.hpp"

namespace node_runtime::process::requests {

common::Result<InputRequest> input(const boost::json::value& params);
common::Result<ResizeRequest> resize(const boost::json::value& params);
common::Result<KillRequest> kill(const boost::json::value& params);
common::Result<SpawnRequest> spawn(const boost::json::value& params);
common::Result<SpawnRequest> spawn_ssh(const boost::json::value& params);

// The SSH target of a "spawn_ssh" request from its "options"."ssh" value (null when missing):
// the texts "source" and "alias". Fails with "缺少参数 source" / "缺少参数 alias" when one is
// missing or not a string, "参数 source 包含空字符" / "参数 alias 包含空字符" when it holds a NUL
// byte.
common::Result<SshTarget> ssh_target(const boost::json::value& given);

}  // namespace node_runtime::process::requests
