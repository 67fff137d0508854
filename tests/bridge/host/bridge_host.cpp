// The application's bridge in a process of its own, for tests that limit or measure a whole
// process (limits_test.cpp): the managed states and module ports as start-up registers them,
// the service on a free port of 127.0.0.1. Writes the port and a line feed to standard output
// once the service listens, and runs until its standard input ends. HOME, the XDG folders and
// PATH are the caller's.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/app.hpp"
#include "bridge/state.hpp"

int main() {
  app::App app;
  app::register_states(app);
  auto& state = app.states.get<bridge::BridgeState>();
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
