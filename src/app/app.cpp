/*
 * Joins the desktop window, the exit sequence, the page's recovery and the shared states into one
 * application object. register_states() creates the states and wires the bridge to them,
 * module_seams() supplies the calls into other modules, and make_funnel() builds the exit path
 * that request_exit() and request_system_exit() enter on the main thread. Most event handlers
 * return quietly while their state or window is absent, but handle_launch() uses get() and expects
 * the bridge state to be registered.
 */
#include "app/app.hpp"

#include <chrono>
#include <future>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/bridge_routes.hpp"
#include "app/commands.hpp"
#include "app/desktop_state.hpp"
#include "app/exit_host.hpp"
#include "bridge/state.hpp"
#include "browser/browser.hpp"
#include "capture/capture.hpp"
#include "common/runtime.hpp"
#include "context/config.hpp"
#include "desktop/external.hpp"
#include "desktop/float_mode.hpp"
#include "desktop/main_hop.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/platform.hpp"
#include "host_environment/host_environment.hpp"
#include "local_environment/settings.hpp"
#include "node_runtime/services.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "node_runtime/sessions/session.hpp"
#include "paths/app_paths.hpp"
#include "paths/directory_access.hpp"
#include "storage/exit.hpp"
#include "storage/state.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// The longest time that leaving waits for the sessions to be cleaned up.
constexpr auto kSessionShutdownLimit = 5s;

void shutdown_sessions_bounded(App& app) {
  if (!app.runtime_state) return;
  // Shared with the task, because the task may still be running and set the promise after this
  // function has given up waiting and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  boost::asio::post(common::runtime::global().blocking_pool(), [state = app.runtime_state, done] {
    // Nothing may escape here: set_value() has to be reached after a failure too, or the caller
    // would sit out the full limit.
    try {
      node_runtime::sessions::shutdown(*state);
    } catch (...) {
    }
    done->set_value();
  });
  // Running out of time does not stop the task; it goes on in the pool while the exit proceeds.
  if (finished.wait_for(kSessionShutdownLimit) != std::future_status::ready) {
    std::cerr << "项目进程清理超时，继续退出客户端\n";
  }
}

// Finishes exit attempt `generation` without the page's flush once `grace` has passed,
// unless it was finished or abandoned meanwhile.
boost::asio::awaitable<void> finish_after(std::shared_ptr<storage::StorageState> state,
                                          std::shared_ptr<storage::ExitHost> host,
                                          std::uint64_t generation, std::chrono::milliseconds grace) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  // With the error redirected, a cancelled timer resumes the coroutine instead of throwing.
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The state may have moved on during the wait: a timer started for generation 3 that now finds 4
  // belongs to an old attempt and must not end the new one.
  if (state->exit_done.load() || state->exit_generation.load() != generation) co_return;
  co_await storage::finish_exit(state, host);
}

}  // namespace

common::Result<std::filesystem::path> window_size_file() {
  auto directory = paths::app_paths::config_directory();
  if (!directory) return directory;
  return *directory / desktop::window_state::kFileName;
}

Seams module_seams() {
  Seams seams;
  seams.warm_path = [] { host_environment::warm(); };
  seams.start_storage = [](App& app) { app.states.manage(storage::StorageState::start()); };
  seams.storage_request_exit = [](App& app) {
    // Without storage or an exit host there is nothing to hold the exit back, so the answer is
    // false.
    auto* state = app.states.try_get<storage::StorageState>();
    if (state == nullptr || !app.exit_host) return false;
    return storage::request_exit(state->shared_from_this(), app.exit_host);
  };
  seams.shutdown_sessions = shutdown_sessions_bounded;
  seams.leave_float = [](App& app) {
    auto* window = app.main_window();
    if (window == nullptr) return;
    auto& desktop = app.states.get<DesktopState>();
    (void)desktop::set_float(*window, desktop.float_state, desktop.current_opacity, false);
  };
  seams.restore_window = [](App& app) -> common::Status {
    auto* window = app.main_window();
    if (window == nullptr) return {};
    return desktop::window_state::restore(*window, window_size_file());
  };
  seams.save_window_size = [](App& app, int width, int height) {
    // Negative sizes are refused before the cast, which would turn -1 into 4294967295.
    if (!app.window_sizes || width < 0 || height < 0) return;
    app.window_sizes->resized(
        {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  };
  // Hands over a way to find the window rather than a pointer to it.
  seams.apply_opacity = [](App& app, double opacity) {
    (void)desktop::platform::opacity([&app] { return app.main_window(); }, opacity);
  };
  return seams;
}

App::App() : exit_host(std::make_shared<ShellExitHost>(*this)) {}
App::~App() = default;

void App::make_funnel() {
  funnel = std::make_unique<desktop::ExitFunnel>(desktop::ExitFunnel::Hooks{
      .storage_holds = [this] { return seams.storage_request_exit(*this); },
      .shutdown_sessions = [this] { seams.shutdown_sessions(*this); },
      .leave_float = [this] {
        if (main_window() != nullptr) seams.leave_float(*this);
      },
      .end_loop = [this](int code) {
        // The last window size is written before the loop is told to end; a failure to write it
        // does not stop the exit.
        if (window_sizes) (void)window_sizes->flush();
        end_loop(code);
      },
  });
}

void App::show_main() {
  if (auto* window = main_window()) window->show();
}

void App::request_exit(int code) {
  // The funnel is looked at only on the main thread, so this may be called from other threads. A
  // request that arrives before make_funnel() has no effect.
  desktop::on_main([this, code] {
    if (funnel) funnel->request(code);
  });
}

void App::request_system_exit(int code) {
  desktop::on_main([this, code] {
    // Only a held exit needs the timer: with the other outcomes the storage is not keeping the
    // application waiting.
    if (!funnel || funnel->request(code) != desktop::ExitFunnel::Outcome::held) return;
    auto* state = states.try_get<storage::StorageState>();
    if (state == nullptr) return;
    // The generation is read now, so the timer stays tied to this attempt, and the shared pointers
    // keep the storage state and exit host alive until it fires.
    boost::asio::co_spawn(common::runtime::global().executor(),
                          finish_after(state->shared_from_this(), exit_host,
                                       state->exit_generation.load(), system_exit_grace),
                          boost::asio::detached);
  });
}

void App::handle_launch(const std::vector<std::string>& args, bool later) {
  const auto launch = desktop::parse_launch_args(args, context::kDeepLinkScheme);
  auto& bridge_state = states.get<bridge::BridgeState>();
  for (const auto& url : launch.deep_links) {
    bridge::handle_deep_link(bridge_state, url, [this] { show_main(); });
  }
  // A later launch brings the window forward even when it carries no link; for the first one, only
  // a link's callback may do so here.
  if (later) show_main();
}

void App::window_resized(int width, int height) {
  auto* desktop = states.try_get<DesktopState>();
  if (desktop == nullptr) return;
  bool floating = false;
  {
    // The lock covers just this reading and is released before the size is saved.
    auto held = desktop->float_state.lock();
    if (!held) return;
    floating = (*held)->has_value();
  }
  // A size taken while floating is not stored, so the next start does not restore the small window
  // as the normal one.
  if (!floating) seams.save_window_size(*this, width, height);
}

void App::window_focus_changed(bool focused) {
  auto* desktop = states.try_get<DesktopState>();
  if (desktop == nullptr) return;
  {
    auto held = desktop->float_state.lock();
    // Opacity follows the focus in float mode only; a normal window is left as it is.
    if (!held || !(*held)->has_value()) return;
  }
  if (main_window() == nullptr) return;
  const double opacity = focused ? 1.0 : 0.3;
  seams.apply_opacity(*this, opacity);
  // Remembered because leave_float passes this value on to set_float().
  if (auto current = desktop->current_opacity.lock()) **current = opacity;
}

// A newly committed page ends the "gone" state, so that its finish counts again.
void App::main_page_committed() { main_page_gone = false; }

void App::main_page_finished() {
  // A finish that is still delivered after the page's process ended must not mark the dead page as
  // loaded.
  if (!main_page_gone) main_page_loaded.store(true);
}

void App::main_page_process_ended(desktop::WebProcessEnd why) {
  // An end that was asked for is no failure and needs neither bookkeeping nor recovery.
  if (why == desktop::WebProcessEnd::requested) return;
  main_page_gone = true;
  main_page_loaded.store(false);
  if (auto* state = states.try_get<storage::StorageState>()) {
    // Storage is told before the checks for a running exit, since that exit may be waiting for the
    // very page that has just gone.
    storage::page_gone(state->shared_from_this(), exit_host);
  }
  // While the application is leaving, or without a window, a reload or a question would serve no
  // one.
  if (loop_ended.load() || (funnel && funnel->proceeding()) || main_window() == nullptr) return;
  switch (page_recovery.ended(why, desktop::PageRecovery::Clock::now())) {
    case desktop::PageRecovery::Step::ignore:
      return;
    case desktop::PageRecovery::Step::reload:
      reload_main_page();
      return;
    case desktop::PageRecovery::Step::ask:
      break;
  }
  auto* shown = dialogs();
  // With no way to ask, the question is answered with "no" at once and the window stays as it is.
  if (shown == nullptr) {
    page_recovery.answered(false);
    return;
  }
  const desktop::Question question = desktop::page_failing_question(page_language());
  // Returns at once; the answer arrives later in the callback, which tells page_recovery first and
  // then reloads, or leaves with code 0.
  shown->ask_without_waiting(question, [this](bool reload) {
    page_recovery.answered(reload);
    if (reload) {
      reload_main_page();
    } else {
      request_exit(0);
    }
  });
}

void App::reload_main_page() {
  auto* window = main_window();
  if (window == nullptr) return;
  window->show_notice(desktop::page_recovery_texts(page_language()).reloaded_notice);
  window->webview().reload();
}

desktop::PageLanguage App::page_language() const {
  auto settings = local_environment::settings();
  // Settings that cannot be read are treated like settings without a locale, leaving the choice to
  // the system language.
  return desktop::page_language(settings ? settings->locale : std::nullopt,
                                desktop::system_language());
}

bool App::devtools() const { return desktop::menus::wants_devtools(argv); }

desktop::menus::ApplicationMenu App::application_menu() const {
  const std::string product = context ? context->config.display_name() : "";
  const std::string version = context ? context->package.version.to_string() : "";
  return desktop::menus::application_menu(product, version, devtools());
}

void App::menu_item(std::string_view id) {
  // Handled before the window is looked up, so quitting works without one. Ids not named here do
  // nothing.
  if (id == desktop::menus::kQuit) {
    request_exit(0);
    return;
  }
  auto* window = main_window();
  if (window == nullptr) return;
  if (id == desktop::menus::kHide) {
    window->hide();
  } else if (id == desktop::menus::kToggleDevtools) {
    auto& view = window->webview();
    if (view.inspector_open()) {
      view.close_inspector();
    } else {
      view.open_inspector();
    }
  }
}

bool App::grant_media(const desktop::MediaRequest& request) {
  auto* media = states.try_get<MediaPermissions>();
  // Until the permissions are registered, camera and microphone are refused.
  if (media == nullptr) return false;
  return desktop::grant_user_media(request, {.camera = media->camera.load(),
                                             .microphone = media->microphone.load()});
}

common::Status App::external(std::string_view url) { return desktop::external(url, open_uri); }

boost::asio::awaitable<bool> App::ask(desktop::Question question) {
  auto show = [this, question = std::move(question)] {
    auto* shown = dialogs();
    // Runs on the main thread; missing dialogs count as "no".
    return shown != nullptr && shown->ask(question);
  };
  const auto answer = co_await desktop::call_on_main(std::move(show));
  // An answer that never came is "no" too, so only a clear consent gives true.
  co_return answer && *answer;
}

common::Status App::show_main_and_evaluate(std::string script) {
  // Before the window has been created there is no page to run the script in, and that counts as
  // success.
  if (!main_window_created.load()) return {};
  auto start = [this, script = std::move(script)](desktop::MainReply<common::Status> reply) {
    auto* window = main_window();
    // The window may have closed before this ran on the main thread. A reply is still due, because
    // the caller is waiting for it.
    if (window == nullptr) {
      reply({});
      return;
    }
    show_main();
    window->webview().evaluate_checked(script,
                                       [reply](common::Status status) { reply(std::move(status)); });
  };
  auto outcome = desktop::wait_on_main<common::Status>(std::move(start));
  // No outcome means that the reply never came, which is reported as the loop having ended.
  if (!outcome) return common::fail(std::string(kLoopEnded));
  return std::move(*outcome);
}

void register_states(App& app) {
  // The same object goes to the registered states, the runtime's dependencies and the bridge
  // ports, so a scope registered through one is found by the others.
  auto access = std::make_shared<paths::directory_access::DirectoryAccessState>();
  auto runtime_state = std::make_shared<node_runtime::sessions::RuntimeState>();
  app.states.manage(access);
  app.states.manage(runtime_state);
  app.states.manage(std::make_shared<local_environment::EnvironmentState>());
  auto bridge_state = std::make_shared<bridge::BridgeState>();
  app.states.manage(bridge_state);
  auto browser_state = std::make_shared<browser::BrowserState>();
  app.states.manage(browser_state);
  app.states.manage(std::make_shared<MediaPermissions>());
  app.states.manage(std::make_shared<DesktopState>());

  app.runtime_state = runtime_state;
  auto services = node_runtime::default_services();
  // Set before the services are moved into a const object, after which they can no longer be
  // changed through it.
  services.displays = [] { return capture::display_environment(); };
  app.runtime = std::make_shared<const node_runtime::Dependencies>(node_runtime::Dependencies{
      *runtime_state, *access,
      std::make_shared<const node_runtime::Services>(std::move(services))});
  // The application handle outlives the runtime, whose io threads run the bridge's ports.
  bridge_state->set_ports(bridge_ports(
      app.runtime, runtime_state, access,
      [&app](local_environment::Request request) { return environment_command(app, std::move(request)); },
      nullptr, folder_dialog(app), nullptr, browser_state,
      browser::DebuggingHooks{.copy_text = [&app](std::string_view text) { return app.copy_text(text); }}));
}

}  // namespace app
