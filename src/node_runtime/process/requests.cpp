/*
 * Turns the JSON parameters of the terminal actions into typed requests, stopping at the first
 * error. The two spawn readers share spawn_request(), whose `ssh` flag selects between reading the
 * environment and reading the SSH target. Missing optional objects are replaced by JSON null, so
 * nested lookups need no checks of their own. Nothing is kept between calls except constant empty
 * values.
 */
#include "node_runtime/process/requests.hpp"

#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/json.hpp"

namespace node_runtime::process::requests {
namespace json = boost::json;
namespace {

using common::json::member;

// The value `found` points to; JSON null for none (which has no members).
const json::value& or_null(const json::value* found) {
  // Static because a reference to it is returned and must outlive the call.
  static const json::value none;
  return found != nullptr ? *found : none;
}

common::Result<SpawnRequest> spawn_request(const json::value& params, bool ssh) {
  auto id = common::text(params, "id");
  if (!id) return common::fail(id.error());
  auto command = common::c_text(params, "command");
  if (!command) return common::fail(command.error());

  SpawnRequest out;
  out.id = std::move(*id);
  out.command = std::move(*command);
  out.ssh = ssh;
  if (const auto* list = member(params, "args"); list != nullptr && list->is_array()) {
    for (const auto& item : list->get_array()) {
      // Items that are not strings are dropped without an error: ["a", 1, "b"] gives "a" and "b".
      // An "args" that is not an array gives no arguments.
      if (!item.is_string()) continue;
      if (auto checked = common::text_without_nul(item.get_string(), "args"); !checked) {
        return common::fail(checked.error());
      }
      out.args.emplace_back(item.get_string());
    }
  }
  const json::value& options = or_null(member(params, "options"));
  if (auto cwd = common::json::string_member(options, "cwd")) out.cwd = std::move(*cwd);
  if (!ssh) {
    if (auto checked = common::path_without_nul(out.cwd); !checked) return common::fail(checked.error());
    // Gives the reference below something lasting to bind to when "env" is missing or not an
    // object.
    static const json::object kNoEnv;
    const json::value* env = member(options, "env");
    const json::object& entries = env != nullptr && env->is_object() ? env->get_object() : kNoEnv;
    for (const auto& [name, value] : entries) {
      const bool nul = common::has_nul(name) || (value.is_string() && common::has_nul(value.get_string()));
      if (nul) return common::fail(common::nul_in_parameter("env"));
      // `text` keeps apart values that look alike once written: the string "5" and the number 5
      // both give the value "5", but only the first has `text` true.
      out.env.push_back(EnvEntry{
          .name = std::string(name),
          .value = value.is_string() ? std::string(value.get_string()) : common::json::write(value),
          .text = value.is_string()});
    }
  }
  out.interactive_shell = common::json::true_member(options, "interactiveShell");
  if (ssh) {
    // A missing "ssh" is passed on as null, so the error comes from ssh_target() and names
    // "source", the first text it reads.
    auto target = ssh_target(or_null(member(options, "ssh")));
    if (!target) return common::fail(target.error());
    out.ssh_target = std::move(*target);
  }
  const json::value& terminal = or_null(member(options, "terminal"));
  // The counts go in as read, whereas resize() passes its own through resize_rows() and
  // resize_cols().
  out.rows = common::json::count_member(terminal, "rows");
  out.cols = common::json::count_member(terminal, "cols");
  return out;
}

}  // namespace

common::Result<InputRequest> input(const json::value& params) {
  auto id = common::text(params, "id");
  if (!id) return common::fail(id.error());
  // Only "id" is required here; the outcome of reading "text" is handed on without an error of its
  // own.
  return InputRequest{.id = std::move(*id), .text = common::json::string_member(params, "text")};
}

common::Result<ResizeRequest> resize(const json::value& params) {
  auto id = common::text(params, "id");
  if (!id) return common::fail(id.error());
  return ResizeRequest{.id = std::move(*id),
                                .rows = resize_rows(common::json::count_member(params, "rows")),
                                .cols = resize_cols(common::json::count_member(params, "cols"))};
}

common::Result<KillRequest> kill(const json::value& params) {
  auto id = common::text(params, "id");
  if (!id) return common::fail(id.error());
  return KillRequest{.id = std::move(*id)};
}

common::Result<SshTarget> ssh_target(const json::value& given) {
  // Read before "alias", so when both are bad the error is about "source".
  auto source = common::c_text(given, "source");
  if (!source) return common::fail(source.error());
  auto alias = common::c_text(given, "alias");
  if (!alias) return common::fail(alias.error());
  return SshTarget{.source = std::move(*source), .alias = std::move(*alias)};
}

common::Result<SpawnRequest> spawn(const json::value& params) { return spawn_request(params, false); }

common::Result<SpawnRequest> spawn_ssh(const json::value& params) { return spawn_request(params, true); }

}  // namespace node_runtime::process::requests
