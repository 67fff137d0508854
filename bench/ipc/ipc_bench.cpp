// Round trips per second between the page and the host in a real WebKitGTK web view, for
// each transport WebKitGTK offers for page -> host calls with a body, all in one run:
//   scheme   the custom-scheme POST the host uses (qvxipc://localhost/<command>);
//   message  a script message handler with a reply (window.webkit.messageHandlers.<name>),
//            feeding the same router.
// Each carries a small JSON command and a 1 MiB raw body answered raw. Ends with the figures
// and the ratio of each transport to the scheme POST. Needs a display, no port; run it as
//   xvfb-run -a dbus-run-session -- build/release/bench/ipc/bench_ipc
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "../../tests/support/web_view.hpp"
#include "../support/table.hpp"
#include "context/context.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/ipc.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/shell.hpp"
#include "desktop/shim.hpp"

namespace {

using test_support::view_in;

// Round trips per benchmark iteration of the small commands; starting the script and the closing
// "done" call are spread over them.
constexpr int kBatch = 100;

// Each run function awaits one call before it sends the next, so the figures are sequential round
// trips, not parallel throughput. All of them, the message handler ones too, end with desktop_call
// over the shim's invoke, which is what sets g_done on the host. The 1 MiB body cycles through all
// byte values, so half its bytes take two bytes as UTF-8. toText works in pieces of 32768 because
// a script engine limits how many arguments one apply call may pass.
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
const M = () => window.webkit.messageHandlers.qvxbench;
window.runMsgSmall = async (n) => {
  for (let i = 0; i < n; i++) await M().postMessage({cmd: "bridge_info", args: {retry: false}});
  await I.invoke("desktop_call", {name: "done", data: null});
};
// A typed array reaches the host as an object with one member per byte, so raw bodies
// travel as strings of code points 0..255 each way.
const toText = (u8) => {
  let s = "";
  for (let i = 0; i < u8.length; i += 32768) s += String.fromCharCode.apply(null, u8.subarray(i, i + 32768));
  return s;
};
const fromText = (s) => {
  const u = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);
  return u;
};
window.runMsgRaw = async (n) => {
  let bytes = 0;
  for (let i = 0; i < n; i++) bytes += fromText(await M().postMessage({raw: toText(big)})).byteLength;
  if (bytes !== n * big.length) throw new Error("short answer " + bytes);
  await I.invoke("desktop_call", {name: "done", data: bytes});
};
</script></body></html>)HTML";

// Set in the shell's setup before any script runs; run_batch uses it without a null check.
desktop::Window* g_window = nullptr;
// Cleared by run_batch and set by the router's desktop_call branch, which is how the page reports
// the end of a run.
bool g_done = false;

// Starts the script, then runs the GLib main context itself until the page reports back. The
// benchmarks run inside the load_finished hook, so the outer loop cannot deliver events meanwhile.
// The iteration does not block, so the deadline is still checked when no event arrives.
void run_batch(std::string_view script) {
  g_done = false;
  // The result is ignored: a script that throws never sends "done" and shows up as the timeout
  // below.
  g_window->webview().evaluate_checked(script, [](common::Status) {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!g_done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  // Ends the whole process, since figures from an unfinished run would mean nothing.
  if (!g_done) {
    std::fprintf(stderr, "%.*s did not finish\n", static_cast<int>(script.size()), script.data());
    std::exit(2);
  }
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
  // The factor 2 counts both directions: ten round trips make 10 * 2 * 1048576 = 20971520 bytes
  // per iteration.
  state.SetBytesProcessed(state.iterations() * n * 2 * (1 << 20));
  state.SetLabel("round trips of 1 MiB each way");
}

// Only the 100 measured calls use the message handler; the one closing call still goes through the
// shim.
void message_small(benchmark::State& state) {
  const std::string script = "runMsgSmall(" + std::to_string(kBatch) + ")";
  for (auto _ : state) run_batch(script);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetLabel("round trips");
}

// The time includes turning bytes into text and back, in the page and in the host, because that is
// part of the cost of raw bodies on this transport.
void message_raw(benchmark::State& state) {
  const int n = 10;
  const std::string script = "runMsgRaw(" + std::to_string(n) + ")";
  for (auto _ : state) run_batch(script);
  state.SetItemsProcessed(state.iterations() * n);
  state.SetBytesProcessed(state.iterations() * n * 2 * (1 << 20));
  state.SetLabel("round trips of 1 MiB each way");
}

// Wall-clock time is needed here and below: WebKitGTK runs page script in a separate process,
// whose work the CPU time of this one would miss.
BENCHMARK(small_command)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(raw_mebibyte)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(message_small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(message_raw)->Unit(benchmark::kMillisecond)->UseRealTime();

// Round trips per second of `fn(n)`, the best of `rounds` runs of n round trips.
double rate(std::string_view fn, int n, int rounds) {
  // For example "runSmall(200)"; fn must name one of the functions that kPage puts on window.
  const std::string script = std::string(fn) + "(" + std::to_string(n) + ")";
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run_batch(script);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Keeps the fastest round, which is the least disturbed by other load. 200 round trips in 0.1
    // s give 2000 per second.
    best = std::max(best, n / s);
  }
  return best;
}

// The printed ratios divide the message handler's rate by the scheme's, while the table rows
// divide the other way round, so the two are reciprocals.
void print_figures() {
  const double scheme_small = rate("runSmall", 200, 5);
  const double message_small_rate = rate("runMsgSmall", 200, 5);
  const double scheme_raw = rate("runRaw", 20, 5);
  const double message_raw_rate = rate("runMsgRaw", 20, 5);
  std::printf("small command: scheme POST %.0f/s, message handler %.0f/s, ratio %.2f\n",
              scheme_small, message_small_rate, message_small_rate / scheme_small);
  // A MiB is 1.048576 MB and travels both ways, so 10 round trips per second print as 21 MB/s.
  std::printf("1 MiB raw each way: scheme POST %.1f/s (%.0f MB/s), message handler %.1f/s "
              "(%.0f MB/s), ratio %.2f\n",
              scheme_raw, scheme_raw * 2 * 1.048576, message_raw_rate,
              message_raw_rate * 2 * 1.048576, message_raw_rate / scheme_raw);
  // Rows without a goal: the transport in use beside the other one WebKitGTK offers.
  bench_table::row("page → host call, small JSON command", bench_table::format("%.0f /s", scheme_small),
                   bench_table::format("script message handler %.0f /s", message_small_rate),
                   scheme_small / message_small_rate, "", true);
  bench_table::row("page → host call, 1 MiB raw each way", bench_table::format("%.1f /s", scheme_raw),
                   bench_table::format("script message handler %.1f /s", message_raw_rate),
                   scheme_raw / message_raw_rate, "", true);
}

// Code points 0..255 of UTF-8 `text` as bytes.
std::string latin1_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Joins the low two bits of the lead byte with the six of the next, which ++i consumes. C3
      // A9 gives 0xC0 | 0x29 = 0xE9. The text must be well-formed and stay within code point 255,
      // so the lead is C2 or C3.
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f)));
    }
  }
  return out;
}

// Bytes as the UTF-8 text of code points 0..255 (NUL included).
std::string utf8_of_bytes(std::string_view bytes) {
  std::string out;
  // The worst case is two bytes of text for each input byte, so the string never has to grow.
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // The reverse of latin1_bytes: 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

// The script message handler "qvxbench" with a reply, feeding the same router. It carries no
// origin and no frame: the call is admitted as the app origin's main window.
struct MessageTransport {
  // Not owned; the router must outlive the web views that can still send messages.
  desktop::ipc::Router* router = nullptr;

  // Static because GLib calls it as a plain C function; the transport itself arrives through data.
  // It builds the Request that the router expects, and answers later through the reply object.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<MessageTransport*>(data);
    desktop::ipc::Request request;
    request.origin = "qvxapp://localhost";
    request.window_label = "main";
    request.webview_label = "main";
    // The presence of "raw" picks the binary form; anything else is read as {cmd, args}.
    if (jsc_value_object_has_property(value, "raw")) {
      JSCValue* raw = jsc_value_object_get_property(value, "raw");
      // Fetched as bytes with a length, because the body contains NUL characters that would cut a
      // C string short.
      GBytes* text = jsc_value_to_string_as_bytes(raw);
      gsize size = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(text, &size));
      request.command = "storage_batch_raw";
      request.content_type = "application/octet-stream";
      // Decoding makes its own copy, so the GBytes behind data can be released right after.
      request.body = latin1_bytes(std::string_view(data, size));
      g_bytes_unref(text);
      g_object_unref(raw);
    } else {
      GObject* cmd = G_OBJECT(jsc_value_object_get_property(value, "cmd"));
      gchar* name = jsc_value_to_string(JSC_VALUE(cmd));
      request.command = name;
      g_free(name);
      g_object_unref(cmd);
      JSCValue* args = jsc_value_object_get_property(value, "args");
      gchar* json = jsc_value_to_json(args, 0);
      request.content_type = "application/json";
      // When there is no JSON text for args, the command gets an empty object.
      request.body = json != nullptr ? json : "{}";
      g_free(json);
      g_object_unref(args);
    }
    // The answer may come after this handler has returned, so both the reply and the context need
    // a reference of their own; the main-thread callback drops them once it has answered.
    auto* held = webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // The null argument is the script sink, which this transport does not provide.
    self->router->handle(std::move(request), nullptr, [held, context](desktop::ipc::Response response) {
      // WebKit and JavaScriptCore objects are touched on the main thread only, so the response is
      // moved over there first.
      desktop::on_main([held, context, response = std::move(response)] {
        // Rejects the page's promise, with the response body as the error message.
        if (response.status != 200) {
          webkit_script_message_reply_return_error_message(held, response.body.c_str());
        } else if (response.content_type == desktop::ipc::kOctets) {
          // On the heap, because the GBytes refers to this storage without copying it and deletes
          // the string when its last reference goes. The 1 MiB test body becomes 1.5 MiB of text
          // here.
          auto* text = new std::string(utf8_of_bytes(response.body));
          GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                                     [](gpointer p) { delete static_cast<std::string*>(p); }, text);
          JSCValue* out = jsc_value_new_string_from_bytes(context, bytes);
          g_bytes_unref(bytes);
          webkit_script_message_reply_return_value(held, out);
          g_object_unref(out);
        } else {
          // An empty body is not valid JSON, so it is answered as null.
          JSCValue* out = jsc_value_new_from_json(context, response.body.empty() ? "null" : response.body.c_str());
          webkit_script_message_reply_return_value(held, out);
          g_object_unref(out);
        }
        webkit_script_message_reply_unref(held);
        g_object_unref(context);
      });
    });
    // Tells WebKit that the message is handled and that the reply may follow later.
    return TRUE;
  }

  // Finds the web views by walking GTK's top-level windows, so it must run after the window is
  // created. Windows without a web view are skipped.
  void attach() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      WebKitWebView* view = view_in(GTK_WIDGET(w->data));
      if (view == nullptr) continue;
      WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
      // Connected before the handler is registered, so no message can arrive without a listener.
      // The signal detail must match the registered name, and this must outlive the connection.
      g_signal_connect(manager, "script-message-with-reply-received::qvxbench", G_CALLBACK(on_message), this);
      webkit_user_content_manager_register_script_message_handler_with_reply(manager, "qvxbench", nullptr);
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(windows);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Serves the benchmark page as the application's index; other paths get the placeholder asset.
  auto ctx = context::build([](std::string_view path) {
    if (path == "/index.html") return context::AssetResponse{200, "text/html; charset=utf-8", {}, std::string(kPage)};
    return desktop::placeholder_asset(path);
  });
  desktop::ipc::Router router(ctx.authority);
  router.set_app_handler([](desktop::ipc::Invocation& call) {
    if (call.command() == "bridge_info") {
      // Decoding the argument is part of the timed round trip, though its value does not change
      // the answer.
      auto retry = call.optional<bool>("retry");
      call.resolve(nullptr);
    } else if (call.command() == "storage_batch_raw") {
      // Echoes the body, so each raw round trip carries the same 1 MiB both ways.
      call.resolve_raw(call.request().body);
    } else if (call.command() == "desktop_call") {
      g_done = true;
      call.resolve(nullptr);
    } else {
      // Tells the router that this handler does not know the command.
      return false;
    }
    return true;
  });
  MessageTransport messages{&router};
  // The hooks below need the shell before its constructor has returned, so they go through this
  // pointer, which is filled in before build and run.
  desktop::Shell* shell_ptr = nullptr;
  bool started = false;
  // The process id makes the application id differ between runs, so one that is still open does
  // not take over the new launch.
  desktop::Shell shell("ai.quorvane.bench.ipc" + std::to_string(getpid()),
                       {.setup = [&] {
                          desktop::WindowSpec spec;
                          spec.label = "main";
                          spec.title = "ipc benchmark";
                          spec.url = std::string(desktop::kAppPage);
                          spec.all_frames_script = std::string(desktop::ipc::page_shim());
                          desktop::WebViewHooks hooks;
                          hooks.load_finished = [&] {
                            // The flag is set before the benchmarks start, because they run the
                            // main context themselves and another load event could enter this hook
                            // again.
                            if (started) return;
                            started = true;
                            benchmark::RunSpecifiedBenchmarks();
                            print_figures();
                            // Code 0 is reached only after all figures are printed; an exit
                            // requested earlier ends with 1.
                            shell_ptr->quit(0);
                          };
                          // Must be stored before the page finishes loading, as the load hook
                          // leads straight to run_batch.
                          g_window = &shell_ptr->create_window(spec, std::move(hooks));
                          messages.attach();
                          g_window->show();
                        },
                        .later_launch = nullptr,
                        .exit_requested = [&](int) { shell_ptr->quit(1); },
                        .exiting = nullptr});
  shell_ptr = &shell;
  // Scheme requests enter the same router as the script messages, so the two transports differ
  // only in how a call gets there and back.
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
