#include "desktop/http_fetch.hpp"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "common/c_text.hpp"
#include "desktop/ipc.hpp"

namespace desktop::http_fetch {

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr std::size_t kMaxChunk = 1 << 20;          // bytes handed to the page per read
constexpr std::size_t kMaxBuffered = 8 << 20;       // the transfer pauses above this
constexpr auto kIdleLimit = std::chrono::minutes(10);
constexpr int kDefaultMaxRedirects = 20;

bool no_body_status(long status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool http_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                    parsed->scheme_id() == boost::urls::scheme::https);
}

std::string host_of(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed ? lower(parsed->encoded_host()) + ":" + std::string(parsed->port()) : "";
}

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

struct FetchPlugin::Table {
  struct Entry {
    std::shared_ptr<Transfer> transfer;
    bool body = false;
    Clock::time_point touched;
  };
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;

  void erase(std::uint64_t id) {
    std::lock_guard lock(mutex);
    entries.erase(id);
  }
};

struct FetchPlugin::Transfer {
  // The request as the page gave it; method, URL and body change along redirects.
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  long connect_timeout_ms = 0;
  int max_redirects = kDefaultMaxRedirects;
  std::uint64_t request_id = 0;
  std::uint64_t body_id = 0;
  std::weak_ptr<Table> table;

  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool head_sent = false;
  std::optional<boost::json::value> head;
  std::function<void(common::Result<boost::json::value>)> head_waiter;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;
  bool body_freed = false;
  std::optional<std::string> error;
  std::function<void(common::Result<std::string>)> body_waiter;

  // State of the response being received (one per redirect hop).
  long status = 0;
  std::string status_text;
  Headers hop_headers;
  bool discard_body = false;
  int redirects = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  bool waiting() {
    std::lock_guard lock(mutex);
    return static_cast<bool>(head_waiter) || static_cast<bool>(body_waiter);
  }

  void cancel() {
    cancelled = true;
    cv.notify_all();
  }

  // Hands the waiting reader what there is to hand; called with `mutex` held, returns the
  // callback to run once it is released.
  std::function<void()> take_body_delivery() {
    if (!body_waiter) return {};
    std::optional<common::Result<std::string>> out;
    if (!chunks.empty()) {
      std::string chunk;
      while (!chunks.empty() && chunk.size() < kMaxChunk) {
        chunk += chunks.front();
        buffered -= chunks.front().size();
        chunks.pop_front();
      }
      chunk.push_back('\0');
      out = std::move(chunk);
      cv.notify_all();
    } else if (error) {
      out = common::fail(*error);
    } else if (cancelled) {
      out = common::fail(std::string(kCancelled));
    } else if (finished) {
      out = std::string(1, '\1');
    }
    if (!out) return {};
    const bool last = !out->has_value() || (*out)->size() == 1;
    auto waiter = std::exchange(body_waiter, nullptr);
    return [this, waiter = std::move(waiter), out = std::move(*out), last]() mutable {
      if (last) {
        if (auto t = table.lock()) t->erase(body_id);
      }
      waiter(std::move(out));
    };
  }

  std::function<void()> take_head_delivery() {
    if (!head_waiter || head_sent) return {};
    std::optional<common::Result<boost::json::value>> out;
    if (head) {
      out = *head;
      head_sent = true;
    } else if (error) {
      out = common::fail(*error);
    } else if (cancelled) {
      out = common::fail(std::string(kCancelled));
    }
    if (!out) return {};
    auto waiter = std::exchange(head_waiter, nullptr);
    return [waiter = std::move(waiter), out = std::move(*out)]() mutable { waiter(std::move(out)); };
  }

  void deliver() {
    std::function<void()> head_cb, body_cb;
    {
      std::lock_guard lock(mutex);
      head_cb = take_head_delivery();
      body_cb = take_body_delivery();
    }
    if (head_cb) head_cb();
    if (body_cb) body_cb();
  }

  void publish_head(CURL* curl) {
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    boost::json::array pairs;
    bool decoded = false;
    for (const auto& [name, value] : hop_headers) {
      if (lower(name) == "content-encoding") decoded = true;
    }
    for (const auto& [name, value] : hop_headers) {
      const auto n = lower(name);
      // curl decodes compressed bodies: the page must not decode them again.
      if (decoded && (n == "content-encoding" || n == "content-length")) continue;
      boost::json::array pair;
      pair.emplace_back(name);
      pair.emplace_back(value);
      pairs.emplace_back(std::move(pair));
    }
    boost::json::object h;
    h["status"] = status;
    h["statusText"] = status_text;
    h["url"] = effective != nullptr ? effective : url;
    h["headers"] = std::move(pairs);
    h["rid"] = body_id;
    {
      std::lock_guard lock(mutex);
      head = std::move(h);
      if (no_body_status(status)) body_freed = true;
    }
    if (no_body_status(status)) {
      if (auto t = table.lock()) t->erase(body_id);
    }
    deliver();
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->hop_headers.clear();
      self->status_text.clear();
      self->discard_body = false;
      const auto first = line.find(' ');
      if (first != std::string_view::npos) {
        const auto second = line.find(' ', first + 1);
        if (second != std::string_view::npos) self->status_text = trim(line.substr(second + 1));
      }
      return line.size();
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->curl_, CURLINFO_RESPONSE_CODE, &code);
      self->status = code;
      if (code >= 100 && code < 200 && code != 101) return line.size();
      if (self->is_redirect()) {
        self->discard_body = true;
        return line.size();
      }
      self->publish_head(self->curl_);
      return line.size();
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->hop_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return line.size();
  }

  bool is_redirect() const {
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return false;
    for (const auto& [name, value] : hop_headers) {
      if (lower(name) == "location") return redirects < max_redirects;
    }
    return false;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    const std::size_t bytes = size * n;
    if (self->discard_body) return bytes;
    std::function<void()> cb;
    {
      std::unique_lock lock(self->mutex);
      self->cv.wait(lock, [&] {
        return self->cancelled || self->body_freed || self->buffered < kMaxBuffered;
      });
      if (self->cancelled || self->body_freed) return 0;
      self->chunks.emplace_back(data, bytes);
      self->buffered += bytes;
      cb = self->take_body_delivery();
    }
    if (cb) cb();
    return bytes;
  }

  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Transfer*>(user);
    return self->cancelled.load() ? 1 : 0;
  }

  // Ends the transfer with an error: the request id is freed at once, the body id once its
  // reader has seen the error (or at once when no head was published).
  void fail(std::string text) {
    bool head_published;
    {
      std::lock_guard lock(mutex);
      if (!error) error = std::move(text);
      finished = true;
      head_published = head.has_value();
    }
    if (auto t = table.lock()) {
      t->erase(request_id);
      if (!head_published) t->erase(body_id);
    }
    deliver();
  }

  // One request with its redirects; runs on its own thread.
  void run() {
    init_curl();
    CURL* curl = curl_easy_init();
    curl_ = curl;
    while (true) {
      if (cancelled) return fail(std::string(kCancelled));
      curl_easy_reset(curl);
      curl_slist* list = nullptr;
      bool has_type = false;
      for (const auto& [name, value] : headers) {
        const auto n = lower(name);
        if (n == "host" || n == "content-length" || n == "connection" || n == "transfer-encoding" ||
            n == "accept-encoding" || n == "expect") {
          continue;
        }
        if (n == "content-type") has_type = true;
        list = curl_slist_append(list, (name + ": " + value).c_str());
      }
      list = curl_slist_append(list, "Expect:");
      if (!has_type) list = curl_slist_append(list, "Content-Type:");
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
      curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
      if (connect_timeout_ms > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
      if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
      } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (body || method == "POST" || method == "PUT" || method == "PATCH") {
          const std::string& data = body ? *body : empty_;
          curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
          curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.data());
        }
      }
      errbuf[0] = '\0';
      status = 0;
      discard_body = false;
      const CURLcode rc = curl_easy_perform(curl);
      curl_slist_free_all(list);
      if (cancelled) {
        curl_easy_cleanup(curl);
        return fail(std::string(kCancelled));
      }
      if (rc != CURLE_OK) {
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0] != '\0') text += ": " + std::string(errbuf);
        curl_easy_cleanup(curl);
        return fail(text);
      }
      if (discard_body) {
        char* next = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next);
        const std::string target = next != nullptr ? next : "";
        if (target.empty() || !http_url(target)) {
          curl_easy_cleanup(curl);
          return fail("redirect to a URL that is not http or https refused: " + target);
        }
        ++redirects;
        if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
          if (method != "HEAD") method = "GET";
          body.reset();
          std::erase_if(headers, [](const auto& h) { return lower(h.first) == "content-type"; });
        }
        if (host_of(target) != host_of(url)) {
          std::erase_if(headers, [](const auto& h) {
            const auto n = lower(h.first);
            return n == "authorization" || n == "cookie" || n == "proxy-authorization";
          });
        }
        url = target;
        continue;
      }
      bool published;
      {
        std::lock_guard lock(mutex);
        published = head.has_value();
      }
      curl_easy_cleanup(curl);
      if (!published) return fail("no answer received from " + url);
      {
        std::lock_guard lock(mutex);
        finished = true;
      }
      if (auto t = table.lock()) t->erase(request_id);
      deliver();
      return;
    }
  }

  CURL* curl_ = nullptr;
  const std::string empty_;
};

FetchPlugin::FetchPlugin() : table_(std::make_shared<Table>()) {}

FetchPlugin::~FetchPlugin() { reset(); }

std::size_t FetchPlugin::resources() const {
  std::lock_guard lock(table_->mutex);
  return table_->entries.size();
}

void FetchPlugin::reset() {
  std::map<std::uint64_t, Table::Entry> dropped;
  {
    std::lock_guard lock(table_->mutex);
    dropped.swap(table_->entries);
  }
  for (auto& [id, entry] : dropped) {
    entry.transfer->cancel();
    entry.transfer->deliver();
  }
}

common::Result<std::uint64_t> FetchPlugin::fetch(const boost::json::value& config,
                                                 const std::vector<context::ScopeRecord>& scopes) {
  const auto* object = config.if_object();
  if (object == nullptr) return common::fail("invalid fetch request: expected an object");
  auto text = [&](std::string_view key) -> std::optional<std::string> {
    const auto* v = object->if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };
  const auto url = text("url");
  if (!url) return common::fail("invalid fetch request: missing url");
  if (auto allowed = context::check_url_scope(scopes, *url); !allowed) return common::fail(allowed.error());
  if (!http_url(*url)) return common::fail("url not allowed on the configured scope: " + *url);

  auto transfer = std::make_shared<Transfer>();
  transfer->url = *url;
  transfer->method = text("method").value_or("GET");
  if (auto checked = common::text_without_nul(transfer->method, "method"); !checked) {
    return common::fail(checked.error());
  }
  for (auto& c : transfer->method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (const auto* headers = object->if_contains("headers"); headers != nullptr && headers->is_array()) {
    for (const auto& pair : headers->get_array()) {
      const auto* p = pair.if_array();
      if (p == nullptr || p->size() != 2 || !(*p)[0].is_string() || !(*p)[1].is_string()) {
        return common::fail("invalid fetch request: headers must be [name, value] pairs");
      }
      const std::string_view name = (*p)[0].get_string();
      const std::string_view value = (*p)[1].get_string();
      if (common::has_nul(name) || common::has_nul(value)) {
        return common::fail(common::nul_in_parameter("headers"));
      }
      transfer->headers.emplace_back(std::string(name), std::string(value));
    }
  }
  if (const auto* data = object->if_contains("data"); data != nullptr && !data->is_null()) {
    std::string bytes;
    if (const auto* s = data->if_string()) {
      bytes.assign(s->data(), s->size());
    } else if (const auto* a = data->if_array()) {
      bytes.reserve(a->size());
      for (const auto& b : *a) {
        std::int64_t n = -1;
        if (b.is_int64()) n = b.get_int64();
        if (b.is_uint64()) n = b.get_uint64() <= 255 ? static_cast<std::int64_t>(b.get_uint64()) : -1;
        if (n < 0 || n > 255) return common::fail("invalid fetch request: data must be bytes");
        bytes.push_back(static_cast<char>(n));
      }
    } else {
      return common::fail("invalid fetch request: data must be bytes");
    }
    transfer->body = std::move(bytes);
  }
  if (const auto* t = object->if_contains("connectTimeout"); t != nullptr && t->is_number()) {
    transfer->connect_timeout_ms = static_cast<long>(t->to_number<double>());
  }
  if (const auto* r = object->if_contains("maxRedirections"); r != nullptr && r->is_number()) {
    transfer->max_redirects = std::max(0, static_cast<int>(r->to_number<double>()));
  }
  transfer->table = table_;
  sweep_idle();
  std::lock_guard lock(table_->mutex);
  transfer->request_id = table_->next_id++;
  transfer->body_id = table_->next_id++;
  const auto now = Clock::now();
  table_->entries[transfer->request_id] = Table::Entry{transfer, false, now};
  table_->entries[transfer->body_id] = Table::Entry{transfer, true, now};
  return transfer->request_id;
}

std::shared_ptr<FetchPlugin::Transfer> FetchPlugin::find(std::uint64_t rid, bool body) {
  std::lock_guard lock(table_->mutex);
  const auto it = table_->entries.find(rid);
  if (it == table_->entries.end() || it->second.body != body) return nullptr;
  it->second.touched = Clock::now();
  return it->second.transfer;
}

void FetchPlugin::sweep_idle() {
  std::vector<std::shared_ptr<Transfer>> dropped;
  {
    std::lock_guard lock(table_->mutex);
    const auto limit = Clock::now() - kIdleLimit;
    for (auto it = table_->entries.begin(); it != table_->entries.end();) {
      if (it->second.touched < limit && !it->second.transfer->waiting()) {
        dropped.push_back(it->second.transfer);
        it = table_->entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : dropped) t->cancel();
}

void FetchPlugin::send(std::uint64_t rid, std::function<void(common::Result<boost::json::value>)> done) {
  auto transfer = find(rid, false);
  if (!transfer) return done(common::fail("resource id " + std::to_string(rid) + " is invalid"));
  bool start = false;
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->head_waiter || transfer->head_sent) {
      return done(common::fail("request " + std::to_string(rid) + " was already sent"));
    }
    transfer->head_waiter = std::move(done);
    start = !transfer->started && !transfer->cancelled;
    transfer->started = true;
  }
  if (start) {
    std::thread([transfer] { transfer->run(); }).detach();
  } else {
    transfer->deliver();
  }
}

void FetchPlugin::read_body(std::uint64_t rid, std::function<void(common::Result<std::string>)> done) {
  auto transfer = find(rid, true);
  if (!transfer) return done(common::fail("resource id " + std::to_string(rid) + " is invalid"));
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->head_sent) return done(common::fail("response body " + std::to_string(rid) + " is not ready"));
    if (transfer->body_waiter) return done(common::fail("a read of body " + std::to_string(rid) + " is pending"));
    transfer->body_waiter = std::move(done);
  }
  transfer->deliver();
}

common::Status FetchPlugin::cancel(std::uint64_t rid) {
  auto transfer = find(rid, false);
  if (!transfer) return common::fail("resource id " + std::to_string(rid) + " is invalid");
  table_->erase(rid);
  bool head_sent;
  {
    std::lock_guard lock(transfer->mutex);
    head_sent = transfer->head_sent;
  }
  if (!head_sent) table_->erase(transfer->body_id);
  transfer->cancel();
  transfer->deliver();
  return {};
}

common::Status FetchPlugin::cancel_body(std::uint64_t rid) {
  auto transfer = find(rid, true);
  if (!transfer) return common::fail("resource id " + std::to_string(rid) + " is invalid");
  table_->erase(rid);
  {
    std::lock_guard lock(transfer->mutex);
    transfer->body_freed = true;
  }
  transfer->cancel();
  transfer->deliver();
  return {};
}

void FetchPlugin::install(ipc::Router& router) {
  const auto rid_of = [](ipc::Invocation& call) { return call.get<std::uint64_t>("rid"); };
  router.add_plugin_command("plugin:http|fetch", [this](ipc::Invocation call, context::Admission admission) {
    auto config = call.get<boost::json::value>("clientConfig");
    if (!config) return call.reject(config.error());
    auto rid = fetch(*config, admission.scopes);
    if (!rid) return call.reject(rid.error());
    call.resolve(*rid);
  });
  router.add_plugin_command("plugin:http|fetch_send", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    auto shared = std::make_shared<ipc::Invocation>(std::move(call));
    send(*rid, [shared](common::Result<boost::json::value> head) { shared->answer(head); });
  });
  router.add_plugin_command("plugin:http|fetch_read_body", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    auto shared = std::make_shared<ipc::Invocation>(std::move(call));
    read_body(*rid, [shared](common::Result<std::string> chunk) {
      if (chunk) {
        shared->resolve_raw(std::move(*chunk));
      } else {
        shared->reject(chunk.error());
      }
    });
  });
  router.add_plugin_command("plugin:http|fetch_cancel", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    auto done = cancel(*rid);
    if (!done) return call.reject(done.error());
    call.resolve(nullptr);
  });
  router.add_plugin_command("plugin:http|fetch_cancel_body", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    auto done = cancel_body(*rid);
    if (!done) return call.reject(done.error());
    call.resolve(nullptr);
  });
}

}  // namespace desktop::http_fetch
