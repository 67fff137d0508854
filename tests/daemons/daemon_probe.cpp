// A daemon as programs make them: it leaves its caller's session with a double fork, closes
// every descriptor it inherited and writes its pid to the file named by its first argument
// (through a temporary file renamed into place). It ignores SIGHUP and SIGTERM and runs until
// it is killed. Whatever environment it was started with, it keeps.
//
// The program that starts it returns once the daemon is on its own, so a shell line goes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: daemon_probe <pid file>\n");
    return 2;
  }
  const std::string file = argv[1];
  const pid_t middle = ::fork();
  if (middle < 0) return 1;
  if (middle > 0) {
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::setsid();
  const pid_t daemon = ::fork();
  if (daemon != 0) ::_exit(daemon < 0 ? 1 : 0);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGTERM, SIG_IGN);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  ::close_range(3, ~0U, 0);
  if (::chdir("/") != 0) return 1;
  const std::string temporary = file + ".tmp";
  FILE* out = std::fopen(temporary.c_str(), "w");
  if (out == nullptr) return 1;
  std::fprintf(out, "%d\n", static_cast<int>(::getpid()));
  if (std::fclose(out) != 0 || std::rename(temporary.c_str(), file.c_str()) != 0) return 1;
  for (;;) ::pause();
}
