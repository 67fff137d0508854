#include "desktop/external.hpp"

#include <boost/url/parse.hpp>

namespace desktop {

common::Status external(std::string_view url, const UrlOpener& open) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return common::fail(parsed.error().message());
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return common::fail(std::string(kOnlyHttpLinks));
  }
  if (!open) return common::fail("没有可用的系统浏览器");
  return open(std::string(url));
}

}  // namespace desktop
