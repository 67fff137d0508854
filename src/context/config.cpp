/*
 * Builds the application's constant configuration and package details in code, and parses semantic
 * versions strictly. app_config fills a fresh AppConfig from the header's constants and literals,
 * while package_info runs the version text through parse_semver. A constant that does not parse
 * ends the process through broken, so callers have no error to handle.
 */
#include "context/config.hpp"

#include <charconv>
#include <cstdlib>
#include <iostream>

#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>

namespace context {

namespace {

[[noreturn]] void broken(std::string_view what) {
  std::cerr << "application context: " << what << '\n';
  std::abort();
}

// Takes a decimal number off the front of text and advances text past it; on failure text is left
// where it was. It fails on a sign, on a value too large for 64 bits and on a leading zero: "0"
// passes, "01" does not.
bool read_number(std::string_view& text, std::uint64_t& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || (text[0] == '0' && end - text.data() > 1)) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

// A product name that is set but empty is returned as it is; the fallback applies to an unset one.
std::string AppConfig::display_name() const {
  return product_name ? *product_name : std::string(kProductName);
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  if (!read_number(text, v.major) || text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  if (!read_number(text, v.minor) || text.empty() || text[0] != '.') return std::nullopt;
  text.remove_prefix(1);
  if (!read_number(text, v.patch)) return std::nullopt;
  // Letters, digits, hyphens and dots pass, but a dot may not come first, last or next to another:
  // "rc.1" passes, "rc..1" does not.
  auto valid_part = [](std::string_view part) {
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '-' || c == '.';
      if (!ok) return false;
    }
    return part.front() != '.' && part.back() != '.' && part.find("..") == std::string_view::npos;
  };
  if (!text.empty() && text[0] == '-') {
    const auto end = text.find('+');
    // For "-rc.1+abc" the plus is at index 5, so the four characters from index 1 give "rc.1", and
    // "+abc" stays for the build step.
    v.pre = std::string(text.substr(1, end == std::string_view::npos ? text.npos : end - 1));
    if (!valid_part(v.pre)) return std::nullopt;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  if (!text.empty() && text[0] == '+') {
    v.build = std::string(text.substr(1));
    if (!valid_part(v.build)) return std::nullopt;
    text = {};
  }
  // Whatever is left here belongs to no part, such as the "x" in "3.8.3x", so the whole text is
  // refused.
  if (!text.empty()) return std::nullopt;
  return v;
}

AppConfig app_config() {
  AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);

  WindowDefinition main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.create = false;
  main.width = kDefaultWidth;
  main.height = kDefaultHeight;
  main.min_width = kMinWidth;
  main.min_height = kMinHeight;
  main.drag_drop = false;
  config.windows.push_back(std::move(main));

  auto dev = boost::urls::parse_uri("http://localhost:1007/");
  if (!dev) broken("the development server address does not parse");
  config.build.dev_url = *dev;
  config.build.frontend_dist = "../dist";

  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                         "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_bin = {"binaries/rg"};

  // Produces {"desktop":{"schemes":["quorvane"]}} under the "deep-link" key. Each inner value is
  // moved into its parent, so it must be complete before that step.
  boost::json::array schemes;
  schemes.emplace_back(kDeepLinkScheme);
  boost::json::object desktop;
  desktop["schemes"] = std::move(schemes);
  boost::json::object deep_link;
  deep_link["desktop"] = std::move(desktop);
  config.plugins["deep-link"] = std::move(deep_link);
  return config;
}

PackageInfo package_info() {
  auto version = parse_semver(kVersion);
  if (!version) broken("the package version does not parse");
  return PackageInfo{.name = std::string(kProductName),
                     .version = *version,
                     .authors = "",
                     .description = "Tessaly AI 桌面客户端",
                     .crate_name = std::string(kPackageName)};
}

}  // namespace context
