// Other processes as /proc shows them: whether one still runs, who its parent is, whether it
// listens on a port, and waits for one to end.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "time_scale.hpp"

namespace test_support {

// The whole of /proc/<pid>/<name>; "" when the process is gone. A process can exit between
// the open and the read (the read then fails with ESRCH): that too reads as gone, where a
// file stream would throw.
inline std::string proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) text.clear();
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis ("" when the
// process is gone).
inline std::string stat_fields(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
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

// Whether `program` is found on PATH.
inline bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    rest = rest.substr(colon + 1);
  }
  return false;
}

// Whether process `pid` holds the socket listening on 127.0.0.1:port (from /proc/net/tcp and
// the process's descriptors), so that another program on the port is never mistaken for it.
inline bool listens_on(pid_t pid, std::uint16_t port) {
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream table("/proc/net/tcp");
  std::string line, inode;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A") break;
    inode.clear();
  }
  if (inode.empty()) return false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]") return true;
  }
  return false;
}

// Whether `pid` ends within `limit`: gone, or a zombie nobody has reaped yet.
inline bool ended_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return poll_within(limit, [pid] { return !running(pid); });
}

// Whether `pid` is gone for good within `limit`: ended and reaped, no zombie left.
inline bool reaped_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return poll_within(limit, [pid] { return process_state(pid) == 0; });
}

}  // namespace test_support
