/*
 * Starts a program so that it outlives this process's care, and still learns whether its exec
 * worked. open_debugging() tries the clipboard, picks the first browser on the search folders and
 * hands it to start_detached(), which forks twice. The exec result comes back over a close-on-exec
 * pipe: an errno means failure, end of file means that no exec error was reported. Strings, argv
 * and descriptors are all prepared before the first fork, because the children may not allocate.
 */
#include "browser/debugging.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "common/c_text.hpp"
#include "common/fd.hpp"
#include "host_environment/host_environment.hpp"

namespace browser {

namespace fs = std::filesystem;

common::Status start_detached(const fs::path& program, const std::vector<std::string>& args) {
  if (common::has_nul(program.native())) return common::fail(std::string(common::kPathHasNul));
  std::vector<std::string> owned{program.string()};
  for (const auto& arg : args) {
    if (common::has_nul(arg)) return common::fail(std::string(common::kPathHasNul));
    owned.push_back(arg);
  }
  // Pointers are taken only once `owned` is complete: a later push_back could move the strings and
  // leave argv dangling.
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  common::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return common::fail(common::last_os_error());
  // Close-on-exec matters here: a successful exec closes the browser's write end, which gives the
  // parent its end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return common::fail(common::last_os_error());
  common::Fd report_read(report[0]);
  common::Fd report_write(report[1]);

  // The intermediate child starts a session, forks the browser and exits at once; the browser
  // is then nobody's child here. Only async-signal-safe calls after the fork.
  const pid_t middle = ::fork();
  if (middle < 0) return common::fail(common::last_os_error());
  if (middle == 0) {
    ::setsid();
    const pid_t browser = ::fork();
    if (browser != 0) ::_exit(browser < 0 ? 1 : 0);
    struct sigaction none {};
    none.sa_handler = SIG_DFL;
    // Ignored signals and the blocked mask survive an exec, so both are reset for the browser. The
    // kernel refuses SIGKILL and SIGSTOP, and that result is ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &none, nullptr);
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    ::dup2(null.get(), 0);
    ::dup2(null.get(), 1);
    ::dup2(null.get(), 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(argv[0], argv.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // The parent's own write end must go before the read below, or end of file would never arrive.
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof error)) return common::fail(common::os_error(error));
  // Reached without a reported errno: a failed second fork shows only as the intermediate's exit
  // status 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::fail(common::os_error(EAGAIN));
  return {};
}

common::Result<DebuggingAnswer> open_debugging(const DebuggingHooks& hooks) {
  // A missing or failed copy does not stop the browser from being started; it only makes `copied`
  // false.
  const bool copied = hooks.copy_text && hooks.copy_text(kDebuggingPage);
  const auto folders = hooks.command_path ? hooks.command_path() : std::vector<std::string>{};
  fs::path program;
  for (const auto name : kBrowserPrograms) {
    const auto found = host_environment::find(name, folders);
    if (!found.empty()) {
      program = found.front();
      break;
    }
  }
  if (program.empty()) return common::fail(common::os_error(ENOENT));
  if (auto started = start_detached(program, {}); !started) return common::fail(started.error());
  return DebuggingAnswer{.copied = copied};
}

}  // namespace browser
