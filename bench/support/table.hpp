// One row of `make bench`'s table: what was measured, its figure, the peer or floor measured
// beside it in the same run, their ratio and the goal. Printed on standard output as a line
// starting "bench-row " followed by the row in JSON; the runner (bench/run.py) collects these
// lines from every benchmark and prints the table. Header-only; include by path.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

namespace bench_table {

namespace detail {
inline std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}
}  // namespace detail

// `figure` and `peer` are display texts with their units ("1.84 s", "tar: 0.12 s"); `ratio` is
// figure over peer (NaN when the goal is absolute); `goal` is its display text ("≤ 15×",
// "≥ 1.0×", "≤ 0.5 s") and `met` whether this run met it.
inline void row(std::string_view path, std::string_view figure, std::string_view peer,
                double ratio, std::string_view goal, bool met) {
  char ratio_text[32] = "null";
  if (std::isfinite(ratio)) std::snprintf(ratio_text, sizeof ratio_text, "%.3f", ratio);
  std::printf("bench-row {\"path\":%s,\"figure\":%s,\"peer\":%s,\"ratio\":%s,\"goal\":%s,\"met\":%s}\n",
              detail::quoted(path).c_str(), detail::quoted(figure).c_str(),
              detail::quoted(peer).c_str(), ratio_text, detail::quoted(goal).c_str(),
              met ? "true" : "false");
  std::fflush(stdout);
}

// A figure formatted with printf's rules ("%.2f s").
template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, args...);
  return text;
}

}  // namespace bench_table
