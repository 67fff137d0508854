/*
 * Runs the exit hooks in a fixed order, skipping unset ones; a hold by storage returns before
 * anything is torn down, so request() can be repeated.
 */
#include "desktop/exit_funnel.hpp"

#include <utility>

namespace desktop {

ExitFunnel::ExitFunnel(Hooks hooks) : hooks_(std::move(hooks)) {}

ExitFunnel::Outcome ExitFunnel::request(int code) {
  if (hooks_.storage_holds && hooks_.storage_holds()) return Outcome::held;
  if (hooks_.shutdown_sessions) hooks_.shutdown_sessions();
  if (hooks_.leave_float) hooks_.leave_float();
  // Set first, so that end_loop already sees proceeding() as true.
  proceeding_ = true;
  if (hooks_.end_loop) hooks_.end_loop(code);
  return Outcome::proceeding;
}

void ExitFunnel::exited() {
  if (hooks_.shutdown_sessions) hooks_.shutdown_sessions();
}

}  // namespace desktop
