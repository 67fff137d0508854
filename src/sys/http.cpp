/*
 * Runs HTTP requests on libcurl's easy interface and follows redirects itself, so that its own
 * policy applies to each hop. Client::send() builds a Transfer, whose run() checks the request and
 * then loops: perform() makes one exchange, and next_hop() rewrites the request if a redirect is
 * to be followed. During perform() libcurl calls on_header(), on_body() and on_progress() on the
 * same thread; end_of_head() decides whether an answer is skipped, followed or delivered. The
 * callbacks can only tell libcurl to stop, so they leave the error text in failure_ for perform()
 * to return.
 */
#include "sys/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

namespace sys::http {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  // Clients may start on several threads at once; call_once makes the others wait until libcurl is
  // initialised.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handles ASCII only, so the result does not depend on the locale.
char lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_name(std::string_view a, std::string_view b) {
  // The sizes must be compared first, since std::equal reads as many characters from `b` as `a`
  // has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

// Line ends are removed at the back only, because header lines arrive with theirs attached. The
// result is a view into the argument.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters.
bool token(std::string_view s) {
  // all_of() is true for an empty range, so an empty name needs its own test.
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u >= 127) return false;
    return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

bool field_value(std::string_view s) {
  // The explicit length keeps the NUL in the searched set. A CR or LF in a value would end the
  // header line early and start another one.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Headers the client sets itself; a caller's value would change what the transfer does.
bool reserved(std::string_view name) {
  for (const std::string_view r :
       {"host", "content-length", "transfer-encoding", "connection", "expect", "accept-encoding"}) {
    if (same_name(name, r)) return true;
  }
  return false;
}

struct UrlParts {
  std::string scheme;
  std::string authority;  // lower-case host and port (the scheme's default when none is given)
};

std::optional<UrlParts> parse_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr)
      return std::nullopt;
    std::string out(text);
    // libcurl allocated the text, so curl_free() must release it after the copy.
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  UrlParts parts{*scheme, *host + ":" + port.value_or("")};
  for (auto& c : parts.scheme) c = lower_char(c);
  for (auto& c : parts.authority) c = lower_char(c);
  return parts;
}

bool http_scheme(const std::string& scheme) {
  // Compares exactly and relies on parse_url() having lowered the scheme.
  return scheme == "http" || scheme == "https";
}

bool redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first match wins. The view points into `headers` and ends with any change to that entry.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be digits: "1024" gives 1024, while "12a", an empty text or a number
  // beyond 64 bits gives nothing.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

std::string curl_text(CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail != nullptr && detail[0] != '\0') text += std::string(": ") + detail;
  return text;
}

// One call of Client::send: the request as it changes along redirects, and the state of the
// answer being received.
class Transfer {
 public:
  // The request's fields are copied because next_hop() rewrites them. Options and handlers are
  // held by reference and must outlive the transfer.
  Transfer(const Options& options, const Handlers& handlers, const Request& request)
      : options_(options),
        handlers_(handlers),
        method_(request.method),
        url_(request.url),
        headers_(request.headers),
        body_(request.body) {}

  common::Result<Head> run() {
    if (!token(method_)) return common::fail(std::string(kInvalidMethod));
    for (const auto& [name, value] : headers_) {
      if (!token(name) || !field_value(value)) return common::fail(std::string(kInvalidHeader));
    }
    auto parts = parse_url(url_);
    if (!parts || !http_scheme(parts->scheme)) return common::fail(std::string(kInvalidUrl) + url_);

    global_init();
    // One handle serves all hops, which lets libcurl reuse an open connection.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return common::fail("无法创建 HTTP 客户端");
    curl_ = handle.get();
    const auto deadline = Clock::now() + options_.total_timeout;
    int redirects = 0;
    for (;;) {
      if (cancelled()) return common::fail(options_.cancelled);
      std::chrono::milliseconds left{0};
      // Each hop gets what is left of the total: with 30 s allowed and 12 s used, the next one
      // gets 18 s. Less than 1 ms rounds down to zero and must fail here, because perform() reads
      // zero as no limit.
      if (options_.total_timeout.count() > 0) {
        left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return common::fail(curl_text(CURLE_OPERATION_TIMEDOUT, nullptr));
      }
      // With a limit of 2, the answers met at counts 0 and 1 are followed. At count 2,
      // deliver_over_limit turns follow_ off and that redirect becomes the response; otherwise
      // follow_ stays on and end_of_head() fails on over_limit_.
      follow_ = options_.redirects.mode == RedirectPolicy::Mode::follow &&
                (redirects < options_.redirects.limit || !options_.redirects.deliver_over_limit);
      over_limit_ = redirects >= options_.redirects.limit;
      if (auto done = perform(left); !done) return common::fail(done.error());
      if (!redirecting_) {
        // libcurl can finish without error although no final head came, for instance after interim
        // answers alone.
        if (!delivered_) return common::fail(std::string(kNoAnswer) + url_);
        return std::move(head_);
      }
      // next_hop() needs the parts of the old URL to compare hosts, so they are replaced only
      // afterwards. It has already parsed the new URL, so `parts` holds a value on the next round.
      if (auto moved = next_hop(*parts); !moved) return common::fail(moved.error());
      parts = parse_url(url_);
      ++redirects;
    }
  }

 private:
  bool cancelled() const { return options_.cancel != nullptr && options_.cancel->load(); }

  // Makes one exchange without following redirects; `left` is its time limit, zero for none.
  // Success means either that a redirect was noted in redirecting_ or that the transfer ended
  // normally.
  common::Status perform(std::chrono::milliseconds left) {
    CURL* c = curl_;
    // Clears the options of the previous hop, such as its method and body, but keeps open
    // connections.
    curl_easy_reset(c);
    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& [name, value] : headers_) {
      if (reserved(name)) continue;
      if (same_name(name, "content-type")) has_type = true;
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // A name with nothing after the colon tells libcurl to leave that header out. It would
    // otherwise add Expect to some uploads and wait for an interim answer, and add a form
    // Content-Type to a body.
    list = curl_slist_append(list, "Expect:");
    if (!has_type) list = curl_slist_append(list, "Content-Type:");
    // libcurl does not copy the list, so it must live until curl_easy_perform() has returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);

    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow by itself, or the limit, the https rule and the header removal in
    // next_hop() would be bypassed.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) {
      curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str());
      // Without this, a certificate directory built into libcurl would be trusted beside the given
      // file.
      curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // Keeps libcurl from using signals for timeouts, which do not suit a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the server's answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (!options_.user_agent.empty()) {
      curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    }
    if (options_.decompress) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (options_.connect_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count()));
    }
    if (left.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    if (method_ == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      // This replaces only the method word; the body options below decide whether a body is sent.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_.c_str());
      if (body_ || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
        if (!body_) body_.emplace();
        // The explicit size allows NUL bytes in the body. libcurl keeps the pointer without
        // copying, so body_ must not change during the transfer.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body_->data());
      }
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // The progress callback, which watches for cancellation, is not called unless this is zero.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    // State of a single hop is cleared here. delivered_ and received_ need no reset, since they
    // change only for the final answer, after which run() makes no further hop.
    redirecting_ = false;
    hop_headers_.clear();
    const CURLcode rc = curl_easy_perform(c);
    // The buffer is local, so the handle must not keep a pointer to it.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    // Comes before the result code: when a callback stops the transfer, libcurl reports just a
    // general write or abort error.
    if (failure_) return common::fail(*failure_);
    if (rc != CURLE_OK) {
      if (cancelled()) return common::fail(options_.cancelled);
      return common::fail(curl_text(rc, errbuf));
    }
    return {};
  }

  // Prepares the request for the target of the redirect just received.
  common::Status next_hop(const UrlParts& from) {
    char* next = nullptr;
    // libcurl gives the Location already resolved against the current URL. The string belongs to
    // the handle and is copied before the next reset.
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &next);
    const std::string target = next != nullptr ? next : "";
    const auto to = parse_url(target);
    if (options_.redirects.https_only) {
      if (!to || to->scheme != "https")
        return common::fail(std::string(kNotHttpsRedirect) + target);
    } else if (!to || !http_scheme(to->scheme)) {
      return common::fail(std::string(kNotHttpRedirect) + target);
    }
    // A POST answered with 302 goes on as a GET without a body; a PUT answered with 302, or a POST
    // with 307, keeps its method and body.
    if (status_ == 303 || ((status_ == 301 || status_ == 302) && method_ == "POST")) {
      if (method_ != "HEAD") method_ = "GET";
      body_.reset();
      std::erase_if(headers_, [](const auto& h) { return same_name(h.first, "content-type"); });
    }
    // The port is part of the comparison, so going from https to http on the same host (443 to 80)
    // also drops these headers. They stay dropped even if a later hop returns to the first host.
    if (to->authority != from.authority) {
      std::erase_if(headers_, [](const auto& h) {
        return same_name(h.first, "authorization") || same_name(h.first, "cookie") ||
               same_name(h.first, "proxy-authorization");
      });
    }
    url_ = target;
    return {};
  }

  // The end of an answer's head: skips interim answers, notes a redirect to follow, or hands
  // the final head over. False ends the transfer (failure_ is set).
  bool end_of_head() {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    status_ = code;
    // Returning without setting delivered_ lets the next status line start over. 101 is excluded
    // because no further answer head follows it.
    if (code >= 100 && code < 200 && code != 101) return true;
    // A redirect status without a Location has no target and is delivered as the response.
    if (follow_ && redirect_status(code) && find_header(hop_headers_, "location")) {
      if (over_limit_) {
        failure_ = curl_text(
            CURLE_TOO_MANY_REDIRECTS,
            ("Maximum (" + std::to_string(options_.redirects.limit) + ") redirects followed")
                .c_str());
        return false;
      }
      redirecting_ = true;
      return true;
    }
    Head head;
    head.status = code;
    head.reason = std::move(hop_reason_);
    char* effective = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
    head.url = effective != nullptr ? effective : url_;
    head.headers = std::move(hop_headers_);
    hop_headers_.clear();
    // For a compressed answer Content-Length counts the bytes sent, not those handed over, so it
    // is neither reported nor checked here; on_body() still applies the cap.
    const bool decoded =
        options_.decompress && find_header(head.headers, "content-encoding").has_value();
    if (const auto length = find_header(head.headers, "content-length"); length && !decoded) {
      head.length = parse_length(trim(*length));
    }
    // An answer to HEAD may announce a length, but no body follows, so the cap does not apply.
    if (head.length && *head.length > options_.max_bytes && method_ != "HEAD") {
      failure_ = options_.too_large;
      return false;
    }
    if (handlers_.head) {
      if (auto accepted = handlers_.head(head); !accepted) {
        failure_ = std::move(accepted.error());
        return false;
      }
    }
    head_ = std::move(head);
    // From here on on_body() passes data on and on_header() ignores further lines.
    delivered_ = true;
    return true;
  }

  // Called for each header line, including the blank one that ends a head. Returning anything but
  // `n` makes libcurl abort.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (self->delivered_ || self->redirecting_) return n;  // trailers, or the head already decided
    if (line.starts_with("HTTP/")) {
      self->hop_headers_.clear();
      self->hop_reason_.clear();
      const auto first = line.find(' ');
      // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, and the reason is "Not Found". A
      // line without a second space leaves the reason empty.
      const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
      if (second != std::string_view::npos)
        self->hop_reason_ = std::string(trim(line.substr(second + 1)));
      return n;
    }
    if (trim(line).empty()) return self->end_of_head() ? n : 0;
    // A line starting with a blank continues the previous value (old line folding) and is joined
    // to it with one space.
    if ((line.front() == ' ' || line.front() == '\t') && !self->hop_headers_.empty()) {
      auto& value = self->hop_headers_.back().second;
      value += ' ';
      value += trim(line);
      return n;
    }
    // Only the first colon separates, so a value may contain more of them.
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->hop_headers_.emplace_back(std::string(trim(line.substr(0, colon))),
                                      std::string(trim(line.substr(colon + 1))));
    }
    return n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Claiming the bytes as consumed discards the body of a followed redirect without stopping the
    // transfer.
    if (self->redirecting_ || !self->delivered_ || n == 0) return n;
    if (self->cancelled()) {
      self->failure_ = self->options_.cancelled;
      return 0;
    }
    // received_ never exceeds max_bytes, so the subtraction cannot wrap, whereas adding `n` could
    // overflow. With a cap of 10 and 8 received, a piece of 3 fails and no part of it is handed
    // over.
    if (n > self->options_.max_bytes - self->received_) {
      self->failure_ = self->options_.too_large;
      return 0;
    }
    if (self->handlers_.piece) {
      if (auto taken = self->handlers_.piece(std::string_view(data, n)); !taken) {
        self->failure_ = std::move(taken.error());
        return 0;
      }
    }
    self->received_ += n;
    return n;
  }

  // libcurl calls this even while no data arrives, so a stalled transfer can be cancelled. A
  // non-zero result aborts it, and an earlier failure text is kept.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    if (!self->cancelled()) return 0;
    if (!self->failure_) self->failure_ = self->options_.cancelled;
    return 1;
  }

  const Options& options_;
  const Handlers& handlers_;
  std::string method_;
  std::string url_;
  Headers headers_;
  std::optional<std::string> body_;
  // Borrowed from run(), which owns the handle.
  CURL* curl_ = nullptr;

  bool follow_ = false;
  bool over_limit_ = false;
  long status_ = 0;
  // The reason and headers collect the head now being received; end_of_head() moves them into
  // head_ when the answer is final.
  std::string hop_reason_;
  Headers hop_headers_;
  bool redirecting_ = false;
  bool delivered_ = false;
  Head head_;
  std::uint64_t received_ = 0;
  std::optional<std::string> failure_;
};

}  // namespace

std::optional<std::string_view> Head::header(std::string_view name) const {
  return find_header(headers, name);
}

Client::Client(Options options) : options_(std::move(options)) {}

// Each call has its own Transfer, so concurrent calls share just the constant options.
common::Result<Head> Client::send(const Request& request, const Handlers& handlers) const {
  Transfer transfer(options_, handlers, request);
  return transfer.run();
}

common::Result<Response> Client::fetch(const Request& request) const {
  std::string body;
  Handlers handlers;
  // Capturing `body` by reference works because send() returns before `body` goes out of scope. If
  // it fails, the part collected so far is dropped.
  handlers.piece = [&body](std::string_view piece) -> common::Status {
    body.append(piece);
    return {};
  };
  auto head = send(request, handlers);
  if (!head) return common::fail(head.error());
  return Response{std::move(*head), std::move(body)};
}

}  // namespace sys::http
