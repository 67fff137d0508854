/*
 * Walks both paths in step and answers true once the components of `outer` have all been matched.
 */
#include "common/within.hpp"

namespace common {

bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  if (outer.empty()) return false;
  auto i = inner.begin();
  const auto skip_empty = [&inner](auto& it) {
    while (it != inner.end() && it->empty()) ++it;
  };
  for (const auto& part : outer) {
    if (part.empty()) continue;
    skip_empty(i);
    // `inner` ending first is no match.
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

}  // namespace common
