// The baseline of the start-up benchmark: one GTK window with one WebKitWebView that loads the
// same placeholder page from the same app scheme, nothing else. Prints the time from process
// entry to the first finished load and exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/page_assets.hpp"
#include "desktop/app_scheme.hpp"

namespace {

// Set during static initialisation, before main runs, so the printed time includes gtk_init, the
// scheme registration and the building of the window.
const auto g_started = std::chrono::steady_clock::now();

void loaded(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  // The signal also fires when a load starts and commits; only the finished event is timed, and it
  // then ends gtk_main so the process exits.
  if (event != WEBKIT_LOAD_FINISHED) return;
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_started).count();
  std::fprintf(stderr, "qvx-startup first-load-ms=%f\n", ms);
  gtk_main_quit();
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  auto answer = app::serve_page(webkit_uri_scheme_request_get_path(request));
  // The bytes below point into this string without copying it, so it has to outlive this function.
  // It sits on the heap, and the free function deletes it when the last reference to the bytes
  // goes.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
  for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // The response takes ownership of the headers, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references: the response holds the stream and the stream holds the
  // bytes, so the body stays alive until WebKit has read it.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  // A view made by webkit_web_view_new uses this default context, so the scheme has to be
  // registered here before the page is loaded.
  WebKitWebContext* ctx = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(ctx, "qvxapp", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(security, "qvxapp");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qvxapp");
  webkit_security_manager_register_uri_scheme_as_local(security, "qvxapp");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(desktop::kAppPage).c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
