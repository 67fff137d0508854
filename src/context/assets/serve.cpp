#include "context/assets/serve.hpp"

#include <array>
#include <optional>

#include "context/assets/content_type.hpp"

namespace assets {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// `bytes` with every sequence that is not UTF-8 replaced by U+FFFD (one per maximal
// invalid subpart, as decoders on the web do).
std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char c = byte(i);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= bytes.size()) break;
      const unsigned char b = byte(i + j);
      const unsigned char min = j == 1 ? lo : 0x80;
      const unsigned char max = j == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (j > need) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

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
  std::string path = valid_utf8(percent_decode(raw));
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
  const bool html = key->ends_with(".html");
  response.body = html ? valid_utf8(*bytes) : std::move(*bytes);
  response.content_type = std::string(content_type(response.body, path));
  const auto digests = html ? provider.inline_script_digests(*key) : std::span<const std::string_view>{};
  response.headers = {{"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                      {"Content-Security-Policy", content_security_policy(digests)}};
  return response;
}

}  // namespace assets
