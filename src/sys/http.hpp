// A streaming HTTP(S) client on libcurl for the requests the host makes itself: runtime
// downloads and installers, installer updates, remote tool servers and the page's fetch
// plug-in.
//
// A call sends one request and blocks its thread until the answer's body has been handed
// over, the transfer failed or it was cancelled: call it on a thread that may block (the
// runtime's blocking pool, a thread of its own), never on a runtime thread or the main thread.
// A Client holds only its options: it may be shared by any number of threads at once.
//
// TLS is always verified, against the system's certificate store or the CA file of the
// options; there is no way to turn verification off. Only http and https URLs are used, for
// the request and for every redirect. Proxies named by the usual environment variables are
// honoured.
//
// Errors are texts: libcurl's ("<summary>: <detail>", such as "Couldn't connect to server:
// Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server" or "Timeout
// was reached: ..."), the texts of the options (size cap, cancellation), the fixed texts
// below, and whatever a handler returned. A status of 400 or above is not an error here: the
// caller sees it in the head and decides.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace sys::http {

inline constexpr std::string_view kTooLarge = "HTTP 响应超出大小限制";
inline constexpr std::string_view kCancelled = "HTTP 请求已取消";
// Fixed texts; the redirect texts are followed by the refused target.
inline constexpr std::string_view kNotHttpRedirect =
    "redirect to a URL that is not http or https refused: ";
inline constexpr std::string_view kNotHttpsRedirect =
    "redirect to a URL that is not https refused: ";
inline constexpr std::string_view kInvalidUrl = "URL is not http or https: ";
inline constexpr std::string_view kInvalidHeader = "invalid request header";
inline constexpr std::string_view kInvalidMethod = "invalid request method";
inline constexpr std::string_view kNoAnswer = "no answer received from ";

// Header fields as (name, value) pairs, in order; names keep the case they were given or
// received in, and a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// What becomes of an answer with the status 301, 302, 303, 307 or 308 and a Location header.
struct RedirectPolicy {
  enum class Mode {
    refuse,  // the redirect answer is the response itself
    follow,  // the request goes on to the target (rules below)
  };
  Mode mode = Mode::refuse;
  // follow: at most this many redirects in a row are followed.
  int limit = 10;
  // follow: false fails the redirect beyond `limit` with "Number of redirects hit maximum
  // amount: Maximum (<limit>) redirects followed"; true makes that redirect answer the
  // response.
  bool deliver_over_limit = false;
  // follow: a target that is not https fails with kNotHttpsRedirect and the target. Without
  // it, targets other than http and https fail with kNotHttpRedirect and the target.
  bool https_only = false;

  static RedirectPolicy refuse() { return {}; }
  static RedirectPolicy follow(int limit = 10) { return {Mode::follow, limit, false, false}; }
};
// When a redirect is followed, a 303 answer turns the request into a GET (a HEAD stays a
// HEAD), and so does a 301 or 302 answer to a POST; the request body and its Content-Type are
// then dropped. A target on another host or port gets no Authorization, Cookie or
// Proxy-Authorization header. The body of a followed redirect answer is discarded.

struct Options {
  // Time allowed for connecting (each connection); zero: libcurl's own limit (300 s).
  std::chrono::milliseconds connect_timeout{0};
  // Time allowed for the whole call: connecting, every redirect, the answer and its whole
  // body; zero: no limit.
  std::chrono::milliseconds total_timeout{0};
  RedirectPolicy redirects;
  // Sent as User-Agent; empty: no User-Agent header.
  std::string user_agent;
  // Offers the compressions libcurl knows (Accept-Encoding) and hands over the decoded body.
  bool decompress = false;
  // Body bytes (as handed over) allowed at most; one more fails the call with `too_large`,
  // and so does an announced length above it, before the head is handed over.
  std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
  std::string too_large = std::string(kTooLarge);
  // Checked during the whole transfer (at least once a second while nothing arrives); once
  // it is true the call ends with `cancelled`. It must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  std::string cancelled = std::string(kCancelled);
  // A PEM file of the certificate authorities to trust instead of the system's store.
  std::filesystem::path ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent as given, except Host, Content-Length, Transfer-Encoding, Connection, Expect and
  // Accept-Encoding, which the client sets itself. A name that is not an HTTP token or a value
  // holding CR, LF or NUL fails the call with kInvalidHeader.
  Headers headers;
  // The request body. Sent when present, and as an empty body for POST, PUT and PATCH without
  // one. No Content-Type is added when the headers have none.
  std::optional<std::string> body;
};

// The head of the final answer (after the redirects that were followed).
struct Head {
  long status = 0;
  std::string reason;  // the reason phrase of the status line ("OK"), possibly empty
  std::string url;     // the URL that gave this answer
  Headers headers;
  // The announced Content-Length; absent when there is none, or when the body is decoded
  // (Options::decompress) and was sent compressed.
  std::optional<std::uint64_t> length;

  // The value of the first header named `name` (ASCII case ignored), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  Head head;
  std::string body;
};

// Called on the calling thread of Client::send, in this order: `head` once, then `piece` for
// every piece of the body as it arrives, in order (never for an empty piece). An error
// returned by either ends the transfer at once, and the call fails with that text. Either may
// be empty. A handler may block (the transfer waits), but it should watch the cancellation
// flag itself while it does.
struct Handlers {
  std::function<common::Status(const Head&)> head;
  std::function<common::Status(std::string_view piece)> piece;
};

class Client {
 public:
  explicit Client(Options options = {});

  // Sends `request` and streams the answer to `handlers`. Returns the head once the whole
  // body has been handed over. Interim answers (1xx except 101) are skipped.
  common::Result<Head> send(const Request& request, const Handlers& handlers) const;

  // send() that collects the body.
  common::Result<Response> fetch(const Request& request) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace sys::http
