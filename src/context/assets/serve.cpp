/*
 * Answers a page request by reducing its URL to a relative path, probing the provider with up to
 * four keys built from that path, and wrapping the bytes found with a content type and a script
 * policy. The last key is the page shell, so an unknown path gets that page rather than an error.
 * No state is kept between calls.
 */
#include "context/assets/serve.hpp"

#include <array>
#include <optional>

#include "common/percent.hpp"
#include "common/utf8.hpp"
#include "context/assets/content_type.hpp"

namespace context::assets {

namespace {

std::string key_of(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  return "/" + std::string(path);
}

}  // namespace

std::string content_security_policy(std::span<const std::string_view> inline_digests) {
  std::string scripts = "script-src 'self' " + std::string(kAppOrigin) + " 'wasm-unsafe-eval'";
  for (const auto digest : inline_digests) {
    scripts += ' ';
    scripts += digest;
  }
  return scripts + "; object-src 'none'; base-uri 'none'";
}

std::string request_path(std::string_view request) {
  const std::size_t cut = request.find_first_of("?#");
  const std::string_view url = request.substr(0, cut);
  std::string_view raw;
  if (url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() && url[kAppOrigin.size()] == '/') {
    raw = url.substr(kAppOrigin.size());
  } else if (url.starts_with('/')) {
    raw = url;
  }
  if (raw.ends_with('/')) raw.remove_suffix(1);
  // Decoding comes after the cut and the slash removal, so an encoded "?" stays part of the path:
  // "/a%3Fb/" gives "a?b".
  std::string path = common::utf8::lossy(common::percent_decode(raw));
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

AppResponse serve(const AssetProvider& provider, std::string_view request) {
  const std::string path = request_path(request);
  const std::array<std::string, 4> candidates{key_of(path), key_of(path + ".html"),
                                              key_of(path + "/index.html"), "/index.html"};
  std::optional<std::string> bytes;
  const std::string* key = nullptr;
  for (const auto& candidate : candidates) {
    bytes = provider.get(candidate);
    if (bytes) {
      key = &candidate;
      break;
    }
  }
  AppResponse response;
  if (!bytes) {
    response.status = 500;
    response.content_type = "text/plain";
    response.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                        {"Content-Security-Policy", content_security_policy({})}};
    response.body = "asset not found: " + path;
    return response;
  }
  // Decided by the key that matched, not by the requested path: "/settings" may be found as
  // "/settings.html" and then needs the text conversion and its script digests.
  const bool html = key->ends_with(".html");
  response.body = html ? common::utf8::lossy(*bytes) : std::move(*bytes);
  // Reads response.body because a non-HTML asset has been moved out of bytes by now.
  response.content_type = std::string(content_type(response.body, path));
  const auto digests = html ? provider.inline_script_digests(*key) : std::span<const std::string_view>{};
  response.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                      {"Content-Security-Policy", content_security_policy(digests)}};
  return response;
}

}  // namespace context::assets
