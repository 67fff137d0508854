// A small asset table built in memory, the way qvx_asset_pack builds the embedded one.
#pragma once

#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "context/assets/asset_provider.hpp"
#include "context/assets/brotli.hpp"
#include "context/assets/page_scripts.hpp"
#include "context/assets/phf.hpp"

namespace context::assets::testing {

// Owns the strings behind the table: the provider's views point into this object, so it must
// outlive every use of provider(). A copy's views would still refer to the original.
class TableFixture {
 public:
  // files: key -> uncompressed content. `damaged` keys get a broken stream.
  explicit TableFixture(const std::map<std::string, std::string>& files,
                        const std::vector<std::string>& damaged = {}) {
    for (const auto& [key, content] : files) {
      keys_.push_back(key);
      std::string stream = brotli_encode(content, 5);
      for (const auto& d : damaged) {
        // Half a stream can't decode fully, but the key stays in the table, so a lookup succeeds
        // and only the decoding fails.
        if (d == key) stream = stream.substr(0, stream.size() / 2);
      }
      streams_.push_back(std::move(stream));
      if (key.ends_with(".html")) {
        std::vector<std::string_view> digests;
        for (const auto script : inline_scripts(content)) {
          // The views taken here stay valid because a deque doesn't move its elements when it
          // grows at the end; a vector would, and short strings would take their characters along.
          digest_texts_.push_back(inline_script_digest(script));
          digests.push_back(digest_texts_.back());
        }
        // A page without inline scripts gets no entry at all. page_lists_ and page_keys_ grow
        // together, so one index fits both.
        if (!digests.empty()) {
          page_lists_.push_back(std::move(digests));
          page_keys_.push_back(key);
        }
      }
    }
    std::vector<std::string_view> key_views(keys_.begin(), keys_.end());
    layout_ = build_phf(key_views).value();
    // slots[i] names the key that belongs in slot i, so entries_ must be filled in this order for
    // lookups to hit.
    for (const std::size_t index : layout_.slots) entries_.emplace_back(keys_[index], streams_[index]);
    std::vector<std::string_view> page_views(page_keys_.begin(), page_keys_.end());
    page_layout_ = build_phf(page_views).value();
    for (const std::size_t index : page_layout_.slots) {
      pages_.emplace_back(page_keys_[index], std::span<const std::string_view>(page_lists_[index]));
    }
    // Assembled last, when entries_ and pages_ have stopped growing and their elements stay in
    // place.
    provider_.assets = {layout_.hash_key, layout_.displacements, entries_};
    provider_.page_digests = {page_layout_.hash_key, page_layout_.displacements, pages_};
  }

  const AssetProvider& provider() const { return provider_; }

 private:
  std::deque<std::string> keys_;
  std::deque<std::string> streams_;
  std::deque<std::string> digest_texts_;
  std::deque<std::string> page_keys_;
  std::deque<std::vector<std::string_view>> page_lists_;
  PhfLayout layout_;
  PhfLayout page_layout_;
  std::vector<std::pair<std::string_view, std::string_view>> entries_;
  std::vector<std::pair<std::string_view, std::span<const std::string_view>>> pages_;
  AssetProvider provider_;
};

}  // namespace context::assets::testing
