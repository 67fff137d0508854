// The application configuration: identity, the main window definition, security, build,
// bundle and plug-in settings. Constant data built once with the application context; nothing
// reads a configuration file at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>

namespace context {

inline constexpr std::string_view kProductName = "Tessaly AI";
inline constexpr std::string_view kVersion = "3.8.3";
inline constexpr std::string_view kIdentifier = "ai.quorvane.desktop";
inline constexpr std::string_view kPackageName = "quorvaneai";
inline constexpr std::string_view kDeepLinkScheme = "quorvane";

// The main window's size limits, repeated by the window-size memory and float mode.
inline constexpr int kDefaultWidth = 960;
inline constexpr int kDefaultHeight = 680;
inline constexpr int kMinWidth = 380;
inline constexpr int kMinHeight = 580;

// One window definition. Sizes are logical pixels.
struct WindowDefinition {
  std::string label;
  std::string url;  // a page of the embedded assets, relative ("index.html")
  std::string title;
  bool create = true;  // created by the framework at start-up
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool center = false;
  bool resizable = true;
  bool maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false;
  bool focus = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_top = false, always_on_bottom = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;  // files dropped on the window reach the web view
  bool zoom_hotkeys = false;
  bool devtools = false;  // not set: the framework's default
  bool incognito = false;
};

struct SecurityConfig {
  std::optional<std::string> csp;  // none: no policy is added to served pages
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation = false;  // the plain IPC pattern
};

struct BuildConfig {
  boost::urls::url dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  bool active = true;
  std::string targets = "all";
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowDefinition> windows;
  bool with_global_api = false;  // no framework global object in the page
  bool macos_private_api = true;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plug-in name → configuration; only "deep-link" has one.
  boost::json::object plugins;

  // The configured product name, or "Tessaly AI" when none is set.
  std::string display_name() const;
};

// A semantic version major.minor.patch[-pre][+build].
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  bool operator==(const SemVer&) const = default;
  std::string to_string() const;
};
// Parses "3.8.3", "1.0.0-rc.1+abc". Returns nothing for any other text.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// The configuration of this application (the values above). Aborts if one of its constant
// texts fails to parse, which cannot happen with the constants in place.
AppConfig app_config();
PackageInfo package_info();

}  // namespace context
