// The records that describe a local MCP server and one tool call, and their JSON readers.
//
// Both records arrive from the page (the IPC command mcp_discover_tools, the bridge methods
// "mcp_discover_tools" and "mcp_call_tool"). Reading checks only the JSON kinds: an empty
// command, an empty tool name or arguments that are not an object read fine and are refused
// by the operation that uses them.
//
// Reader rules, for both records:
//   - an object is read by key; other keys are skipped; a missing required key fails with
//     "missing field `<key>`"; a value of the wrong kind with
//     "invalid type: <what was found>, expected <what was expected>";
//   - an array is read positionally in field order; LocalConfig needs exactly four elements,
//     ToolCall one or two; other lengths fail with "invalid length <n>, expected ...";
//   - any other value fails with "invalid type: <found>, expected struct LocalConfig" (or
//     "struct ToolCall").
// The readers work on parsed values, in which a key cannot appear twice: the entrances'
// parsers keep the last of repeated members.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace mcp {

struct LocalConfig {
  // The program to start; interpreted by the launch (server.hpp).
  std::string command;
  // Passed in order after the arguments the launch puts first.
  std::vector<std::string> args;
  // Extra environment variables, applied after everything the launch sets. Names are unique.
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder of the server; JSON null reads as none.
  std::optional<std::string> cwd;
};

struct ToolCall {
  // Sent to the server exactly as given.
  std::string name;
  // Null when absent; every user requires an object.
  boost::json::value arguments;
};

common::Result<LocalConfig> read_local_config(const boost::json::value& value);
common::Result<ToolCall> read_tool_call(const boost::json::value& value);

// The wording of the readers for a value's kind: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map". Shared with the remote reader.
std::string describe(const boost::json::value& value);

}  // namespace mcp
