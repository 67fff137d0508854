/*
 * Turns permission manifests into a table from command names to entries, and answers each call
 * from that table. resolve_access expands three grants into entries for the window "main", and
 * ties the commands of the HTTP grant to URL scopes as well. Authority::decide looks at denied
 * entries first, then gathers the scopes of the allowed entries that fit the caller.
 * check_url_scope tests a concrete URL against such scopes, so admitting a command and admitting
 * its URL are two separate steps.
 */
#include "context/access.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "context/url_pattern.hpp"

namespace context {

namespace {

// Local entries fit only local callers and remote entries only remote ones. A remote entry whose
// pattern is absent or does not parse fits nobody.
bool origin_matches(const ResolvedEntry& entry, bool local, std::string_view origin) {
  if (entry.local) return local;
  if (local || !entry.remote_url_pattern) return false;
  const auto pattern = UrlPattern::parse(*entry.remote_url_pattern);
  return pattern && pattern->matches(origin);
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (glob_match(p, label)) return true;
  }
  return false;
}

// Yields nothing unless the value is an object with a string under "url"; any_pattern_matches
// passes over such values.
std::optional<std::string> scope_url(const boost::json::value& v) {
  const auto* object = v.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* url = object->if_contains("url");
  if (url == nullptr || !url->is_string()) return std::nullopt;
  return std::string(url->get_string());
}

bool any_pattern_matches(const std::vector<boost::json::value>& values, std::string_view url) {
  for (const auto& v : values) {
    const auto text = scope_url(v);
    if (!text) continue;
    const auto pattern = UrlPattern::parse(*text);
    if (pattern && pattern->matches(url)) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& fetch_url_patterns() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> kPatterns = {"https://**", "http://**", "http://*:*/*",
                                                     "https://*:*/*"};
  return kPatterns;
}

ResolvedAccess resolve_access(const ManifestTable& manifests) {
  std::vector<std::string> grant;
  for (const auto& [identifier, permission] : manifests.at("__app-acl__").permissions) {
    // A permission "allow-x" becomes the grant "__app-acl__:allow-x"; identifiers without that
    // prefix are not granted.
    if (identifier.starts_with("allow-")) grant.push_back("__app-acl__:" + identifier);
  }
  const auto base = expand(manifests, grant);
  const auto core = expand(manifests, {"core:default"});
  const auto http = expand(manifests, {"http:default"});

  ResolvedAccess access;
  // The empty web-view list matches no label, so these entries are reached through the window
  // label alone.
  const ResolvedEntry plain{.local = true, .remote_url_pattern = {}, .windows = {"main"},
                            .webviews = {}, .scope_id = {}};
  for (const auto* part : {&base, &core}) {
    // Appending matters: a command found in both expansions keeps two entries.
    for (const auto& key : part->allowed) access.allowed_commands[key].push_back(plain);
  }
  ScopeRecord scope;
  for (const auto& url : fetch_url_patterns()) {
    boost::json::object value;
    value["url"] = url;
    scope.allow.emplace_back(std::move(value));
  }
  // Each HTTP command gets its own id, counted from 1, and its own copy of the same scope record.
  std::uint64_t next_id = 1;
  for (const auto& key : http.allowed) {
    auto entry = plain;
    entry.scope_id = next_id;
    access.command_scopes.emplace(next_id, scope);
    ++next_id;
    access.allowed_commands[key].push_back(std::move(entry));
  }
  access.has_app_acl = true;
  return access;
}

bool is_local_origin(std::string_view origin) {
  if (origin.empty() || origin == "null") return false;
  const auto url = boost::urls::parse_uri(origin);
  if (!url) return false;
  // Boost reports schemes it does not know as unknown, which is the case for the two compared
  // here; a known one such as https turns into an empty text and compares unequal.
  const auto scheme = url->scheme_id() == boost::urls::scheme::unknown ? url->scheme() : "";
  return scheme == "qvxapp" || scheme == "qvxipc";
}

Authority::Authority(ManifestTable manifests, ResolvedAccess access)
    : manifests_(std::move(manifests)), access_(std::move(access)) {}

common::Result<Admission> Authority::decide(std::string_view command, const Caller& caller) const {
  const auto refused = [&] {
    return common::fail("Command " + std::string(command) + " not allowed by ACL");
  };
  const bool local = is_local_origin(caller.origin);
  if (const auto denied = access_.denied_commands.find(std::string(command));
      denied != access_.denied_commands.end()) {
    // Only the origin counts for a denied entry; its window and web-view patterns are not
    // consulted.
    for (const auto& entry : denied->second) {
      if (origin_matches(entry, local, caller.origin)) return refused();
    }
  }
  const auto allowed = access_.allowed_commands.find(std::string(command));
  if (allowed == access_.allowed_commands.end()) return refused();
  Admission admission;
  bool kept = false;
  for (const auto& entry : allowed->second) {
    if (!origin_matches(entry, local, caller.origin)) continue;
    // One matching label is enough, either the web view's or the window's. If both lists are empty
    // the entry admits nobody.
    if (!any_glob(entry.webviews, caller.webview) && !any_glob(entry.windows, caller.window)) {
      continue;
    }
    // Tracked apart from the scopes, because a command may be admitted by entries that carry no
    // scope at all.
    kept = true;
    if (entry.scope_id) {
      if (const auto s = access_.command_scopes.find(*entry.scope_id);
          s != access_.command_scopes.end()) {
        admission.scopes.push_back(s->second);
      }
    }
  }
  if (!kept) return refused();
  if (command.starts_with("plugin:")) {
    const auto bar = command.find('|');
    // For "plugin:http|fetch" the bar is at 11, so 11 - 7 = 4 characters give "http". Without a
    // bar the rest of the name is taken.
    const auto plugin = command.substr(7, bar == std::string_view::npos ? bar : bar - 7);
    if (const auto g = access_.global_scopes.find(std::string(plugin));
        g != access_.global_scopes.end()) {
      admission.scopes.push_back(g->second);
    }
  }
  return admission;
}

std::string not_found_text(std::string_view command) {
  if (const auto bar = command.find('|'); command.starts_with("plugin:") && bar != command.npos) {
    command = command.substr(bar + 1);
  }
  return "Command " + std::string(command) + " not found";
}

common::Status check_url_scope(const std::vector<ScopeRecord>& scopes, std::string_view url) {
  // All deny lists are read before any allow list, so a denial in one record beats an allowance in
  // another. With no scopes at all the URL is refused.
  for (const auto& s : scopes) {
    if (any_pattern_matches(s.deny, url)) {
      return common::fail("url not allowed on the configured scope: " + std::string(url));
    }
  }
  for (const auto& s : scopes) {
    if (any_pattern_matches(s.allow, url)) return {};
  }
  return common::fail("url not allowed on the configured scope: " + std::string(url));
}

}  // namespace context
