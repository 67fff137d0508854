/*
 * Connects desktop events to the managed states and the replaceable seams. Exit requests travel to
 * the main thread and enter the funnel, whose hooks call back into the seams and end_loop. Window
 * events need a registered DesktopState, and its float state decides whether a resize is saved or
 * a focus change alters opacity.
 */
#include "main/app.hpp"

#include "context/config.hpp"
#include "desktop/external.hpp"
#include "desktop/main_thread.hpp"
#include "main/bridge_stub.hpp"
#include "main/desktop_state.hpp"
#include "main/directory_access.hpp"

namespace app {

void App::make_funnel() {
  // The hooks hold this and read the seams when they run, so the App must not move or die before
  // the funnel.
  funnel = std::make_unique<desktop::ExitFunnel>(desktop::ExitFunnel::Hooks{
      .storage_holds = [this] { return seams.storage_request_exit(*this); },
      .shutdown_sessions = [this] { seams.shutdown_sessions(*this); },
      .leave_float = [this] {
        if (main_window() != nullptr) seams.leave_float(*this);
      },
      .end_loop = [this](int code) { end_loop(code); },
  });
}

void App::show_main() {
  if (auto* window = main_window()) window->show();
}

void App::request_exit(int code) {
  desktop::on_main([this, code] {
    // Tested on the main thread when the call runs: a request without a funnel is dropped.
    if (funnel) funnel->request(code);
  });
}

void App::handle_launch(const std::vector<std::string>& args, bool later) {
  const auto launch = desktop::parse_launch_args(args, context::kDeepLinkScheme);
  auto& bridge_state = states.get<bridge::BridgeState>();
  for (const auto& url : launch.deep_links) {
    bridge::handle_deep_link(bridge_state, url, [this] { show_main(); });
  }
  if (later) show_main();
}

void App::window_resized(int width, int height) {
  auto* desktop = states.try_get<DesktopState>();
  if (desktop == nullptr) return;
  bool floating = false;
  {
    // The lock ends with this block, so a save seam that locks float_state cannot deadlock.
    auto held = desktop->float_state.lock();
    if (!held) return;
    floating = (*held)->has_value();
  }
  if (!floating) seams.save_window_size(*this, width, height);
}

void App::window_focus_changed(bool focused) {
  auto* desktop = states.try_get<DesktopState>();
  if (desktop == nullptr) return;
  {
    auto held = desktop->float_state.lock();
    // Outside float mode, focus leaves the opacity alone.
    if (!held || !(*held)->has_value()) return;
  }
  if (main_window() == nullptr) return;
  const double opacity = focused ? 1.0 : 0.3;
  seams.apply_opacity(*this, opacity);
  // Records the requested value, since the seam reports no failure.
  if (auto current = desktop->current_opacity.lock()) **current = opacity;
}

common::Status App::external(std::string_view url) { return desktop::external(url, open_uri); }

void register_states(App& app) {
  app.states.manage(std::make_shared<directory_access::DirectoryAccessState>());
  app.states.manage(std::make_shared<stand_in::RuntimeState>());
  app.states.manage(std::make_shared<stand_in::EnvironmentState>());
  app.states.manage(std::make_shared<bridge::BridgeState>());
  app.states.manage(std::make_shared<stand_in::BrowserState>());
  app.states.manage(std::make_shared<MediaPermissions>());
  app.states.manage(std::make_shared<DesktopState>());
}

}  // namespace app
