/*
 * Holds the catalogue of commands as compact specs, turns it into permission manifests, and
 * expands permission references into command keys. permission_manifests derives an allow and a
 * deny permission from each command name and builds the default groups; expand then walks a table
 * of that shape, following groups down to permissions and naming their commands through
 * command_key. The spellings must agree across these steps, because a reference that finds no
 * entry aborts the process.
 */
#include "context/manifests.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <span>

namespace context {

namespace {

// The short form of one manifest, from which permission_manifests makes the full one. The views
// refer to string literals, so copying a spec copies no text.
struct ManifestSpec {
  std::string_view name;
  std::vector<std::string_view> commands;
  // nullopt: no default group. Entries are commands (their allow permission is the member),
  // except in "core" and "dialog", whose entries are identifiers.
  std::optional<std::vector<std::string_view>> default_members;
  // When true, members are stored unchanged. Without it "core:path:default" would become
  // "allow-core:path:default", which names no manifest in the table.
  bool members_are_identifiers = false;
};

// Commands are written with underscores, as they are invoked; the dashed permission names are
// derived later. A default member must also appear among its manifest's commands, otherwise
// expanding that group finds no permission and aborts. A command left out of the defaults, such as
// "set_title" of "core:window", needs its own reference, "core:window:allow-set-title". The order
// of default members matters, since expansion keeps it; the order of commands does not, since
// their permissions go into a sorted map.
const std::vector<ManifestSpec>& specs() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<ManifestSpec> kSpecs = {
      // The names of the IPC command table (app/commands.cpp), in its order: a command missing
      // here is refused, one missing there is admitted and not found. The shell suite compares
      // the two sets.
      {"__app-acl__",
       {"bridge_info", "capture_frame", "desktop_call", "directory_access_respond",
        "download_update", "local_environment", "mcp_discover_tools", "project_directory_change",
        "project_directory_info", "project_directory_open", "storage_backup_path", "storage_batch",
        "storage_batch_raw", "storage_cancel_exit", "storage_finish_exit",
        "storage_pick_directory"},
       std::nullopt},
      {"core",
       {},
       std::vector<std::string_view>{"core:path:default", "core:event:default",
                                     "core:window:default", "core:webview:default",
                                     "core:app:default", "core:image:default",
                                     "core:resources:default", "core:menu:default",
                                     "core:tray:default"},
       true},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "desktop_version", "exit",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "version"},
       std::vector<std::string_view>{"version", "name", "desktop_version", "identifier",
                                     "bundle_type", "register_listener", "remove_listener",
                                     "supports_multiple_windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       std::vector<std::string_view>{"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       std::vector<std::string_view>{"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"},
       std::vector<std::string_view>{
           "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
           "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
           "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
           "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       std::vector<std::string_view>{"resolve_directory", "resolve", "normalize", "join",
                                     "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, std::vector<std::string_view>{"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       std::vector<std::string_view>{"new", "get_by_id", "remove_by_id", "set_icon", "set_menu",
                                     "set_tooltip", "set_title", "set_visible",
                                     "set_temp_dir_path", "set_icon_as_template",
                                     "set_icon_with_as_template",
                                     "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
        "webview_position", "webview_show", "webview_size"},
       std::vector<std::string_view>{"get_all_webviews", "webview_position", "webview_size",
                                     "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_fullscreen_on_monitor",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       std::vector<std::string_view>{
           "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
           "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
           "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
           "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
           "monitor_from_point", "available_monitors", "cursor_position", "theme",
           "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       std::vector<std::string_view>{"get_current"}},
      {"dialog",
       {"message", "open", "save"},
       std::vector<std::string_view>{"allow-message", "allow-save", "allow-open"},
       true},
      {"http",
       {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
       std::vector<std::string_view>{"fetch", "fetch_cancel", "fetch_send", "fetch_read_body",
                                     "fetch_cancel_body"}},
  };
  return kSpecs;
}

// Gives the spelling used in permission identifiers: "fetch_read_body" becomes "fetch-read-body".
// The command stored inside the permission keeps its underscores.
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Used for a reference that does not resolve. The references and the tables are constant data, so
// a mismatch is a programming error and stops the process instead of leaving a partial access
// list.
[[noreturn]] void broken(const std::string& what) {
  std::cerr << "application context: " << what << '\n';
  std::abort();
}

// Puts the command in one of the two lists and leaves the other empty, so a permission made here
// either allows or denies, not both. The scopes stay unset.
CommandPermission permission(std::string identifier, std::string_view command, bool allow) {
  CommandPermission p;
  p.identifier = std::move(identifier);
  (allow ? p.allow : p.deny).emplace_back(command);
  return p;
}

// Registers "allow-<suffix>" and "deny-<suffix>" for one command. The suffix is separate from the
// command so that several identifiers can stand for the same command. An identifier already
// present keeps its first entry, because emplace does not overwrite.
void add_pair(PermissionManifest& m, std::string_view command, std::string_view suffix) {
  auto allow = "allow-" + std::string(suffix);
  auto deny = "deny-" + std::string(suffix);
  m.permissions.emplace(allow, permission(allow, command, true));
  m.permissions.emplace(deny, permission(deny, command, false));
}

}  // namespace

// Command "set_title" of "core:window" becomes "plugin:window|set_title", and "open" of "dialog"
// becomes "plugin:dialog|open". Application commands stay bare, so "storage_batch" is its own key.
std::string command_key(std::string_view manifest, std::string_view command) {
  if (manifest == "__app-acl__") return std::string(command);
  // Drops the five characters of "core:". The plain "core" manifest does not match this prefix,
  // but it has no commands and so yields no keys of its own.
  if (manifest.starts_with("core:")) manifest.remove_prefix(5);
  return "plugin:" + std::string(manifest) + "|" + std::string(command);
}

// Converts the specs one by one into a fresh table that the caller owns. The groups map of each
// manifest stays empty; the group made here goes into default_group, where expand looks first.
ManifestTable permission_manifests() {
  ManifestTable table;
  for (const auto& spec : specs()) {
    PermissionManifest m;
    for (auto command : spec.commands) add_pair(m, command, dashed(command));
    // "ask" and "confirm" are further names for the "message" command, so "allow-ask",
    // "allow-confirm" and "allow-message" lead to the one key "plugin:dialog|message".
    if (spec.name == "dialog") {
      add_pair(m, "message", "ask");
      add_pair(m, "message", "confirm");
    }
    // An unset list leaves the manifest without a default group, so the reference
    // "__app-acl__:default" aborts in expand and application commands have to be referenced one at
    // a time.
    if (spec.default_members) {
      PermissionGroup group{.identifier = "default", .description = "", .members = {}};
      for (auto member : *spec.default_members) {
        // A plain command such as "get_current" becomes "allow-get-current", the identifier
        // add_pair registered for it. Both sides go through dashed, which keeps them equal.
        group.members.push_back(spec.members_are_identifiers ? std::string(member)
                                                             : "allow-" + dashed(member));
      }
      m.default_group = std::move(group);
    }
    table.emplace(std::string(spec.name), std::move(m));
  }
  return table;
}

// Resolves each reference depth first, so keys come out in the order of the references and, within
// a group, in the order of its members. For example "core:default" leads to "core:path:default",
// then to "allow-resolve-directory" within "core:path", and ends as the key
// "plugin:path|resolve_directory".
Expansion expand(const ManifestTable& table, const std::vector<std::string>& references) {
  Expansion out;
  // Allowed and denied keys are tracked apart, so a command that is both allowed and denied
  // appears in both lists. No precedence is decided here.
  std::set<std::string> seen_allowed, seen_denied;
  // The lambda receives itself as self because it cannot name itself while being defined. home is
  // the manifest that an unqualified reference belongs to. Nothing here detects a cycle, so a
  // group must not lead back to itself; the default groups built above end at permissions after at
  // most two levels.
  auto resolve = [&](auto& self, std::string_view home, std::string_view reference) -> void {
    std::string_view manifest_name = home;
    std::string_view identifier = reference;
    // Splits at the last colon because manifest names may contain one: "core:window:default" is
    // identifier "default" in manifest "core:window", not "window:default" in "core".
    if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
      manifest_name = reference.substr(0, colon);
      identifier = reference.substr(colon + 1);
    }
    const auto manifest = table.find(std::string(manifest_name));
    if (manifest == table.end()) broken("unknown manifest in " + std::string(reference));
    const auto& m = manifest->second;
    // The default group is tried before named groups and permissions, so its identifier hides an
    // equal one among them. Members are resolved with this manifest as their home, which lets
    // "allow-open" stand without a prefix.
    if (m.default_group && identifier == m.default_group->identifier) {
      for (const auto& member : m.default_group->members) self(self, manifest_name, member);
      return;
    }
    if (const auto group = m.groups.find(std::string(identifier)); group != m.groups.end()) {
      for (const auto& member : group->second.members) self(self, manifest_name, member);
      return;
    }
    const auto p = m.permissions.find(std::string(identifier));
    if (p == m.permissions.end()) broken("unknown permission " + std::string(reference));
    for (const auto& command : p->second.allow) {
      auto key = command_key(manifest_name, command);
      // The set takes a copy of the key, which leaves the original free to be moved into the list.
      // A repeated key keeps its first position.
      if (seen_allowed.insert(key).second) out.allowed.push_back(std::move(key));
    }
    for (const auto& command : p->second.deny) {
      auto key = command_key(manifest_name, command);
      if (seen_denied.insert(key).second) out.denied.push_back(std::move(key));
    }
  };
  // The empty home means a top-level reference has to be qualified: a bare "allow-open" would look
  // for a manifest with an empty name and abort.
  for (const auto& reference : references) resolve(resolve, "", reference);
  return out;
}

}  // namespace context
