/*
 * Runs HTTP requests for a page and hands it the answers through five plug-in commands. A fetch
 * checks the request and files one transfer under two ids, one for the request and one for its
 * body. The send starts a thread and answers with the head, which carries the body id; repeated
 * reads then drain the body until an end marker or an error. The thread and the page's calls meet
 * in the transfer's mutex-guarded state, where whichever side comes second completes the delivery.
 * Locks are taken in the order table, then transfer, and stored waiters run with neither held.
 */
#include "desktop/http_fetch.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <boost/asio/post.hpp>

#include "common/c_text.hpp"
#include "common/runtime.hpp"
#include "common/workers.hpp"
#include "desktop/ipc.hpp"
#include "sys/http.hpp"

namespace desktop::http_fetch {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxChunk = 1 << 20;          // bytes handed to the page per read
constexpr std::size_t kMaxBuffered = 8 << 20;       // the transfer pauses above this
// Counted from the last lookup of an id and enforced when the next fetch is admitted; no timer
// runs for it.
constexpr auto kIdleLimit = std::chrono::minutes(10);
constexpr int kDefaultMaxRedirects = 20;
// Requests running at once, at most; each has a thread while it runs.
constexpr std::size_t kMaxTransfers = 64;
constexpr std::string_view kTooManyTransfers = "同时进行的网络请求过多，请稍后重试";

common::Workers& transfer_threads() {
  // Never destroyed: a transfer's thread may outlive the plug-in.
  static auto* workers = new common::Workers("http-fetch", kMaxTransfers);
  return *workers;
}

// Statuses whose body id is freed together with the head. A 200 without any bytes is not among
// them: its body id stays valid and the first read gets the end marker.
bool no_body_status(long status) {
  return status == 101 || status == 103 || status == 204 || status == 205 || status == 304;
}

// The cast to unsigned char matters: a negative char passed to std::tolower is undefined
// behaviour.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool http_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  return parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                    parsed->scheme_id() == boost::urls::scheme::https);
}

}  // namespace

// The ids the page may use. It is shared, so that work queued on another thread can still file its
// request while the plug-in goes away.
struct FetchPlugin::Table {
  struct Entry {
    std::shared_ptr<Transfer> transfer;
    // Tells the two entries of one transfer apart, so that a body id is refused where a request id
    // is expected and the other way round.
    bool body = false;
    Clock::time_point touched;
  };
  // Guards the ids, the map and each entry's `touched`. sweep_idle takes a transfer's mutex while
  // holding this one, so code that holds a transfer's mutex must release it before calling
  // erase().
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, Entry> entries;

  void erase(std::uint64_t id) {
    std::lock_guard lock(mutex);
    entries.erase(id);
  }
};

// One request and its answer, shared by the table's entries, its thread and the calls in progress.
// The fields up to `table` are set in admit() before another thread can see them and stay
// unchanged afterwards.
struct FetchPlugin::Transfer {
  // The request as the page gave it.
  sys::http::Request request;
  long connect_timeout_ms = 0;
  int max_redirects = kDefaultMaxRedirects;
  std::uint64_t request_id = 0;
  std::uint64_t body_id = 0;
  // Weak, because the table owns the transfer through its entries and a strong pointer would form
  // a cycle. Once the table is gone, a thread that finishes late simply skips the erasing.
  std::weak_ptr<Table> table;

  // Atomic because run() and the HTTP client read it without the mutex; the client gets its
  // address through the options.
  std::atomic<bool> cancelled{false};
  // Guards the fields below it. `cv` is what take_piece() sleeps on while the buffer is full.
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool head_sent = false;
  std::optional<boost::json::value> head;
  std::function<void(common::Result<boost::json::value>)> head_waiter;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool finished = false;
  // Set when nobody will read the body any more; take_piece() then refuses further pieces instead
  // of waiting for space that no reader would make.
  bool body_freed = false;
  std::optional<std::string> error;
  std::function<void(common::Result<std::string>)> body_waiter;

  // Keeps a transfer from being swept while a send or a read is outstanding, however long ago its
  // ids were looked up.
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
    // The order of the cases below is the order the page sees: buffered bytes first, then an error
    // or the cancellation, then the end. Data that arrived before a failure is therefore still
    // delivered.
    if (!body_waiter) return {};
    std::optional<common::Result<std::string>> out;
    if (!chunks.empty()) {
      std::string chunk;
      // Whole pieces are joined and never split, so a chunk may exceed the limit by part of a
      // piece: two pieces of 700 KiB leave together as 1400 KiB, because the first alone is still
      // under 1 MiB.
      while (!chunks.empty() && chunk.size() < kMaxChunk) {
        chunk += chunks.front();
        buffered -= chunks.front().size();
        chunks.pop_front();
      }
      // The last byte marks the kind of answer: 0 follows data, and a lone 1 means the end. Three
      // body bytes thus travel as four, which is how `last` below recognises the end by a size of
      // 1.
      chunk.push_back('\0');
      out = std::move(chunk);
      // Space was made, so a take_piece() blocked on a full buffer can go on once the mutex is
      // released.
      cv.notify_all();
    } else if (error) {
      out = common::fail(*error);
    } else if (cancelled) {
      out = common::fail(std::string(kCancelled));
    } else if (finished) {
      out = std::string(1, '\1');
    }
    // Nothing to hand out yet: the waiter stays stored, and the next piece or the end of the
    // transfer answers it.
    if (!out) return {};
    const bool last = !out->has_value() || (*out)->size() == 1;
    auto waiter = std::exchange(body_waiter, nullptr);
    // Captures a bare `this`, so whoever runs the callback must hold a shared_ptr to the transfer;
    // the erase may drop the table's last one. The id goes before the waiter runs, so a further
    // read by the page finds it invalid.
    return [this, waiter = std::move(waiter), out = std::move(*out), last]() mutable {
      if (last) {
        if (auto t = table.lock()) t->erase(body_id);
      }
      waiter(std::move(out));
    };
  }

  // The head counterpart of take_body_delivery(), also called with `mutex` held. A published head
  // wins over a later error, which then reaches the page through the body reads.
  std::function<void()> take_head_delivery() {
    if (!head_waiter || head_sent) return {};
    std::optional<common::Result<boost::json::value>> out;
    if (head) {
      out = *head;
      // Set before the waiter runs, since read_body() refuses to read until then and the page may
      // ask for the body as soon as it has the head.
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

  // Called after each change that may satisfy a waiter, and harmless when there is none. The
  // callbacks run after the mutex is released because they may lead back into this transfer, and
  // the mutex is not recursive.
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

  // Hands the final head to the page's waiting send; bodies of answers that have none are
  // freed at once.
  common::Status publish_head(const sys::http::Head& answer) {
    boost::json::array pairs;
    // Found in a pass of its own, because content-length may come before content-encoding in the
    // list. The length is dropped with it since it counts the compressed bytes.
    bool decoded = false;
    for (const auto& [name, value] : answer.headers) {
      if (lower(name) == "content-encoding") decoded = true;
    }
    for (const auto& [name, value] : answer.headers) {
      const auto n = lower(name);
      // The client decodes compressed bodies: the page must not decode them again.
      if (decoded && (n == "content-encoding" || n == "content-length")) continue;
      // Pairs in an array rather than an object keep repeated names, such as several set-cookie
      // headers.
      boost::json::array pair;
      pair.emplace_back(name);
      pair.emplace_back(value);
      pairs.emplace_back(std::move(pair));
    }
    boost::json::object h;
    h["status"] = answer.status;
    h["statusText"] = answer.reason;
    h["url"] = answer.url;
    h["headers"] = std::move(pairs);
    // The page learns the body id here and passes it to the body commands.
    h["rid"] = body_id;
    const bool no_body = no_body_status(answer.status);
    {
      std::lock_guard lock(mutex);
      head = std::move(h);
      if (no_body) body_freed = true;
    }
    // Erased before deliver(), so the id is already invalid when the page receives the head.
    if (no_body) {
      if (auto t = table.lock()) t->erase(body_id);
    }
    deliver();
    return {};
  }

  // Queues a piece of the body for the page, waiting while too much is buffered.
  common::Status take_piece(std::string_view piece) {
    std::function<void()> cb;
    {
      std::unique_lock lock(mutex);
      // The check comes before the piece is added, so the buffer can pass 8 MiB by up to one
      // piece. Blocking here holds up the transfer's thread, which is how a slow page slows the
      // download. A cancellation or a freed body ends the wait as well.
      cv.wait(lock, [&] { return cancelled || body_freed || buffered < kMaxBuffered; });
      if (cancelled || body_freed) return common::fail(std::string(kCancelled));
      chunks.emplace_back(piece);
      buffered += piece.size();
      cb = take_body_delivery();
    }
    if (cb) cb();
    return {};
  }

  // Ends the transfer with an error: the request id is freed at once, the body id once its
  // reader has seen the error (or at once when no head was published).
  void fail(std::string text) {
    bool head_published;
    {
      std::lock_guard lock(mutex);
      // The first error stays; later ones do not replace it.
      if (!error) error = std::move(text);
      finished = true;
      head_published = head.has_value();
    }
    if (auto t = table.lock()) {
      t->erase(request_id);
      // Without a head the page was never told the body id and could not free it itself.
      if (!head_published) t->erase(body_id);
    }
    deliver();
  }

  // One request with its redirects; runs on its own thread.
  void run() {
    // Covers a cancellation that came between the start of the thread and this point.
    if (cancelled) return fail(std::string(kCancelled));
    sys::http::Options options;
    options.connect_timeout = std::chrono::milliseconds(connect_timeout_ms);
    options.redirects = sys::http::RedirectPolicy::follow(max_redirects);
    options.redirects.deliver_over_limit = true;
    options.decompress = true;
    options.cancel = &cancelled;
    options.cancelled = std::string(kCancelled);
    const sys::http::Client client(std::move(options));
    sys::http::Handlers handlers;
    handlers.head = [this](const sys::http::Head& answer) { return publish_head(answer); };
    handlers.piece = [this](std::string_view piece) { return take_piece(piece); };
    const auto done = client.send(request, handlers);
    // Tested before the client's own result, so that a cancelled request reports kCancelled
    // whatever the client returned.
    if (cancelled) return fail(std::string(kCancelled));
    if (!done) return fail(done.error());
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    // The body id stays until a read has returned the end marker; from here on, cancelling by
    // request id answers that the id is invalid.
    if (auto t = table.lock()) t->erase(request_id);
    deliver();
  }
};

FetchPlugin::FetchPlugin() : table_(std::make_shared<Table>()) {}

FetchPlugin::~FetchPlugin() { reset(); }

// Counts ids, not requests: a freshly admitted request adds two.
std::size_t FetchPlugin::resources() const {
  std::lock_guard lock(table_->mutex);
  return table_->entries.size();
}

// Empties the table, then cancels what was in it and answers pending waiters. The entries are
// swapped out first because deliver() may call erase(), which locks the table's mutex again. A
// transfer listed under both ids is handled twice, and the second pass finds no waiter left.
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
  return admit(table_, config, scopes);
}

// Checks the page's request and files it without starting it. It works on the table alone, so it
// can run on a pool thread without the plug-in object. Nothing is filed until every check has
// passed.
common::Result<std::uint64_t> FetchPlugin::admit(const std::shared_ptr<Table>& table,
                                                 const boost::json::value& config,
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
  // Applies whatever the scopes allow: an ftp address, for instance, is refused here.
  if (!http_url(*url)) return common::fail("url not allowed on the configured scope: " + *url);

  auto transfer = std::make_shared<Transfer>();
  auto& request = transfer->request;
  request.url = *url;
  request.method = text("method").value_or("GET");
  if (auto checked = common::text_without_nul(request.method, "method"); !checked) {
    return common::fail(checked.error());
  }
  for (auto& c : request.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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
      request.headers.emplace_back(std::string(name), std::string(value));
    }
  }
  // A missing or null `data` means no body. A string is taken byte for byte, an array as one
  // number per byte.
  if (const auto* data = object->if_contains("data"); data != nullptr && !data->is_null()) {
    std::string bytes;
    if (const auto* s = data->if_string()) {
      bytes.assign(s->data(), s->size());
    } else if (const auto* a = data->if_array()) {
      bytes.reserve(a->size());
      for (const auto& b : *a) {
        // -1 stands for "not a byte" and also catches non-integers such as 1.5. An unsigned value
        // is compared before the cast, so a huge one cannot wrap into the valid range.
        std::int64_t n = -1;
        if (b.is_int64()) n = b.get_int64();
        if (b.is_uint64()) n = b.get_uint64() <= 255 ? static_cast<std::int64_t>(b.get_uint64()) : -1;
        if (n < 0 || n > 255) return common::fail("invalid fetch request: data must be bytes");
        bytes.push_back(static_cast<char>(n));
      }
    } else {
      return common::fail("invalid fetch request: data must be bytes");
    }
    request.body = std::move(bytes);
  }
  if (const auto* t = object->if_contains("connectTimeout"); t != nullptr && t->is_number()) {
    transfer->connect_timeout_ms = static_cast<long>(t->to_number<double>());
  }
  if (const auto* r = object->if_contains("maxRedirections"); r != nullptr && r->is_number()) {
    // Fractions are cut off and negative values become 0: 2.9 gives 2, -3 gives 0.
    transfer->max_redirects = std::max(0, static_cast<int>(r->to_number<double>()));
  }
  transfer->table = table;
  // Must come before the lock below, because it takes the same mutex itself.
  sweep_idle(*table);
  std::lock_guard lock(table->mutex);
  // Ids are handed out in pairs and not reused: the first request gets 1 and its body 2. Only the
  // request id is returned.
  transfer->request_id = table->next_id++;
  transfer->body_id = table->next_id++;
  const auto now = Clock::now();
  table->entries[transfer->request_id] = Table::Entry{transfer, false, now};
  table->entries[transfer->body_id] = Table::Entry{transfer, true, now};
  return transfer->request_id;
}

// Also restarts the idle time of the id it finds. Null means an unknown id or one of the other
// kind.
std::shared_ptr<FetchPlugin::Transfer> FetchPlugin::find(std::uint64_t rid, bool body) {
  std::lock_guard lock(table_->mutex);
  const auto it = table_->entries.find(rid);
  if (it == table_->entries.end() || it->second.body != body) return nullptr;
  it->second.touched = Clock::now();
  return it->second.transfer;
}

void FetchPlugin::sweep_idle(Table& table) {
  std::vector<std::shared_ptr<Transfer>> dropped;
  {
    std::lock_guard lock(table.mutex);
    const auto limit = Clock::now() - kIdleLimit;
    for (auto it = table.entries.begin(); it != table.entries.end();) {
      if (it->second.touched < limit && !it->second.transfer->waiting()) {
        dropped.push_back(it->second.transfer);
        it = table.entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // No deliver() is needed, since these transfers had no waiter when checked. The cancellation
  // stops a running download and wakes a thread blocked on a full buffer.
  for (auto& t : dropped) t->cancel();
}

// Stores `done` and starts the transfer on its first call. `done` may run before this returns, or
// later on the transfer's thread.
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
    // A transfer cancelled between the lookup and this lock gets no thread; the deliver() below
    // answers it with kCancelled.
    start = !transfer->started && !transfer->cancelled;
    transfer->started = true;
  }
  if (start) {
    // A transfer keeps its thread while the page has not read what it buffered, so transfers
    // never wait for each other's threads: beyond the bound, a request fails at once.
    auto started = transfer_threads().start([transfer] { transfer->run(); }, kTooManyTransfers);
    if (!started) transfer->fail(started.error());
  } else {
    transfer->deliver();
  }
}

// Allows one pending read per body, and none before the head has been handed over. deliver()
// answers at once if something is buffered or the transfer has ended.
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
  // Once the head has been handed over, the page knows the body id, so it stays: the next reads
  // give what is buffered and then kCancelled.
  if (!head_sent) table_->erase(transfer->body_id);
  transfer->cancel();
  // Answers a waiting send or read now rather than when the thread notices the flag; a request
  // that was never sent has no thread to do it.
  transfer->deliver();
  return {};
}

// Gives up the rest of the body and stops the download. The request id is not erased here; run()
// erases it when it ends.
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
  // Captures the table instead of `this`, because the posted work may run after the plug-in is
  // gone. The other commands use `this`, so the plug-in must outlive their calls.
  router.add_plugin_command("plugin:http|fetch", [table = table_](ipc::Invocation call,
                                                                 context::Admission admission) {
    // The body carries the whole request body as a JSON array of byte values: parsing it can
    // take a while, so it never runs on the router's (the main) thread.
    auto work = [table, call = std::move(call), admission = std::move(admission)]() mutable {
      auto config = call.get<boost::json::value>("clientConfig");
      if (!config) return call.reject(config.error());
      auto rid = admit(table, *config, admission.scopes);
      if (!rid) return call.reject(rid.error());
      call.resolve(*rid);
    };
    boost::asio::post(common::runtime::global().blocking_pool(), std::move(work));
  });
  router.add_plugin_command("plugin:http|fetch_send", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    // std::function needs a copyable callable, so the callback holds the invocation through a
    // shared_ptr.
    auto shared = std::make_shared<ipc::Invocation>(std::move(call));
    send(*rid, [shared](common::Result<boost::json::value> head) { shared->answer(head); });
  });
  router.add_plugin_command("plugin:http|fetch_read_body", [this, rid_of](ipc::Invocation call, context::Admission) {
    auto rid = rid_of(call);
    if (!rid) return call.reject(rid.error());
    auto shared = std::make_shared<ipc::Invocation>(std::move(call));
    read_body(*rid, [shared](common::Result<std::string> chunk) {
      if (chunk) {
        // Sent as raw bytes, with the marker byte still at the end for the page to interpret and
        // strip.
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
