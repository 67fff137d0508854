// The typed requests of the runtime actions, and their readers.
//
// The dispatch table (dispatch.cpp) reads an action's raw parameters once, with the reader
// named after the action, and hands the request to the action; no action reads JSON. A
// reader fails with the text the action answers ("缺少参数 <key>", "路径包含空字符", …).
//
// Where an action has always checked a member only after looking at the disk or its tables
// (the bytes of "write", the texts of "edit", the text of "input", the items of
// "read_images", "project" of "boot"), the request keeps the member as read — absent, or the
// reason it cannot be used — and the action reports it at that point, so a request with two
// faults answers the same text as before.
//
// The caller's runtime session id comes with the call (dispatch.hpp), never from the
// parameters, and is passed to the actions that need it beside the request.
//
// Readers take no lock and touch nothing outside the value; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/process/actions.hpp"
#include "node_runtime/process/requests.hpp"
#include "node_runtime/process/spawn.hpp"

namespace node_runtime::requests {

// "read", "read_external", "readdir", "mkdir", "remove", "file_change_target": {"path"}.
struct Path {
  std::string path;
};

// "read_text": {"path", "offsetLine", "limitLines"}; the numbers when they are non-negative
// integers.
struct ReadText {
  std::string path;
  std::optional<std::uint64_t> offset_line;
  std::optional<std::uint64_t> limit_lines;
};

// "write": {"path", "bytes"}. `bytes` is the byte list's bytes, or the reason it is not
// one: "missing field `bytes`", "invalid type: expected a sequence of bytes for `bytes`",
// "invalid value: expected a byte value from 0 to 255 in `bytes`" (reported after the path).
struct Write {
  std::string path;
  common::Result<std::string> bytes;
};

// "write_text": {"path", "content", "approvedPath", "append"}.
struct WriteText {
  std::string path;
  std::string content;
  std::optional<std::string> approved_path;
  bool append = false;
};

// "edit": {"path", "approvedPath", "oldText", "newText", "replaceAll"}. The two texts are
// nullopt when missing or not strings ("缺少参数 oldText" / "newText", reported after the
// change target is checked).
struct Edit {
  std::string path;
  std::optional<std::string> approved_path;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
  bool replace_all = false;
};

// "rename": {"path", "destination"}.
struct Rename {
  std::string path;
  std::string destination;
};

// "read_images": {"paths"}, a list of 1 to 8 items. An item that is not a non-blank text is
// nullopt: the action fails with images::kBadPaths when it reaches it.
struct ReadImages {
  std::vector<std::optional<std::string>> paths;
};

// "watch": {"excludes", "includeContent"}: "excludes" when it is a list (its texts; an empty
// list excludes nothing), else node_modules and .git; anything but false for
// "includeContent" means true.
struct Watch {
  std::vector<std::string> excludes{"node_modules", ".git"};
  bool include_content = true;
};

// "boot": {"project", "title", "agentSession", "includeEnvironment"}. "project" is nullopt
// when missing or not a text (the session opening reports it in its own order); "title" only
// when it is a text holding more than white space.
struct Boot {
  std::optional<std::string> project;
  std::optional<std::string> title;
  std::optional<std::string> agent_session;
  bool include_environment = true;
};

// "path" is a required text ("缺少参数 path") without a NUL byte ("路径包含空字符") for
// every reader below that names it; "destination" likewise.
common::Result<Path> path(const boost::json::value& params);
common::Result<ReadText> read_text(const boost::json::value& params);
common::Result<Write> write(const boost::json::value& params);
// "content" is a required text ("缺少参数 content").
common::Result<WriteText> write_text(const boost::json::value& params);
common::Result<Edit> edit(const boost::json::value& params);
common::Result<Rename> rename(const boost::json::value& params);
// "paths": images::kBadPaths when it is not a list of 1 to 8 items.
common::Result<ReadImages> read_images(const boost::json::value& params);
// A text of "excludes" holding a NUL byte fails with "参数 excludes 包含空字符".
common::Result<Watch> watch(const boost::json::value& params);
// Never fails: the session opening checks the members.
Boot boot(const boost::json::value& params);

// "input", "resize", "kill", "spawn" and "spawn_ssh": the terminal library reads its own
// requests (process/requests.hpp).
using process::requests::input;
using process::requests::kill;
using process::requests::resize;
using process::requests::spawn;
using process::requests::spawn_ssh;

}  // namespace node_runtime::requests
