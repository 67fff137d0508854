// The runtime's way to an action in the tests: the request read from raw parameters by its
// reader (node_runtime/requests.hpp), then the action on it, as the dispatch table does.
// A parameter error is the reader's.
#pragma once

#include <filesystem>

#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/result.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/images/images.hpp"
#include "node_runtime/paths.hpp"
#include "node_runtime/requests.hpp"

namespace via_json {

namespace json = boost::json;
namespace files = node_runtime::files;
namespace requests = node_runtime::requests;
using Root = std::filesystem::path;

// `reader` on `params`, then `action` on the request.
template <class Reader, class Action>
auto run(Reader reader, const json::value& params, Action action) -> decltype(action(*reader(params))) {
  // This local owns the parsed request, and the action below gets only a reference to it, so what
  // an action returns must not point into the request.
  auto request = reader(params);
  // The reader's result and the action's result hold different value types, so only the error is
  // carried over, into the return type deduced from the action. The action is not called.
  if (!request) return common::fail(request.error());
  return action(*request);
}

inline common::Result<common::json::Written> read(const Root& root, const json::value& params) {
  // Capturing by reference is enough because `run` calls the lambda before it returns and does not
  // keep it.
  return run(requests::path, params, [&](const auto& r) { return files::read(root, r); });
}
// Takes no root, unlike the other wrappers: the action works from the request alone.
inline common::Result<common::json::Written> read_external(const json::value& params) {
  return run(requests::path, params, [](const auto& r) { return files::read_external(r); });
}
inline common::Result<json::value> read_text(const Root& root, const json::value& params) {
  return run(requests::read_text, params, [&](const auto& r) { return files::read_text(root, r); });
}
// Shares the `requests::path` reader with `read`, `read_external`, `mkdir`, `remove` and
// `file_change_target_action`, so a change to that reader shows in the tests of all six.
inline common::Result<json::value> readdir(const Root& root, const json::value& params) {
  return run(requests::path, params, [&](const auto& r) { return files::readdir(root, r); });
}
inline common::Result<json::value> write(const Root& root, const json::value& params) {
  return run(requests::write, params, [&](const auto& r) { return files::write(root, r); });
}
// This and `edit` need a `files::Context`, where the plain `write` needs just the root.
inline common::Result<json::value> write_text(const files::Context& context, const json::value& params) {
  return run(requests::write_text, params, [&](const auto& r) { return files::write_text(context, r); });
}
inline common::Result<json::value> edit(const files::Context& context, const json::value& params) {
  return run(requests::edit, params, [&](const auto& r) { return files::edit(context, r); });
}
inline common::Result<json::value> mkdir(const Root& root, const json::value& params) {
  return run(requests::path, params, [&](const auto& r) { return files::mkdir(root, r); });
}
inline common::Result<json::value> remove(const Root& root, const json::value& params) {
  return run(requests::path, params, [&](const auto& r) { return files::remove(root, r); });
}
inline common::Result<json::value> rename(const Root& root, const json::value& params) {
  return run(requests::rename, params, [&](const auto& r) { return files::rename(root, r); });
}
inline common::Result<json::value> file_change_target_action(const Root& root, const json::value& params) {
  return run(requests::path, params, [&](const auto& r) { return node_runtime::file_change_target_action(root, r); });
}
// `paths` is the value of the request's "paths".
inline common::Result<json::value> read_images(const Root& root, const json::value& paths) {
  // The bare value is wrapped as the reader expects it: `["a.png"]` becomes `{"paths":["a.png"]}`.
  // A value of the wrong type is passed on for the reader to judge, and null becomes
  // `{"paths":null}`, so a request with no "paths" key at all cannot be made through here.
  return run(requests::read_images, json::object{{"paths", paths}},
             [&](const auto& r) { return node_runtime::images::read(root, r); });
}

}  // namespace via_json
