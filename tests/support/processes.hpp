// Other processes as /proc shows them: whether one still runs and who its parent is.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// The fields of /proc/<pid>/stat after the command's closing parenthesis ("" when the
// process is gone).
inline std::string stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? "" : stat.substr(close + 2);
}

// The state letter of `pid` ('Z' for a zombie); 0 when it is gone.
inline char process_state(pid_t pid) {
  const std::string fields = stat_fields(pid);
  return fields.empty() ? 0 : fields[0];
}

// Whether `pid` runs: there, and neither a zombie nor dead.
inline bool running(pid_t pid) {
  const char state = process_state(pid);
  return state != 0 && state != 'Z' && state != 'X';
}

// The parent of `pid`; 0 when it is gone.
inline pid_t parent_of(pid_t pid) {
  std::istringstream fields(stat_fields(pid));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

}  // namespace test_support
