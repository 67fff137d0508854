// The embedded page in a real WebKitGTK web view, served from the asset table through
// context::assets::serve on the app scheme, registered the way the shell registers it (secure,
// CORS-enabled, local). Runs under a private X server (tests/gui-run.sh).
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "context/assets/serve.hpp"

namespace context::assets {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Answers one request of the page from the embedded assets, passing on status, type and headers as
// serve() gives them. Without the headers the page would run with no script policy, and the
// injected-script check below would lose its meaning.
void serve_app(WebKitURISchemeRequest* request, gpointer) {
  AppResponse r = serve(embedded_assets(), webkit_uri_scheme_request_get_uri(request));
  const std::size_t length = r.body.size();
  // The body is copied because r is gone when this callback returns, while WebKit reads the stream
  // later. The stream owns the copy and releases it with g_free.
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(r.body.data(), length),
                                                             static_cast<gssize>(length), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, so they are not freed here; the response and
  // stream references are ours and are dropped below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A WebSocket echo server on 127.0.0.1 (ephemeral port) that records the Origin header.
class EchoServer {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor already
  // listens before the thread starts, so an early client just queues. Starting the thread in the
  // body means that mutex_ and origin_, declared after it, already exist.
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    beast::error_code ec;
    acceptor_.close(ec);
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::optional<std::string> origin() {
    std::lock_guard lock(mutex_);
    return origin_;
  }

 private:
  // Serves a single connection with blocking calls on the server thread and returns at the first
  // error, which includes the client closing the socket.
  void run() {
    beast::error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(socket, buffer, request, ec);
    if (ec) return;
    {
      std::lock_guard lock(mutex_);
      // Stored before the handshake is answered, so a client that has received its echo can rely
      // on origin() being set. A request without the header stores an empty string, not nullopt.
      origin_ = std::string(request[http::field::origin]);
    }
    websocket::stream<tcp::socket> ws(std::move(socket));
    // Takes the request already read above; the plain accept would wait for a second one.
    ws.accept(request, ec);
    while (!ec) {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) break;
      ws.text(true);
      ws.write(message.data(), ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mutex_;
  std::optional<std::string> origin_;
};

class EmbeddedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart. The variables below are set before GTK starts,
    // since GLib remembers the user directories from their first use.
    const auto home = std::filesystem::temp_directory_path() /
                      ("qvx-page-webview-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home / "cache");
    home_ = home;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    // Fails when there is no display. GoogleTest then skips the test body but still runs TearDown,
    // which is why that checks the pointers for null.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // An ephemeral context keeps website data in memory, so each test starts with empty storage.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "qvxapp", serve_app, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, "qvxapp");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvxapp");
    webkit_security_manager_register_uri_scheme_as_local(security, "qvxapp");
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    // Turns the floating reference into one the fixture owns, so the view outlives the destruction
    // of its window in TearDown and is released there.
    g_object_ref_sink(view_);
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
  }

  void TearDown() override {
    if (window_ != nullptr) gtk_widget_destroy(window_);
    if (view_ != nullptr) g_object_unref(view_);
    if (context_ != nullptr) g_object_unref(context_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Runs `body` as an async function in the page and answers its result as JSON text, or
  // "ERROR: <message>".
  std::string call(const std::string& body) {
    struct Out {
      bool done = false;
      std::string text;
    } out;
    // JSON text keeps types apart: a returned string v1 arrives with its quotes, the number 7 as 7
    // and a boolean as true. The inner async function lets a body use both await and return.
    const std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(
        view_, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Out*>(data);
          GError* error = nullptr;
          // A null value means that the script threw or its promise was rejected; the message then
          // becomes the ERROR text.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            out->text = std::string("ERROR: ") + (error != nullptr ? error->message : "unknown");
            if (error != nullptr) g_error_free(error);
          } else {
            char* s = jsc_value_to_string(value);
            out->text = s != nullptr ? s : "";
            g_free(s);
            g_object_unref(value);
          }
          out->done = true;
        },
        &out);
    // The callback runs from the main loop on this same thread, so the loop has to be turned here
    // for the result to arrive.
    pump([&] { return out.done; });
    return out.text;
  }

  // Iterates the main loop until `ready` or 20 s passed.
  template <class F>
  bool pump(F ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      g_main_context_iteration(nullptr, FALSE);
      // Sleeps just when nothing is pending, so waiting does not keep a core busy and queued
      // events are not delayed.
      if (!g_main_context_pending(nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Loads `url` and waits until the page mounted the view `view`.
  void open(const std::string& url, const std::string& view) {
    webkit_web_view_load_uri(view_, url.c_str());
    const std::string probe = "return document.querySelector('[data-view=\"" + view + "\"]') !== null;";
    // Loading returns at once, so the probe is repeated; an error from a page not yet ready is
    // simply not "true". Each probe pumps the loop with its own 20 s limit, so this wait can last
    // almost 40 s.
    const bool mounted = pump([&] { return call(probe) == "true"; });
    // A failed ASSERT leaves just this helper, so the tests wrap open() in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    ASSERT_TRUE(mounted) << "the page did not mount " << view << " from " << url;
  }

  std::filesystem::path home_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
};

TEST_F(EmbeddedPage, MountsUnderThePolicyWithItsInlineScript) {
  ASSERT_NO_FATAL_FAILURE(open("qvxapp://localhost/index.html?theme=dark#/settings", "settings"));
  EXPECT_EQ(call("return location.origin;"), "\"qvxapp://localhost\"");
  EXPECT_EQ(call("return document.documentElement.classList.contains('dark');"), "true");
  EXPECT_EQ(call("return JSON.parse(localStorage.getItem('app_setting')).data.style.theme;"), "\"dark\"");
  EXPECT_EQ(call("return document.querySelector('.loading-wrap') === null;"), "true");
  EXPECT_EQ(call("return document.title.startsWith('Tessaly AI - 客户端 - ');"), "true");
  // An inline script without a digest in the policy does not run.
  EXPECT_EQ(call("const s = document.createElement('script');"
                 "s.textContent = 'window.__qvxInjected = 1';"
                 "document.head.appendChild(s);"
                 "await new Promise(r => setTimeout(r, 50));"
                 "return window.__qvxInjected === undefined;"),
            "true");
  // A missing module is answered with the shell as HTML, which the web view refuses.
  EXPECT_EQ(call("try { await import('./assets/not-there-1.js'); return 'loaded'; }"
                 "catch (e) { return 'refused'; }"),
            "\"refused\"");
  // The status is 200 even for an absent file, so the content type is what tells the shell from a
  // script.
  EXPECT_EQ(call("const r = await fetch('./assets/not-there-2.js');"
                 "return [r.status, r.headers.get('content-type')];"),
            "[200,\"text/html\"]");
}

// The top window makes its bridge client while starting, before the application mounts, so
// the page's frames find it instead of "主页面连接模块尚未初始化…"; nothing connects yet.
TEST_F(EmbeddedPage, TheTopWindowOwnsTheBridgeClientFromStartUp) {
  ASSERT_NO_FATAL_FAILURE(open("qvxapp://localhost/index.html#/settings", "settings"));
  EXPECT_EQ(call("const c = window.__QVX_BRIDGE_CLIENT__;"
                 "return c !== undefined && c.host === window && c.connected === false;"),
            "true");
}

TEST_F(EmbeddedPage, StorageAndLoopbackWebSocketWorkFromTheAppOrigin) {
  EchoServer server;
  ASSERT_NO_FATAL_FAILURE(open("qvxapp://localhost/index.html#/", "chat"));
  EXPECT_EQ(call("localStorage.setItem('qvx-probe', 'v1'); return localStorage.getItem('qvx-probe');"), "\"v1\"");
  // Waits for the write transaction to complete before reading in a second one, so the 7 comes
  // from stored data.
  EXPECT_EQ(call(R"js(
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open('qvx-probe', 1);
        open.onupgradeneeded = () => open.result.createObjectStore('s');
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      await new Promise((resolve, reject) => {
        const tx = db.transaction('s', 'readwrite');
        tx.objectStore('s').put({ n: 7 }, 'k');
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      return await new Promise((resolve, reject) => {
        const get = db.transaction('s').objectStore('s').get('k');
        get.onsuccess = () => resolve(get.result.n);
        get.onerror = () => reject(get.error);
      });)js"),
            "7");
  const std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  // Closing after the echo ends the read loop in run(), which lets the server's destructor join
  // its thread. A connection error resolves to 'error', so the comparison fails at once instead of
  // after the time limit.
  EXPECT_EQ(call("const ws = new WebSocket('" + url + "');"
                 "return await new Promise((resolve) => {"
                 "  ws.onopen = () => ws.send('hello');"
                 "  ws.onmessage = (e) => { resolve(e.data); ws.close(); };"
                 "  ws.onerror = () => resolve('error');"
                 "});"),
            "\"hello\"");
  // The Origin header WebKitGTK sends for the app scheme, which the bridge must accept.
  EXPECT_EQ(server.origin(), "qvxapp://localhost");
}

}  // namespace
}  // namespace context::assets
