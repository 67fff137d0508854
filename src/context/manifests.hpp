// The permission manifests: the catalogue of every command the page could be allowed to
// invoke, with one allow and one deny permission per command, and each manifest's default
// group. Constant data; built once with the application context.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace context {

struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // permission or group identifiers, stored order
};

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<boost::json::value>> scope_allow;
  std::optional<std::vector<boost::json::value>> scope_deny;
};

struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, CommandPermission> permissions;
  std::map<std::string, PermissionGroup> groups;
  std::optional<boost::json::value> scope_schema;
};

using ManifestTable = std::map<std::string, PermissionManifest>;

// The fourteen manifests: "__app-acl__", "core", the nine "core:*" manifests, "deep-link",
// "dialog" and "http".
ManifestTable permission_manifests();

// The command key of `command` of manifest `manifest` in the resolved access table: bare for
// "__app-acl__", "plugin:<m>|<command>" for "core:<m>", "plugin:<manifest>|<command>" for the
// plug-in manifests.
std::string command_key(std::string_view manifest, std::string_view command);

// Expands references (permissions or groups, qualified "manifest:identifier" or unqualified
// within `home`) into the command keys they allow and deny, in expansion order, each key
// once. Aborts on a reference that names nothing (a broken constant table).
struct Expansion {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
};
Expansion expand(const ManifestTable& table, const std::vector<std::string>& references);

}  // namespace context
