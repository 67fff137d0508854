// The resolved access table and the decision taken for every IPC call of the page.
//
// The table is the expansion of one grant made to the window "main" for local pages: the
// sixteen own commands, the framework's core default groups and the HTTP fetch group with its
// URL scope. It is built once with the application context and never changes; decide() is a
// pure function of it and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "context/manifests.hpp"

namespace context {

struct ResolvedEntry {
  bool local = true;
  std::optional<std::string> remote_url_pattern;  // only for remote entries
  std::vector<std::string> windows;                // glob patterns of window labels
  std::vector<std::string> webviews;               // glob patterns of web-view labels
  std::optional<std::uint64_t> scope_id;
};

struct ScopeRecord {
  std::vector<boost::json::value> allow;
  std::vector<boost::json::value> deny;
};

struct ResolvedAccess {
  std::map<std::string, std::vector<ResolvedEntry>> allowed_commands;
  std::map<std::string, std::vector<ResolvedEntry>> denied_commands;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> global_scopes;
  bool has_app_acl = true;
};

// The table of this application, resolved from `manifests`.
ResolvedAccess resolve_access(const ManifestTable& manifests);

// The four URL patterns of the fetch scope.
const std::vector<std::string>& fetch_url_patterns();

// Who is calling: the window and web-view labels the call came from, and the origin of the
// calling frame ("qvxapp://localhost"). An empty origin (none was sent) counts as remote.
struct Caller {
  std::string window;
  std::string webview;
  std::string origin;
};

// True for an origin that the application serves itself: the app scheme or the IPC scheme.
bool is_local_origin(std::string_view origin);

// What an admitted call receives: the scope records of the kept entries (and of the
// plug-in's global scope, if any).
struct Admission {
  std::vector<ScopeRecord> scopes;
};

class Authority {
 public:
  Authority(ManifestTable manifests, ResolvedAccess access);

  // Decides one call of `command` (the name the page passed, "plugin:http|fetch" or
  // "storage_batch_raw"). Refusal: "Command <command> not allowed by ACL".
  common::Result<Admission> decide(std::string_view command, const Caller& caller) const;

  const ManifestTable& manifests() const { return manifests_; }
  const ResolvedAccess& access() const { return access_; }

 private:
  ManifestTable manifests_;
  ResolvedAccess access_;
};

// The "not found" text for a command that passed the decision but that no handler takes:
// "Command <command> not found", with only the part after '|' for a plug-in command.
std::string not_found_text(std::string_view command);

// Tests `url` against the scopes of an admitted "plugin:http|fetch": refused when a deny
// pattern matches, allowed when an allow pattern matches, refused otherwise with
// "url not allowed on the configured scope: <url>".
common::Status check_url_scope(const std::vector<ScopeRecord>& scopes, std::string_view url);

}  // namespace context
