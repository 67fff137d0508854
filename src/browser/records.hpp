// The typed requests and answers of browser control as the bridge reaches it. The tool
// server's own values (a tool call's arguments, its listing and results) are passed through
// unchanged, carried as JSON text in this host's written form (compact, keys in ascending
// order); request.hpp reads the requests, wire.hpp writes the answers.
#pragma once

#include <optional>
#include <string>

namespace browser {

enum class Action { tools, call, stop };

// A "call": the tool's name (not empty) and its arguments, a JSON object as text.
struct ToolCall {
  std::string name;
  std::string arguments;
};

// The "data" of a "tools" or "call" request, beyond its agent session.
struct ToolData {
  // data.workspace when it is a text: the folder an owner's new session is rooted at.
  std::optional<std::string> workspace;
  // data.name with data.arguments; nothing unless the name is a non-empty text and the
  // arguments an object.
  std::optional<ToolCall> call;
};

// What the tool server answered ({"tools": [...]} for a listing, a call's result unchanged),
// as JSON text to be placed in the reply unchanged.
struct ServerAnswer {
  std::string text;
};

// A "stop": whether the owner had a session to stop.
struct StopAnswer {
  bool stopped = false;
};

// The remote-debugging help: whether the page's address reached the clipboard.
struct DebuggingAnswer {
  bool copied = false;
};

}  // namespace browser
