/*
 * Sorts command-line arguments into the devtools switch and the deep links, silently passing over
 * whatever is neither.
 */
#include "desktop/launch_args.hpp"

#include <algorithm>
#include <cctype>

#include "common/url.hpp"

namespace desktop {

namespace {

// The size check comes first because std::equal reads as many characters of b as a has. The
// unsigned char casts keep negative chars out of std::tolower, where they are undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

LaunchArgs parse_launch_args(const std::vector<std::string>& argv, std::string_view scheme) {
  LaunchArgs out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const auto& arg = argv[i];
    if (arg == "--open-devtools") {
      out.open_devtools = true;
      continue;
    }
    const auto url = common::url::parse(arg);
    if (url && iequals(url->scheme(), scheme)) out.deep_links.push_back(arg);
  }
  return out;
}

}  // namespace desktop
