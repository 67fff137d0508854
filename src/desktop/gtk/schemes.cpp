// The app scheme (kAppScheme, the page's files) and the IPC scheme (ipc::kScheme, one POST per
// call) of the GTK backend's web views.
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_scheme.hpp"
#include "desktop/gtk/shell.hpp"
#include "desktop/ipc_types.hpp"
#include "desktop/main_thread.hpp"

namespace desktop {

namespace {

using gtk::GObjectPtr;

GInputStream* stream_of(std::string bytes) {
  // The bytes borrow this string's buffer instead of copying it, and the free function deletes the
  // string once the last reference to them is gone. The pointer is taken after the move to the
  // heap because a short string keeps its characters inside the object.
  auto* owned = new std::string(std::move(bytes));
  GBytes* gbytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  g_bytes_unref(gbytes);
  return stream;
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  // Read before the body is moved away in the next statement.
  const auto size = static_cast<gint64>(body.size());
  GObjectPtr<GInputStream> stream(stream_of(std::move(body)));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!content_type.empty()) soup_message_headers_replace(h, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The answer of one IPC call; finishes the WebKit request once, on the main thread. A call
// whose answer is dropped unanswered is finished with an error.
struct PendingCall {
  // Takes a reference of its own, since the answer may come after the scheme handler has returned;
  // the destructor gives it back.
  explicit PendingCall(WebKitURISchemeRequest* r, std::string origin)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), origin(std::move(origin)) {}
  // May run on whichever thread drops the last resolver, so the WebKit work is posted to the main
  // thread. The lambdas capture copies, because this object is gone by the time they run. An
  // answered call only has its reference released here.
  ~PendingCall() {
    if (!answered) {
      auto* r = request;
      auto o = origin;
      on_main([r, o] {
        finish(r, 400, std::string(ipc::kText), cors(o), "IPC call was dropped without an answer");
        g_object_unref(r);
      });
    } else {
      auto* r = request;
      on_main([r] { g_object_unref(r); });
    }
  }
  static std::vector<std::pair<std::string, std::string>> cors(const std::string& origin) {
    // The caller's origin is echoed back, and a request without an Origin header gets "*".
    return {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
            {"Access-Control-Allow-Methods", "POST, OPTIONS"},
            {"Access-Control-Allow-Headers", "*"},
            {"Cache-Control", "no-store"}};
  }
  WebKitURISchemeRequest* request;
  std::string origin;
  // Set by the first answer with an atomic exchange, so answers racing on different threads finish
  // the request once.
  std::atomic<bool> answered{false};
};

void serve_app(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Keeps the request alive until the asset callback has finished it, which may be after this
  // handler returns.
  auto* held = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  serve_asset(impl->assets, path != nullptr ? path : "/", [held](context::AssetResponse answer) {
    finish(held, answer.status, answer.content_type, answer.headers, std::move(answer.body));
    g_object_unref(held);
  });
}

void serve_ipc(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  ipc::Request call;
  if (headers != nullptr) {
    soup_message_headers_foreach(
        headers,
        +[](const char* name, const char* value, gpointer out) {
          // Names are stored in lower case because HTTP header names ignore case and the lookups
          // below use lower-case names: "Content-Type" is stored as "content-type".
          std::string lower(name);
          for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
          static_cast<ipc::Request*>(out)->headers.emplace_back(std::move(lower), value);
        },
        &call);
  }
  call.origin = std::string(call.header("origin"));
  call.content_type = std::string(call.header("content-type"));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // A CORS preflight is answered here with 204 and the permission headers; it does not reach the
  // IPC handler and needs no PendingCall.
  if (method != nullptr && g_strcmp0(method, "OPTIONS") == 0) {
    finish(request, 204, "", PendingCall::cors(call.origin), "");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  call.command = ipc::decode_command(path != nullptr ? path : "");
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    // The body is read synchronously in pieces of at most 65536 bytes, so one of 150000 bytes
    // takes at least three reads.
    char buffer[65536];
    gssize n;
    while ((n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr)) > 0) {
      call.body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  std::shared_ptr<ipc::ScriptSink> sink;
  // Without a view, or for one that is no WebWindow, the labels stay empty or the sink stays null,
  // and the call is still passed on.
  if (view != nullptr) {
    if (const char* label = gtk::WebWindow::label_of(view)) {
      call.window_label = label;
      call.webview_label = label;
    }
    if (auto* window = gtk::WebWindow::of(view)) sink = window->sink();
  }
  // Shared by all copies of the resolver. When the last copy goes without having answered, the
  // destructor sends the 400.
  auto pending = std::make_shared<PendingCall>(request, call.origin);
  ipc::Resolver resolve = [pending](ipc::Response response) {
    // Later answers are ignored.
    if (pending->answered.exchange(true)) return;
    // Capturing pending keeps the request referenced until the queued answer has been sent; the
    // destructor, and with it the release, comes after that.
    on_main([pending, response = std::move(response)]() mutable {
      finish(pending->request, response.status, response.content_type,
             PendingCall::cors(pending->origin), std::move(response.body));
    });
  };
  if (!impl->ipc) {
    resolve(ipc::Response::error("IPC is not available"));
    return;
  }
  impl->ipc(std::move(call), std::move(sink), std::move(resolve));
}

}  // namespace

void Shell::Impl::register_schemes() {
  // Guards against a second registration of the same schemes on the default context.
  if (schemes_registered) return;
  schemes_registered = true;
  WebKitWebContext* ctx = webkit_web_context_get_default();
  const std::string app_scheme(kAppScheme);
  const std::string ipc_scheme(ipc::kScheme);
  // The context keeps this bare pointer as the handlers' data, with no destroy notify, so the Impl
  // must outlive any request to either scheme.
  webkit_web_context_register_uri_scheme(ctx, app_scheme.c_str(), serve_app, this, nullptr);
  webkit_web_context_register_uri_scheme(ctx, ipc_scheme.c_str(), serve_ipc, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  for (const auto& scheme : {app_scheme, ipc_scheme}) {
    // Secure keeps WebKit from treating the schemes as insecure content. CORS-enabled lets a page
    // send cross-origin requests to them, which a call from an app-scheme page to the IPC scheme
    // is.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  // Display-isolated, not local: only pages of the app scheme may show its files, and WebKit
  // refuses every worker to a page of a local scheme (even a packaged file of its own origin).
  webkit_security_manager_register_uri_scheme_as_display_isolated(security, app_scheme.c_str());
}

}  // namespace desktop
