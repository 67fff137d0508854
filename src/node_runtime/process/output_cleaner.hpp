// OutputCleaner: turns the raw output of a non-interactive terminal into plain text.
//
// The result holds only printable bytes (0x20 and above, DEL and every byte 0x80..0xFF
// included, so UTF-8 passes unchanged), tabs and CR LF line ends. Escape sequences (CSI,
// OSC ended by BEL or ESC "\", two-byte escapes with intermediate bytes) are removed;
// CR, LF and CR LF each become one CR LF; BS removes the previous output byte of the same
// chunk unless that byte is LF; every other control byte is dropped.
//
// The cleaner works on bytes and keeps its state between chunks, so a sequence or a CR LF
// split by a read is still recognised. One cleaner serves one output stream; it is not
// thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace node_runtime::process {

class OutputCleaner {
 public:
  enum class Escape : std::uint8_t { Text, Escape, Csi, Osc, OscEscape };

  // Returns the cleaned bytes of `chunk` and updates the state. An empty chunk gives an
  // empty result and leaves the state as it was.
  std::vector<std::uint8_t> clean(std::span<const std::uint8_t> chunk);

  // As clean(), appending to `out` (which is cleared first); lets a caller reuse a buffer.
  void clean_into(std::span<const std::uint8_t> chunk, std::vector<std::uint8_t>& out);

  // Ends the stream: returns CR LF when a carriage return is still pending (and clears
  // it), nothing otherwise; the escape state goes back to Text.
  std::vector<std::uint8_t> finish();

  bool pending_cr() const { return pending_cr_; }
  Escape escape() const { return escape_; }

 private:
  bool pending_cr_ = false;
  Escape escape_ = Escape::Text;
};

}  // namespace node_runtime::process
