/*
 * Finds embedded files and script digests in constant hash tables, unpacking a file's brotli
 * stream on each request.
 */
#include "context/assets/asset_provider.hpp"

#include "context/assets/brotli.hpp"

namespace context::assets {

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  const std::string_view* stream = assets.find(key);
  if (stream == nullptr) return std::nullopt;
  return brotli_decode(*stream);
}

std::span<const std::string_view> AssetProvider::inline_script_digests(std::string_view key) const {
  const auto* digests = page_digests.find(key);
  // An absent page gives an empty span.
  return digests == nullptr ? std::span<const std::string_view>{} : *digests;
}

}  // namespace context::assets
