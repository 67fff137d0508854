// The application's bridge in a process of its own, for tests that limit or measure a whole
// process (limits_test.cpp): the managed states and module ports as start-up registers them,
// the service on a free port of 127.0.0.1. Writes the port and a line feed to standard output
// once the service listens, and runs until its standard input ends. HOME, the XDG folders and
// PATH are the caller's.
//
// Arguments, each optional, set the WebSocket readers' parse budget in place of the
// application's: `--parse-budget=<bytes>`, `--progress-limit=<ms>`, `--budget-wait=<ms>`.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "bridge/state.hpp"

namespace {

// The value of `--<name>=<number>` in `arg`, if that is what it is.
bool number_of(std::string_view arg, std::string_view name, unsigned long long& value) {
  const std::string prefix = "--" + std::string(name) + "=";
  if (!arg.starts_with(prefix)) return false;
  value = std::stoull(std::string(arg.substr(prefix.size())));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bridge::ParseBudget budget;
  for (int i = 1; i < argc; ++i) {
    unsigned long long n = 0;
    if (number_of(argv[i], "parse-budget", n)) {
      budget.bytes = n;
    } else if (number_of(argv[i], "progress-limit", n)) {
      budget.progress_limit = std::chrono::milliseconds(n);
    } else if (number_of(argv[i], "budget-wait", n)) {
      budget.wait_limit = std::chrono::milliseconds(n);
    } else {
      std::fprintf(stderr, "bridge_host: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  app::App app;
  app::register_states(app);
  auto& state = app.states.get<bridge::BridgeState>();
  state.set_parse_budget(budget);
  if (auto started = bridge::start(state, 0); !started) return 1;
  std::printf("%u\n", static_cast<unsigned>(state.bound_port()));
  std::fflush(stdout);
  char byte = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // The runtime's threads may still hold work of the connections: the process ends here
  // without tearing down what they use.
  std::fflush(nullptr);
  ::_exit(0);
}
