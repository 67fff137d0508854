/*
 * Checks a link in the order parse, scheme, opener, so a bad link reports its own error even when
 * no opener is set.
 */
#include "desktop/external.hpp"

#include "common/url.hpp"

namespace desktop {

common::Status external(std::string_view url, const UrlOpener& open) {
  const auto parsed = common::url::parse(url);
  if (!parsed) return common::fail(parsed.error());
  if (parsed->scheme() != "http" && parsed->scheme() != "https") {
    return common::fail(std::string(kOnlyHttpLinks));
  }
  if (!open) return common::fail("没有可用的系统浏览器");
  return open(std::string(url));
}

}  // namespace desktop
