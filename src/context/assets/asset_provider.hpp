// The embedded web assets: every file of the page's build folder, brotli-compressed, in a
// constant perfect-hash table keyed by "/" + the file's path relative to that folder.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "context/assets/phf.hpp"

namespace context::assets {

// Asset key ("/index.html", "/assets/index-1a2b3c.js") to one complete brotli stream.
using AssetTable = PhfMap<std::string_view>;
// HTML asset key to the CSP digests ("'sha256-<base64>'") of its inline scripts.
using DigestTable = PhfMap<std::span<const std::string_view>>;

struct AssetProvider {
  AssetTable assets;
  // One digest per script file (".js", ".mjs"), in ascending byte order.
  std::span<const std::string_view> script_digests;
  DigestTable page_digests;

  // The uncompressed content stored under exactly `key`. Nothing when the key is absent or
  // its stream cannot be decoded. Decompresses anew on every call; any thread may call it.
  std::optional<std::string> get(std::string_view key) const;

  // The digests of the inline scripts of HTML asset `key`; empty when it has none.
  std::span<const std::string_view> inline_script_digests(std::string_view key) const;
};

// The table built from the page into this executable (defined in generated code, library
// qvx_embedded_assets).
const AssetProvider& embedded_assets();

}  // namespace context::assets
