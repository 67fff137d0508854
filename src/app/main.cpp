// Process entry: the application on the desktop shell, then the runtime's end.
#include <iostream>
#include <memory>
#include <string>

#include "app/app.hpp"
#include "app/startup.hpp"
#include "common/memory.hpp"
#include "common/runtime.hpp"
#include "context/context.hpp"
#include "desktop/shader_cache.hpp"
#include "desktop/shell.hpp"
#include "sys/cgroups.hpp"
#include "sys/orphans.hpp"

int main(int argc, char** argv) {
  // Before any allocation of size: the allocator's thresholds are fixed from the start.
  common::memory::tune_allocator();
  // First, while this is the only thread: on a full disk the graphics driver's mapped shader
  // cache would stop the web view's processes with SIGBUS.
  desktop::shader_cache::keep_off_disk();
  // Before any thread or child exists: orphans of the trees this process launches come back
  // to it, so none outlives its session.
  sys::orphans::become_subreaper();
  // Whatever ends the process (the exit funnel, a signal, a library's exit on the loss of the
  // display), the trees it launched end with it.
  sys::orphans::end_all_at_exit();
  // Where the user's service manager can delegate a cgroup, each launched tree gets a group
  // of its own, which holds it whatever it does to its environment.
  sys::cgroups::request_scope();
  app::App app;
  app.argv.assign(argv, argv + argc);

  std::unique_ptr<app::Startup> startup;
  desktop::Shell shell(std::string(context::kIdentifier), app::shell_hooks(app, startup));
  startup = std::make_unique<app::Startup>(app, shell);
  // What a load left free in the allocator goes back to the system once it has ended.
  common::memory::GiveBack give_back(common::runtime::global(), {});
  if (auto built = shell.build(); !built) {
    std::cerr << "无法启动Tessaly AI: " << built.error() << '\n';
    return 1;
  }
  const int status = shell.run(app.argv);
  startup->finish();
  common::runtime::global().stop();
  return status;
}
