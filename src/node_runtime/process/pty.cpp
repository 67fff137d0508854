/*
 * Starts a program on a new pseudo-terminal and hands back its master side, pid, token and group.
 * start() refuses texts with a NUL, resolves the program with find_program(), opens and sizes the
 * terminal, then forks. The child reports a failure before exec through a close-on-exec pipe, on
 * which the parent blocks: a full ChildFailure means the start failed, while an end of file is
 * taken as a successful exec. On a reported failure the parent reaps the child itself; otherwise
 * that is left to the caller's side.
 */
#include "node_runtime/process/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sys/orphans.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace node_runtime::process {
namespace {

// What the child reports through the exec pipe when it fails before exec.
struct ChildFailure {
  int stage;  // 0: chdir, 1: exec, 2: terminal set-up
  int error;
};

// execve and chdir take C strings, so a NUL would silently cut a text short: "a\0b" would arrive
// as "a".
bool contains_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

common::Status set_window_size(int fd, std::uint16_t rows, std::uint16_t cols) {
  winsize size{};
  size.ws_row = rows;
  size.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &size) != 0) return common::fail(common::last_os_error());
  return {};
}

common::Result<std::string> find_program(const std::string& program, std::string_view search_path,
                                         const std::filesystem::path& cwd) {
  if (program.empty()) return common::fail(": " + common::os_error(ENOENT));
  // Not checked here: a missing file shows up as a failed exec. A relative name such as "./tool"
  // counts from the launch's cwd, because the child changes folder before execve.
  if (program.find('/') != std::string::npos) return program;
  bool denied = false;
  std::size_t pos = 0;
  for (;;) {
    const auto end = search_path.find(':', pos);
    // "/bin::/opt" yields "/bin", "" and "/opt"; the empty entry becomes `cwd` below. An empty
    // search path is one empty entry, so `cwd` alone is searched.
    const std::string_view entry = search_path.substr(pos, end == std::string_view::npos ? end : end - pos);
    std::filesystem::path dir(entry);
    if (dir.is_relative()) dir = cwd / dir;
    const std::string candidate = (dir / program).string();
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      // The search goes on, since a later entry may hold an executable file; this only selects
      // EACCES over ENOENT at the end.
      denied = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return common::fail(program + ": " + common::os_error(denied ? EACCES : ENOENT));
}

common::Result<Started> start(const Launch& launch) {
  if (contains_nul(launch.line.program) || contains_nul(launch.cwd.native())) {
    return common::fail("命令行含有空字符");
  }
  for (const auto& arg : launch.line.args) {
    if (contains_nul(arg)) return common::fail("命令行含有空字符");
  }
  for (const auto& var : launch.env) {
    if (contains_nul(var)) return common::fail("环境变量含有空字符");
  }
  auto program = find_program(launch.line.program, launch.search_path, launch.cwd);
  if (!program) return common::fail(program.error());

  Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return common::fail(common::last_os_error());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return common::fail(common::last_os_error());
  }
  char slave_name[128];
  if (::ptsname_r(master.get(), slave_name, sizeof slave_name) != 0) {
    return common::fail(common::last_os_error());
  }
  Fd slave(::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return common::fail(common::last_os_error());
  struct stat slave_stat {};
  if (::fstat(slave.get(), &slave_stat) != 0) return common::fail(common::last_os_error());
  // Sized before the fork, so the program finds the right size at its first look.
  if (auto sized = set_window_size(master.get(), launch.rows, launch.cols); !sized) {
    return common::fail(sized.error());
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return common::fail(common::last_os_error());
  Fd report_read(pipe_fds[0]);
  Fd report_write(pipe_fds[1]);

  // Everything the child touches is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  // Two extra slots: the program name and the closing null. argv[0] is the name as launched, not
  // the resolved path. The pointers borrow from `launch`, which outlives the fork.
  argv.reserve(launch.line.args.size() + 2);
  argv.push_back(const_cast<char*>(launch.line.program.c_str()));
  for (const auto& arg : launch.line.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // The tree's own token replaces one the host may have inherited from a launcher of its own.
  std::string token = sys::orphans::new_token();
  const std::string token_entry = sys::orphans::token_entry(token);
  std::vector<char*> envp;
  envp.reserve(launch.env.size() + 2);
  for (const auto& var : launch.env) {
    if (!sys::orphans::host_entry(var)) envp.push_back(const_cast<char*>(var.c_str()));
  }
  envp.push_back(const_cast<char*>(token_entry.c_str()));
  envp.push_back(nullptr);
  const char* const cwd = launch.cwd.c_str();
  const char* const path = program->c_str();
  const int slave_fd = slave.get();
  const int report_fd = report_write.get();
  auto group = sys::cgroups::Group::for_tree();
  const int group_entry = group ? group->entry() : -1;

  const pid_t pid = ::fork();
  if (pid < 0) return common::fail(common::last_os_error());
  if (pid == 0) {
    auto fail_child = [report_fd](int stage) {
      // errno is copied before write() can change it.
      const ChildFailure failure{stage, errno};
      [[maybe_unused]] const auto n = ::write(report_fd, &failure, sizeof failure);
      ::_exit(127);
    };
    // Into the tree's group before anything else runs: whatever the program starts stays in it.
    // Where that fails the tree is still found through its token.
    if (group_entry >= 0) {
      [[maybe_unused]] const auto entered = ::write(group_entry, "0", 1);
    }
    // Despite its name the set is empty, so nothing stays blocked. A signal mask and ignored
    // signals survive exec, and the host's would otherwise pass to the program.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &deflt, nullptr);
    // setsid() must come first: only a session leader without a controlling terminal can take one
    // with TIOCSCTTY.
    if (::setsid() < 0) fail_child(2);
    if (::ioctl(slave_fd, TIOCSCTTY, 0) != 0) fail_child(2);
    for (int target = 0; target < 3; ++target) {
      if (::dup2(slave_fd, target) < 0) fail_child(2);
    }
    // Descriptors inherited from the rest of the host never reach the program.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(cwd) != 0) fail_child(0);
    ::execve(path, argv.data(), envp.data());
    fail_child(1);
  }

  // Claimed before the program runs: the reaper never takes the child from its waiter.
  sys::orphans::track(pid, token);
  slave.reset();
  // The parent's own write end must be closed before the read below, or that read would never see
  // the end of file after a successful exec.
  report_write.reset();
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // The record is far smaller than PIPE_BUF, so the pipe delivers it whole. A read of 0 bytes
  // skips this branch.
  if (got == static_cast<ssize_t>(sizeof failure)) {
    // Untracked while the pid is still the child's; once waitpid() has reaped it, the system may
    // give the number to another process.
    sys::orphans::untrack(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (failure.stage) {
      case 0:
        return common::fail("终端工作目录不存在或不是文件夹");
      case 1:
        return common::fail(launch.line.program + ": " + common::os_error(failure.error));
      default:
        return common::fail(common::os_error(failure.error));
    }
  }
  // st_rdev is the number of the terminal device itself; st_dev would name the file system holding
  // its node.
  return Started{std::move(master), pid, slave_stat.st_rdev, std::move(token), std::move(group)};
}

}  // namespace node_runtime::process
