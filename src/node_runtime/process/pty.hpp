// Pseudo-terminals and the children started in them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "node_runtime/process/host.hpp"
#include "sys/cgroups.hpp"

namespace node_runtime::process {

using common::Fd;

// Sets the window size of a terminal (pixel sizes 0).
common::Status set_window_size(int fd, std::uint16_t rows, std::uint16_t cols);

// Writes every byte, retrying after interruptions and short writes.
inline common::Status write_all(int fd, std::span<const std::uint8_t> bytes) {
  return common::write_all(fd, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// Finds `program` the way the child's exec would: a name with a "/" is used as it is; a bare
// name is searched in the ":"-separated `search_path` (an empty or relative entry counts
// from `cwd`) for an executable regular file. Fails with "<program>: " and the system error
// text (ENOENT, or EACCES when only non-executable files were found).
common::Result<std::string> find_program(const std::string& program, std::string_view search_path,
                                         const std::filesystem::path& cwd);

// Everything needed to start a child in a new terminal.
struct Launch {
  CommandLine line;
  std::filesystem::path cwd;
  std::vector<std::string> env;  // "NAME=value"
  std::string search_path;       // the child's PATH, where a bare program name is looked up
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// A child running in its own terminal.
struct Started {
  Fd master;       // master side of the terminal (close-on-exec)
  pid_t pid = 0;   // leads its own session and process group
  dev_t tty = 0;   // device number of the terminal's slave side
  // The tree's token (sys::orphans), in the child's environment; the child is tracked
  // (sys::orphans::track) until its waiter reaps it.
  std::string token;
  // The tree's group (sys/cgroups.hpp), which the child entered before its exec; none where
  // this process makes no groups.
  std::optional<sys::cgroups::Group> group;
};

// Opens a terminal of the launch's size, starts the child with the terminal as its
// controlling terminal and standard streams, in `cwd`, with exactly `env`, and releases the
// slave side in this process. The child's environment also carries a fresh tree token
// (QVX_SESSION_TOKEN, replacing one in `env`) and never this process's own markers
// (sys::orphans::host_entry). Where this process makes groups, the child runs in a new one. Every
// descriptor this process creates is close-on-exec, so a child started at the same time by another
// thread never inherits this terminal. Failures (terminal, program lookup, chdir, exec) return
// their display text; nothing is left behind.
common::Result<Started> start(const Launch& launch);

}  // namespace node_runtime::process
