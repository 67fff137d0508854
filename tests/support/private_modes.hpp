// What a test checks of folders and files that must be the user's alone: their modes, and
// whether another account can read them (header-only; include by path).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// Every folder and regular file below `root` (links not followed, nor what they name), by its
// path relative to `root`, with its permission bits and a leading "d " for a folder:
// "d 0700", "0600".
inline std::map<std::string, std::string> modes_under(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out[entry.path().lexically_relative(root).string()] =
        (S_ISDIR(st.st_mode) ? "d " : "") + std::string(bits);
  }
  return out;
}

// Which entries of `paths` the account "nobody" (uid and gid 65534) can open for reading, tried
// in a child process of that account. Only a process running as root can start one; any other
// gets `tried` false.
struct ForeignReads {
  bool tried = false;
  std::vector<std::string> readable;
};

inline ForeignReads read_as_nobody(const std::vector<std::filesystem::path>& paths) {
  ForeignReads result;
  if (::geteuid() != 0) return result;
  int report[2];
  if (::pipe(report) != 0) return result;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;
      ::close(fd);
      const auto index = static_cast<unsigned>(i);
      if (::write(report[1], &index, sizeof index) != sizeof index) ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  unsigned index = 0;
  while (::read(report[0], &index, sizeof index) == sizeof index) {
    if (index < paths.size()) result.readable.push_back(paths[index].string());
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.tried = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace test_support
