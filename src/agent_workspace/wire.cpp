/*
 * Turns request parameters into typed records and answers back into JSON. The readers check only
 * presence, type and the session's length; whether a path or name is usable is decided later by
 * the workspace functions.
 */
#include "agent_workspace/wire.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent_workspace/agent_workspace.hpp"
#include "common/json.hpp"

namespace agent_workspace {
namespace json = boost::json;

common::Result<InfoRequest> read_info(const json::value& params) {
  // No length check as in read_select(): an id that was never saved simply finds no folder.
  auto session = common::json::string_member(params, "session");
  if (!session) return common::fail(std::string(kMissingSession));
  return InfoRequest{.session = std::move(*session)};
}

BrowseRequest read_browse(const json::value& params) {
  // A "path" of another type is treated like a missing one, so browse() then starts at the home
  // folder.
  return BrowseRequest{.path = common::json::string_member(params, "path"),
                       .show_hidden = common::json::true_member(params, "showHidden")};
}

common::Result<CreateRequest> read_create(const json::value& params) {
  auto path = common::json::string_member(params, "path");
  auto name = common::json::string_member(params, "name");
  if (!path || !name) return common::fail(std::string(kMissingCreateArguments));
  return CreateRequest{.path = std::move(*path), .name = std::move(*name)};
}

common::Result<SelectRequest> read_select(const json::value& params) {
  auto session = common::json::string_member(params, "session");
  auto directory = common::json::string_member(params, "directory");
  if (!session || !directory) return common::fail(std::string(kMissingSelectArguments));
  // The limit counts bytes, not characters: 256 pass and 257 do not, so 86 characters of three
  // bytes each (258) are already too long.
  if (session->empty() || session->size() > kMaxSessionBytes) {
    return common::fail(std::string(kInvalidSession));
  }
  return SelectRequest{.session = std::move(*session), .directory = std::move(*directory)};
}

json::value to_json(const InfoAnswer& answer) {
  // The member is written even without a folder, so a reader finds "directory" in each answer.
  if (!answer.directory) return json::object{{"directory", nullptr}};
  return json::object{{"directory", *answer.directory}};
}

json::object to_json(const Listing& listing) {
  json::array entries;
  for (const auto& e : listing.entries) entries.push_back(json::object{{"name", e.name}, {"path", e.path}});
  json::object out;
  out["directory"] = listing.directory;
  if (listing.parent) {
    out["parent"] = *listing.parent;
  } else {
    out["parent"] = nullptr;
  }
  out["entries"] = std::move(entries);
  return out;
}

json::value to_json(const BrowseAnswer& answer) {
  // Starts from the listing's own object, which puts "directory", "parent" and "entries" on the
  // same level as the members added below.
  json::object out = to_json(answer.listing);
  json::array shortcuts;
  for (const auto& s : answer.shortcuts) shortcuts.push_back(json::object{{"kind", s.kind}, {"path", s.path}});
  json::array roots;
  for (const auto& root : answer.roots) roots.push_back(json::value(root));
  out["shortcuts"] = std::move(shortcuts);
  out["home"] = answer.home;
  out["roots"] = std::move(roots);
  return out;
}

json::value to_json(const DirectoryAnswer& answer) {
  return json::object{{"directory", answer.directory}};
}

}  // namespace agent_workspace
