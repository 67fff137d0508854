// A child for the terminal tests: prints one line "PROBE" + JSON with its argv, environment,
// working directory and terminal size, then behaves as PROBE_MODE asks:
//   (unset)  exit with PROBE_EXIT (default 0)
//   "port"   also print an open port marker for PROBE_PORT first
//   "wait"   wait until standard input ends
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/json.hpp>

extern char** environ;

int main(int argc, char** argv) {
  boost::json::object report;
  boost::json::array args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  report["argv"] = std::move(args);
  boost::json::object env;
  for (char** var = environ; *var != nullptr; ++var) {
    const char* eq = std::strchr(*var, '=');
    if (eq != nullptr) env[std::string(*var, static_cast<std::size_t>(eq - *var))] = eq + 1;
  }
  report["env"] = std::move(env);
  char cwd[4096];
  report["cwd"] = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  winsize size{};
  ::ioctl(1, TIOCGWINSZ, &size);
  report["rows"] = size.ws_row;
  report["cols"] = size.ws_col;

  const char* mode = std::getenv("PROBE_MODE");
  std::string out;
  if (mode != nullptr && std::strcmp(mode, "port") == 0) {
    const char* port = std::getenv("PROBE_PORT");
    out += "\x1b]777;desktop-port;";
    out += port != nullptr ? port : "5173";
    out += ";open;127.0.0.1\x07";
  }
  out += "PROBE" + boost::json::serialize(report) + "\n";
  for (std::size_t done = 0; done < out.size();) {
    const ssize_t n = ::write(1, out.data() + done, out.size() - done);
    if (n <= 0) return 3;
    done += static_cast<std::size_t>(n);
  }
  if (mode != nullptr && std::strcmp(mode, "wait") == 0) {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  }
  const char* code = std::getenv("PROBE_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
