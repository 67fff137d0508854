// Round trips per second through the IPC transport, in a real WebKitGTK web view: a small
// JSON command, and a 1 MiB raw body sent and answered raw. Needs a display; run it as
//   xvfb-run -a dbus-run-session -- build/release/bench/ipc/bench_ipc
#include <benchmark/benchmark.h>
#include <glib.h>
#include <unistd.h>

#include <iostream>

#include "context/context.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/ipc.hpp"
#include "desktop/shell.hpp"
#include "desktop/shim.hpp"

namespace {

constexpr int kBatch = 100;

constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
const I = window.__QVX_INTERNALS__;
const big = new Uint8Array(1 << 20).map((_, i) => i & 255);
window.runSmall = async (n) => {
  for (let i = 0; i < n; i++) await I.invoke("bridge_info", {retry: false});
  await I.invoke("desktop_call", {name: "done", data: null});
};
window.runRaw = async (n) => {
  let bytes = 0;
  for (let i = 0; i < n; i++) bytes += (await I.invoke("storage_batch_raw", big)).byteLength;
  await I.invoke("desktop_call", {name: "done", data: bytes});
};
</script></body></html>)HTML";

desktop::Window* g_window = nullptr;
bool g_done = false;

void run_batch(std::string_view script) {
  g_done = false;
  g_window->webview().evaluate(script);
  while (!g_done) g_main_context_iteration(nullptr, TRUE);
}

void small_command(benchmark::State& state) {
  const std::string script = "runSmall(" + std::to_string(kBatch) + ")";
  for (auto _ : state) run_batch(script);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel("round trips");
}

void raw_mebibyte(benchmark::State& state) {
  const int n = 10;
  const std::string script = "runRaw(" + std::to_string(n) + ")";
  for (auto _ : state) run_batch(script);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * 2 * (1 << 20));
  state.SetLabel("round trips of 1 MiB each way");
}

BENCHMARK(small_command)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(raw_mebibyte)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto ctx = context::build([](std::string_view path) {
    if (path == "/index.html") return context::AssetResponse{200, "text/html; charset=utf-8", {}, std::string(kPage)};
    return desktop::placeholder_asset(path);
  });
  desktop::ipc::Router router(ctx.authority);
  router.set_app_handler([](desktop::ipc::Invocation& call) {
    if (call.command() == "bridge_info") {
      auto retry = call.optional<bool>("retry");
      call.resolve(nullptr);
    } else if (call.command() == "storage_batch_raw") {
      call.resolve_raw(call.request().body);
    } else if (call.command() == "desktop_call") {
      g_done = true;
      call.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  });
  desktop::Shell* shell_ptr = nullptr;
  bool started = false;
  desktop::Shell shell("ai.quorvane.bench.ipc" + std::to_string(getpid()),
                       {.setup = [&] {
                          desktop::WindowSpec spec;
                          spec.label = "main";
                          spec.title = "ipc benchmark";
                          spec.url = std::string(desktop::kAppPage);
                          spec.all_frames_script = std::string(desktop::ipc::page_shim());
                          desktop::WebViewHooks hooks;
                          hooks.load_finished = [&] {
                            if (started) return;
                            started = true;
                            benchmark::RunSpecifiedBenchmarks();
                            shell_ptr->quit(0);
                          };
                          g_window = &shell_ptr->create_window(spec, std::move(hooks));
                          g_window->show();
                        },
                        .later_launch = nullptr,
                        .exit_requested = [&](int) { shell_ptr->quit(1); },
                        .exiting = nullptr});
  shell_ptr = &shell;
  shell.serve(ctx.assets, [&](desktop::ipc::Request request, std::shared_ptr<desktop::ipc::ScriptSink> sink,
                              desktop::ipc::Resolver resolve) {
    router.handle(std::move(request), std::move(sink), std::move(resolve));
  });
  if (auto built = shell.build(); !built) {
    std::cerr << built.error() << '\n';
    return 1;
  }
  return shell.run({"bench_ipc"});
}
