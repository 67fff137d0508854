// The IPC transport end to end: a page served from the app scheme calls commands through the
// page shim in a real WebKitGTK web view.
#include <gtest/gtest.h>


#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "context/context.hpp"
#include "desktop/app_scheme.hpp"
#include "desktop/ipc.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/script_dialogs.hpp"
#include "desktop/shell.hpp"
#include "desktop/shim.hpp"

namespace {

// Runs a page in a real web view and checks what its script saw. The page makes one call after
// another, gathers the outcomes in `results` and hands that object back through `desktop_call`; a
// caught exception lands in `failure`. On the host side a router with scripted handlers answers
// the calls, while window hooks record dialogs and new-window URLs. The report ends the main loop,
// and the expectations are compared after that. The handlers' answers are canned, so page script,
// handler and expectations have to change together.
constexpr std::string_view kPage = R"HTML(<!doctype html><html><body><script>
const I = window.__QVX_INTERNALS__;
const results = {};
function channel(onmessage) {
  let next = 0;
  const early = new Map();
  let id;
  return new Promise((resolve) => {
    id = I.transformCallback((m) => {
      early.set(m.index, m);
      while (early.has(next)) {
        const item = early.get(next);
        early.delete(next);
        if (item.end) { I.unregisterCallback(id); resolve(); return; }
        onmessage(item.message);
        next++;
      }
    });
    channel.last = "__CHANNEL__:" + id;
  });
}
(async () => {
  try {
    const buf = await I.invoke("capture_frame", {source: "screen:1", width: 320});
    results.raw = buf instanceof ArrayBuffer ? Array.from(new Uint8Array(buf)) : "not an ArrayBuffer";
    const messages = [];
    const done = channel((m) => messages.push(m));
    const path = await I.invoke("download_update", {url: "https://example.com/a.deb", filename: "a.deb", onProgress: channel.last});
    await done;
    results.channel = messages;
    results.path = path;
    try { await I.invoke("storage_batch", {operations: []}); results.error = "resolved"; }
    catch (e) { results.error = (typeof e) + ":" + e; }
    try { await I.invoke("plugin:dialog|open", {}); results.acl = "resolved"; }
    catch (e) { results.acl = e; }
    results.raw_echo = Array.from(new Uint8Array(await I.invoke("storage_batch_raw", new Uint8Array([0, 1, 254, 255]))));
    const events = [];
    const handler = I.transformCallback((e) => events.push(e));
    const eventId = await I.invoke("plugin:event|listen", {event: "ping", target: {kind: "Any"}, handler});
    await I.invoke("bridge_info", {});
    results.events = events.map((e) => ({event: e.event, payload: e.payload, same: e.id === eventId}));
    results.iframe = await new Promise((resolve) => {
      window.onmessage = (e) => resolve(e.data);
      const f = document.createElement("iframe");
      f.sandbox = "allow-scripts";
      f.srcdoc = "<script>parent.postMessage('shim:' + typeof window.__QVX_INTERNALS__, '*');" +
        "fetch('qvxipc://localhost/bridge_info', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})" +
        ".then(r => r.text().then(t => parent.postMessage(r.status + ' ' + t, '*')), e => parent.postMessage('failed ' + e, '*'));<\/script>";
      let first = true;
      window.onmessage = (e) => {
        if (first) { first = false; results.iframe_shim = e.data; return; }
        resolve(e.data);
      };
      document.body.appendChild(f);
    });
    results.confirm = [confirm("第一个问题"), confirm("第二个问题")];
    alert("提示内容");
    const link = document.createElement("a");
    link.id = "external";
    link.href = "https://example.com/docs";
    link.target = "_blank";
    document.body.appendChild(link);
    await I.invoke("project_directory_open", {});  // the host clicks the link (a user gesture)
    await new Promise((resolve) => setTimeout(resolve, 500));
    results.opened = location.href;
  } catch (e) {
    results.failure = String(e);
  }
  await I.invoke("desktop_call", {name: "report", data: results});
})();
</script></body></html>)HTML";

// Keeps what the host side observed in members, because the router, shell and web view are locals
// of run_page() and are gone by the time the test body compares results.
class IpcInWebView : public testing::Test {
 protected:
  // Blocks in the shell's main loop until the page reports or the watchdog gives up. ASSERT_TRUE
  // inside it leaves just this method, so the test body still has to check that `report` was
  // filled.
  void run_page() {
    auto ctx = context::build([](std::string_view path) {
      if (path == "/index.html") {
        return context::AssetResponse{200, "text/html; charset=utf-8", {}, std::string(kPage)};
      }
      return desktop::placeholder_asset(path);
    });
    desktop::ipc::Router router(ctx.authority);
    desktop::ipc::EventHub events;
    events.install(router);
    // The handler and the window callbacks need the shell, which is constructed after the handler
    // is set. They capture this pointer by reference, so it must be assigned before build() or
    // run() can trigger any of them.
    desktop::Shell* shell_ptr = nullptr;
    router.set_app_handler([&](desktop::ipc::Invocation& call) {
      const auto& c = call.command();
      if (c == "capture_frame") {
        // The byte 0xff cannot occur in UTF-8 text, so the page gets [1,2,255] only if the answer
        // travels as raw bytes and arrives as an ArrayBuffer.
        call.resolve_raw(std::string("\x01\x02\xff", 3));
      } else if (c == "download_update") {
        // The page passes the channel as a string, "__CHANNEL__:" followed by its callback id,
        // under the argument key `onProgress`.
        auto progress = call.channel("onProgress");
        if (!progress) {
          call.reject(progress.error());
          return true;
        }
        // Delivered from another thread, as command tasks do.
        std::thread([progress = *progress, call = std::make_shared<desktop::ipc::Invocation>(std::move(call))] {
          // The three messages take indices 0 to 2 and close() sends the end mark at index 3. The
          // page puts them in order by index and awaits both the path and the end mark, so it does
          // not matter whether the messages or the answer get there first.
          for (int i = 0; i < 3; ++i) (void)progress.send(boost::json::value{{"downloaded", i}});
          progress.close();
          call->resolve("/tmp/a.deb");
        }).detach();
      } else if (c == "storage_batch") {
        // The text must reach the page as a plain string, not an Error object; the page prefixes
        // it with its typeof to show that.
        call.reject("存储失败：磁盘已满");
      } else if (c == "storage_batch_raw") {
        auto bytes = call.bytes("bad bytes");
        call.resolve_raw(bytes ? *bytes : "");
      } else if (c == "bridge_info") {
        // Both events are emitted before the call is resolved, because the page reads its
        // collected events as soon as `bridge_info` answers. Nobody listens for `other`, so it
        // must not show up in the report.
        events.emit("ping", boost::json::value{{"n", 1}});
        events.emit("other", nullptr);
        call.resolve(nullptr);
      } else if (c == "project_directory_open") {
        // Clicks the link from the host while the page's call is still open. The page then waits
        // 500 ms before reading location.href, which leaves time for a wrong navigation to show.
        shell_ptr->find_window("main")->webview().evaluate("document.getElementById('external').click()");
        call.resolve(nullptr);
      } else if (c == "desktop_call") {
        auto data = call.get<boost::json::value>("data");
        // If `data` cannot be read, the error text is stored instead. The report is then a string,
        // the watchdog still sees an answer, and the test's is_object() assertion prints the
        // reason.
        report = data ? *data : boost::json::value(data.error());
        call.resolve(true);
        shell_ptr->quit(0);
      } else {
        // False tells the router that the app has no such command.
        return false;
      }
      return true;
    });

    // The process id makes the id differ between test processes that run at the same time.
    desktop::Shell shell("ai.quorvane.test.ipc" + std::to_string(getpid()),
                         {.setup = [&] {
                            desktop::WindowSpec spec;
                            spec.label = "main";
                            spec.title = "ipc test";
                            spec.url = std::string(desktop::kAppPage);
                            // The shim is handed over for all frames, yet the sandboxed iframe is
                            // expected to find `__QVX_INTERNALS__` undefined.
                            spec.all_frames_script = std::string(desktop::ipc::page_shim());
                            desktop::WebViewHooks hooks;
                            // Recording the URL is all the hook does here, so the test opens no
                            // browser.
                            hooks.new_window = [&](const std::string& url) { new_windows.push_back(url); };
                            hooks.script_dialog = [&](desktop::ScriptDialogKind kind, std::string_view message) {
                              // Recorded before the dialog runs, so `dialogs` holds the messages
                              // in the order the page raised them, alerts included.
                              dialogs.push_back(std::string(message));
                              // Stands in for real message boxes, which would block the run
                              // waiting for a user. Agreeing to the first question alone yields
                              // [true,false], which shows that each confirm() gets its own answer
                              // and not a constant.
                              struct Scripted : desktop::Dialogs {
                                void alert(std::string_view, std::string_view) override {}
                                bool confirm(std::string_view, std::string_view m) override { return m == "第一个问题"; }
                              } scripted;
                              return desktop::run_script_dialog(kind, message, scripted);
                            };
                            shell_ptr->create_window(spec, std::move(hooks)).show();
                          },
                          .later_launch = nullptr,
                          .exit_requested = [&](int) { shell_ptr->quit(1); },
                          .exiting = nullptr});
    shell_ptr = &shell;
    // Joins the web view to the router under test: each request is passed on with its script sink
    // and resolver, and the router answers through that resolver, possibly later and from another
    // thread.
    shell.serve(ctx.assets, [&](desktop::ipc::Request request, std::shared_ptr<desktop::ipc::ScriptSink> sink,
                                desktop::ipc::Resolver resolve) {
      router.handle(std::move(request), std::move(sink), std::move(resolve));
    });
    ASSERT_TRUE(shell.build());
    // Gives the page 300 steps of 100 ms, about 30 seconds, to report. After that it asks the main
    // thread to quit, so a page that hangs becomes a failed assertion on a null report instead of
    // a stuck test run.
    std::thread watchdog([&] {
      for (int i = 0; i < 300 && report.is_null(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (report.is_null()) desktop::on_main([&] { shell.quit(2); });
    });
    shell.run({"test_desktop_gui"});
    // The thread holds references to `shell` and to the fixture, so it has to finish before this
    // scope ends. Once a report exists it leaves its loop at the next 100 ms check.
    watchdog.join();
  }

  // Null means the page has not reported yet; the watchdog relies on that.
  boost::json::value report;
  std::vector<std::string> new_windows;
  std::vector<std::string> dialogs;
};

TEST_F(IpcInWebView, RawAnswersChannelsErrorsEventsAndForeignFrames) {
  run_page();
  ASSERT_TRUE(report.is_object()) << boost::json::serialize(report);
  const auto& r = report.as_object();
  EXPECT_FALSE(r.contains("failure")) << boost::json::serialize(report);
  EXPECT_EQ(r.at("raw"), boost::json::parse("[1,2,255]"));
  EXPECT_EQ(r.at("channel"), boost::json::parse(R"([{"downloaded":0},{"downloaded":1},{"downloaded":2}])"));
  EXPECT_EQ(r.at("path"), "/tmp/a.deb");
  EXPECT_EQ(r.at("error"), "string:存储失败：磁盘已满");
  EXPECT_EQ(r.at("acl"), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(r.at("raw_echo"), boost::json::parse("[0,1,254,255]"));
  // `same` compares the id inside the event with the one `listen` returned, so a page can match an
  // event to its registration.
  EXPECT_EQ(r.at("events"), boost::json::parse(R"([{"event":"ping","payload":{"n":1},"same":true}])"));
  EXPECT_EQ(r.at("iframe_shim"), "shim:undefined");
  // The iframe calls fetch directly, without the shim. It has to be able to read the status and
  // text of the refusal; a blocked fetch would have posted "failed ..." instead.
  EXPECT_EQ(r.at("iframe"), "400 Command bridge_info not allowed by ACL");
  // confirm() answers synchronously with the box's answer; alert() returns after the box.
  EXPECT_EQ(r.at("confirm"), boost::json::parse("[true,false]"));
  EXPECT_EQ(dialogs, (std::vector<std::string>{"第一个问题", "第二个问题", "提示内容"}));
  // A new window is refused; its URL goes to the hook (the system browser in the shell).
  EXPECT_EQ(r.at("opened"), "qvxapp://localhost/index.html");
  EXPECT_EQ(new_windows, std::vector<std::string>{"https://example.com/docs"});
}

}  // namespace
