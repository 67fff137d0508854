// The two contents the write kill test's child alternates: of different sizes (under the
// 4,000,000 bytes "edit" takes) and different bytes, so that a mixture or a cut file is neither.
#pragma once

#include <string>

namespace write_crash {

inline std::string content(int which) {
  const std::size_t size = which == 0 ? 3'000'000 : 3'600'000;
  std::string out;
  out.reserve(size);
  const std::string line = which == 0 ? "old line of the first content\n" : "NEW LINE, THE SECOND ONE\n";
  while (out.size() + line.size() <= size) out.append(line);
  out.append(size - out.size(), which == 0 ? 'o' : 'N');
  return out;
}

}  // namespace write_crash
