// The two contents the kill tests write, and a plain whole-file read.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace full_disk {

// "state-" + `which` + "\n", then `body` bytes of lines of text.
inline std::string contents(char which, std::size_t body) {
  std::string out = std::string("state-") + which + "\n";
  out.reserve(out.size() + body);
  const std::string line = "0123456789 the quick brown fox jumps over the lazy dog\n";
  const std::size_t lines = body / line.size();
  out.reserve(out.size() + lines * line.size());
  for (std::size_t i = 0; i < lines; ++i) out.append(line);
  return out;
}

inline std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string out;
  char block[1 << 16];
  while (in.read(block, sizeof block) || in.gcount() > 0)
    out.append(block, static_cast<std::size_t>(in.gcount()));
  return out;
}

}  // namespace full_disk
