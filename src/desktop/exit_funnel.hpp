// The one road out of the application.
//
// Every way of quitting (tray, menu, desktop_call "quit", SIGTERM/SIGINT/SIGHUP, the end of
// the desktop session) calls request(). Storage may hold the exit while the page flushes its
// records; it requests the exit again itself once the flush is done. When storage lets the
// exit proceed, the agent sessions are shut down, float mode is left and the loop is ended.
// All calls are made on the main thread.
#pragma once

#include <functional>

namespace desktop {

class ExitFunnel {
 public:
  struct Hooks {
    // Storage's answer: true holds the exit (storage finishes or abandons it later).
    std::function<bool()> storage_holds;
    std::function<void()> shutdown_sessions;
    std::function<void()> leave_float;
    // Ends the event loop with the exit code.
    std::function<void(int code)> end_loop;
  };

  enum class Outcome { held, proceeding };

  explicit ExitFunnel(Hooks hooks);

  Outcome request(int code = 0);

  // The event loop is ending: shuts the sessions down once more (a no-op for them by then).
  void exited();

  bool proceeding() const { return proceeding_; }

 private:
  Hooks hooks_;
  bool proceeding_ = false;
};

}  // namespace desktop
