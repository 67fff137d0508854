/*
 * Filters terminal output one byte at a time through a small state machine. A pending carriage
 * return is settled first, then the escape state decides whether the byte is copied, translated or
 * swallowed. Both are members, so they carry over from one chunk to the next, and finish() must be
 * called at the end to release a last carriage return.
 */
#include "node_runtime/process/output_cleaner.hpp"

namespace node_runtime::process {
namespace {

constexpr std::uint8_t kBs = 0x08;
constexpr std::uint8_t kTab = 0x09;
constexpr std::uint8_t kLf = 0x0A;
constexpr std::uint8_t kCr = 0x0D;
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;

}  // namespace

std::vector<std::uint8_t> OutputCleaner::clean(std::span<const std::uint8_t> chunk) {
  std::vector<std::uint8_t> out;
  clean_into(chunk, out);
  return out;
}

void OutputCleaner::clean_into(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(chunk.size());
  const std::uint8_t* p = chunk.data();
  const std::uint8_t* const end = p + chunk.size();
  while (p != end) {
    const std::uint8_t byte = *p++;
    // A carriage return is written only when the next byte shows whether a line feed belongs to
    // it: CR LF gives one line end, CR CR LF gives two.
    if (pending_cr_) {
      pending_cr_ = false;
      out.push_back(kCr);
      out.push_back(kLf);
      if (byte == kLf) continue;
    }
    switch (escape_) {
      case Escape::Text:
        if (byte >= 0x20) {
          // Runs of printable bytes are the common case: copy them in one go.
          const std::uint8_t* run = p;
          while (run != end && *run >= 0x20) ++run;
          out.push_back(byte);
          out.insert(out.end(), p, run);
          p = run;
        } else if (byte == kBs) {
          // "ab", BS, "c" gives "ac". Stopping at LF keeps a CR LF pair from being cut in half.
          if (!out.empty() && out.back() != kLf) out.pop_back();
        } else if (byte == kTab) {
          out.push_back(kTab);
        } else if (byte == kLf) {
          out.push_back(kCr);
          out.push_back(kLf);
        } else if (byte == kCr) {
          pending_cr_ = true;
        } else if (byte == kEsc) {
          escape_ = Escape::Escape;
        }
        break;
      case Escape::Escape:
        if (byte == '[') {
          escape_ = Escape::Csi;
        } else if (byte == ']') {
          escape_ = Escape::Osc;
        } else if (byte < 0x20 || byte > 0x2F) {
          escape_ = Escape::Text;
        }
        break;
      case Escape::Csi:
        if (byte >= 0x40 && byte <= 0x7E) escape_ = Escape::Text;
        break;
      case Escape::Osc:
        if (byte == kBel) {
          escape_ = Escape::Text;
        } else if (byte == kEsc) {
          escape_ = Escape::OscEscape;
        }
        break;
      case Escape::OscEscape:
        // Only a backslash completes the terminator; after another byte the OSC text simply goes
        // on.
        escape_ = byte == '\\' ? Escape::Text : Escape::Osc;
        break;
    }
  }
}

std::vector<std::uint8_t> OutputCleaner::finish() {
  escape_ = Escape::Text;
  if (!pending_cr_) return {};
  pending_cr_ = false;
  return {kCr, kLf};
}

}  // namespace node_runtime::process
