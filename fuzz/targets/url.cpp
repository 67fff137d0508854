// URL and origin checks: common::url::parse and the bridge's Host and Origin checks. The
// first line of the input is the text to check; the rest, when present, one web origin per
// line for the Origin check.
#include <string>
#include <vector>

#include "bridge/checks.hpp"
#include "common/url.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const auto line_end = input.find('\n');
  const std::string_view text = input.substr(0, line_end);
  std::vector<std::string> origins;
  if (line_end != std::string_view::npos) {
    std::string_view rest = input.substr(line_end + 1);
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      origins.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  }

  if (const auto parsed = common::url::parse(text)) {
    (void)common::url::is_special(parsed->scheme());
    // The normalised form is itself a URL the reader takes.
    if (!common::url::parse(parsed->buffer())) {
      fuzz::fail("a normalised URL does not read again: " + std::string(parsed->buffer()));
    }
  } else if (parsed.error().empty()) {
    fuzz::fail("a refused URL without a text");
  }

  const bool trusted = bridge::origin_trusted(text, origins);
  if (trusted && text.empty()) fuzz::fail("the empty origin is trusted");
  if (const auto host = bridge::parse_url_host(text); host && host->scheme.empty()) {
    fuzz::fail("a parsed URL host without a scheme");
  }
  (void)bridge::host_allowed(text, 17860);
  (void)bridge::host_allowed(std::nullopt, 17860);
  return 0;
}
