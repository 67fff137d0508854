// The capture source parser: what it takes is "screen:<n>" or "window:<n>" and reads back
// from its own written form to the same source.
#include <string>

#include "capture/capture.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::bytes(data, size);
  const auto source = capture::parse_source(text);
  if (!source) return 0;
  const std::string written =
      std::string(source->kind == capture::SourceKind::screen ? "screen:" : "window:") +
      std::to_string(source->id);
  const auto again = capture::parse_source(written);
  if (!again || *again != *source) fuzz::fail("a source does not read back from " + written);
  if (!text.starts_with("screen:") && !text.starts_with("window:")) {
    fuzz::fail("a source of another kind passed: " + std::string(text));
  }
  return 0;
}
