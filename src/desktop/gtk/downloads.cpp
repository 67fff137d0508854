/*
 * Reports the downloads of one web view through two callbacks. on_download_started attaches a
 * Tracked record to each download the watched view starts and connects its signals;
 * on_decide_destination then asks for a path and marks the download as recorded, and on_finished
 * reports the outcome of recorded downloads. The records hold the hooks weakly and DownloadWatch
 * owns them, so destroying the watch silences downloads in flight, and one that has yet to ask for
 * its destination is cancelled.
 */
#include "desktop/gtk/downloads.hpp"

#include <atomic>
#include <utility>

namespace desktop::gtk {

struct DownloadWatch::Hooks {
  WebKitWebView* view;
  Requested requested;
  Finished finished;
};

namespace {

// Shared by all watches in the process, so ids do not repeat between views.
std::atomic<std::uint64_t> g_next_id{1};

// What one download carries (as object data) until it is finalised.
struct Tracked {
  std::weak_ptr<DownloadWatch::Hooks> hooks;
  std::uint64_t id = 0;
  // Set once a destination is accepted. A refused or cancelled request leaves it false, so it gets
  // no finished report.
  bool recorded = false;
  bool failed = false;
};

constexpr const char* kTracked = "qvx-download";

Tracked* tracked(WebKitDownload* download) {
  return static_cast<Tracked*>(g_object_get_data(G_OBJECT(download), kTracked));
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer) {
  Tracked* t = tracked(download);
  auto hooks = t != nullptr ? t->hooks.lock() : nullptr;
  if (!hooks) {
    webkit_download_cancel(download);
    return TRUE;
  }
  const auto file = hooks->requested(t->id, suggested != nullptr ? suggested : "");
  // A refusal and a path that cannot become a URI (g_filename_to_uri needs an absolute one) both
  // leave null and cancel the download.
  gchar* uri = file ? g_filename_to_uri(file->c_str(), nullptr, nullptr) : nullptr;
  if (uri == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  t->recorded = true;
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

void on_failed(WebKitDownload* download, GError*, gpointer) {
  if (Tracked* t = tracked(download)) t->failed = true;
}

// WebKit reports a download whose connection ended early as finished. A body that was sent
// as it is (no content coding) must have the length the server announced.
bool cut_short(WebKitDownload* download) {
  WebKitURIResponse* response = webkit_download_get_response(download);
  if (response == nullptr) return false;
  const guint64 announced = webkit_uri_response_get_content_length(response);
  if (announced == 0) return false;  // unknown
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  const char* coding =
      headers != nullptr ? soup_message_headers_get_one(headers, "Content-Encoding") : nullptr;
  if (coding != nullptr && g_ascii_strcasecmp(coding, "identity") != 0) return false;
  // With 1000 bytes announced and 600 received the download counts as cut short.
  return webkit_download_get_received_data_length(download) != announced;
}

void on_finished(WebKitDownload* download, gpointer) {
  Tracked* t = tracked(download);
  if (t == nullptr || !t->recorded) return;
  // Cleared before the callback runs, so a repeated signal reports nothing.
  t->recorded = false;
  // WebKit emits "failed" before "finished", so the flag is already set here.
  const bool succeeded = !t->failed && !cut_short(download);
  if (auto hooks = t->hooks.lock()) hooks->finished(t->id, succeeded);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& hooks = *static_cast<std::shared_ptr<DownloadWatch::Hooks>*>(data);
  // The signal belongs to the web context, which other views may share.
  if (webkit_download_get_web_view(download) != hooks->view) return;
  auto* t = new Tracked{hooks, g_next_id.fetch_add(1), false, false};
  g_object_set_data_full(
      G_OBJECT(download), kTracked, t, +[](gpointer p) { delete static_cast<Tracked*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(on_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_finished), nullptr);
}

}  // namespace

DownloadWatch::DownloadWatch(WebKitWebView* view, Requested requested, Finished finished)
    : hooks_(std::make_shared<Hooks>(Hooks{view, std::move(requested), std::move(finished)})),
      context_(WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_view_get_context(view)))) {
  handler_ =
      g_signal_connect(context_, "download-started", G_CALLBACK(on_download_started), &hooks_);
}

DownloadWatch::~DownloadWatch() {
  // The handler's data points at hooks_, so it must be disconnected before that member is
  // destroyed.
  g_signal_handler_disconnect(context_, handler_);
  g_object_unref(context_);
}

}  // namespace desktop::gtk
