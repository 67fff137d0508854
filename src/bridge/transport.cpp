// The WebSocket session of a bridge client: hello, reader, writer, keep-alive, the session
// loop with its method routing, and the teardown.
#include "bridge/detail/transport.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "bridge/routes.hpp"
#include "bridge/state.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "paths/directory_access.hpp"

namespace bridge::detail {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::use_awaitable;
using boost::json::object;
using Clock = std::chrono::steady_clock;

using Requests = asio::experimental::concurrent_channel<void(boost::system::error_code, object)>;
using common::json::Answer;

constexpr std::size_t kRequestCapacity = 32;
// Frames larger than this are written piece by piece, so that a slow but reading client shows
// progress long before a large answer is complete.
constexpr std::size_t kWritePiece = 1u << 20;
constexpr std::size_t kMaxJobs = 32;
constexpr auto kDiscoveryPoll = std::chrono::milliseconds(100);
constexpr auto kBrowserLimit = std::chrono::seconds(170);

constexpr std::string_view kReady = R"({"type":"ready","version":1})";
constexpr std::string_view kRejected = "本地服务协议版本不兼容，请更新客户端";
constexpr std::string_view kQueueFull = "本地服务请求队列已满，请等待已有请求完成";
constexpr std::string_view kUnknownMethod = "未知的本地服务方法";
constexpr std::string_view kBadRuntime = "运行参数无效";
constexpr std::string_view kChannelClosed = "channel closed";

// ---- frames ----------------------------------------------------------------------------

// One outgoing text frame: `text` with `inner` placed at byte `at`. `inner` carries a written
// answer into its reply without copying it.
struct Frame {
  std::string text;
  std::string inner;
  std::size_t at = 0;

  std::size_t size() const { return text.size() + inner.size(); }
  std::array<asio::const_buffer, 3> buffers() const {
    return {asio::buffer(text.data(), at), asio::buffer(inner),
            asio::buffer(text.data() + at, text.size() - at)};
  }
};

Frame text_frame(std::string text) {
  Frame frame;
  frame.at = text.size();
  frame.text = std::move(text);
  return frame;
}

Frame result_frame(const Json& id, Json result) {
  object o;
  o["id"] = id;
  o["result"] = std::move(result);
  return text_frame(common::json::write(o));
}

// {"id":<id>,"result":<written>}, the keys in ascending order as write() would put them.
Frame result_frame(const Json& id, common::json::Written result) {
  Frame frame;
  frame.text = R"({"id":)";
  common::json::write_to(frame.text, id);
  frame.text += R"(,"result":)";
  frame.at = frame.text.size();
  frame.text += '}';
  frame.inner = std::move(result.text);
  return frame;
}

Frame error_frame(const Json& id, std::string_view error) {
  object o;
  o["error"] = error;
  o["id"] = id;
  return text_frame(common::json::write(o));
}

Frame outcome_frame(const Json& id, common::Result<Answer> outcome) {
  if (!outcome) return error_frame(id, outcome.error());
  return std::visit([&id](auto&& result) { return result_frame(id, std::move(result)); },
                    std::move(*outcome));
}

std::string_view text_of(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// ---- the outgoing queue ----------------------------------------------------------------

// What a connection sends, waiting for its writer. Replies and events are counted apart:
//
// - replies (the session loop and jobs, which wait for room; the reader's own answers, which
//   are dropped without room): at most `outgoing_frames` queued;
// - events (event sinks, any thread, never waiting): at most `event_frames` frames and
//   `event_bytes` bytes (text plus kFrameCost each) queued. An event that does not fit closes
//   the queue and ends the connection as a slow consumer.
//
// The queue is full while it holds `outgoing_frames` frames or more; one that stays full for
// `slow_consumer_limit` with no write progress also ends the connection as a slow consumer.
// Frames leave in the order they came.
//
// Timers and waits are used on the connection's strand only. `on_slow_consumer` is called on
// the strand, at most once.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(asio::any_io_executor strand, const TransportOptions& options)
      : strand_(std::move(strand)),
        frames_(options.outgoing_frames),
        event_frames_(options.event_frames),
        event_bytes_cap_(options.event_bytes),
        stall_limit_(options.slow_consumer_limit),
        bell_(strand_),
        room_(strand_),
        stall_(strand_) {
    // Waits on these two end only when they are cancelled.
    bell_.expires_at(asio::steady_timer::time_point::max());
    room_.expires_at(asio::steady_timer::time_point::max());
  }

  void on_slow_consumer(std::function<void()> f) { on_slow_ = std::move(f); }

  // Strand: queues a reply when there is room for one.
  bool try_put(Frame frame) {
    std::unique_lock lock(m_);
    if (closed_ || replies_ >= frames_) return false;
    ++replies_;
    push(lock, std::move(frame), false);
    return true;
  }

  // Strand: queues a reply, waiting for room. False once the queue has closed.
  asio::awaitable<bool> put(Frame frame) {
    for (;;) {
      {
        std::unique_lock lock(m_);
        if (closed_) co_return false;
        if (replies_ < frames_) {
          ++replies_;
          push(lock, std::move(frame), false);
          co_return true;
        }
      }
      ++putters_;
      co_await room_.async_wait(asio::as_tuple(use_awaitable));
      --putters_;
    }
  }

  // Any thread, never waits. False when the queue has closed, or when the event does not fit,
  // which ends the connection.
  bool put_event(Frame frame) {
    std::unique_lock lock(m_);
    if (closed_) return false;
    const auto cost = frame.size() + kFrameCost;
    if (events_ >= event_frames_ || (events_ != 0 && event_bytes_ + cost > event_bytes_cap_)) {
      lock.unlock();
      slow_consumer();
      return false;
    }
    ++events_;
    event_bytes_ += cost;
    push(lock, std::move(frame), true);
    return true;
  }

  // Strand, the writer only: the next frame, waiting for one; nullopt once closed.
  asio::awaitable<std::optional<Frame>> next() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (closed_) co_return std::nullopt;
        if (!queue_.empty()) {
          auto entry = std::move(queue_.front());
          queue_.pop_front();
          if (entry.event) {
            --events_;
            event_bytes_ -= entry.frame.size() + kFrameCost;
          } else {
            --replies_;
            if (putters_ > 0) room_.cancel();
          }
          if (queue_.size() < frames_) full_since_.reset();
          co_return std::move(entry.frame);
        }
        writer_waiting_ = true;
      }
      co_await bell_.async_wait(asio::as_tuple(use_awaitable));
    }
  }

  // Strand, the writer only: a frame or a piece of one has been written.
  void progress() {
    std::lock_guard lock(m_);
    progress_at_ = Clock::now();
  }

  // Any thread. Frames still queued are dropped; waiting puts and the writer return.
  void close() {
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      closed_ = true;
    }
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->bell_.cancel();
      self->room_.cancel();
      self->stall_.cancel();
    });
  }

 private:
  // What a queued frame costs besides its text (the entry and the string's allocation).
  static constexpr std::size_t kFrameCost = 128;

  struct Entry {
    Frame frame;
    bool event;
  };

  // Called with `lock` held; releases it.
  void push(std::unique_lock<std::mutex>& lock, Frame frame, bool event) {
    queue_.push_back(Entry{std::move(frame), event});
    const bool wake = std::exchange(writer_waiting_, false);
    const bool became_full = queue_.size() >= frames_ && !full_since_;
    if (became_full) full_since_ = Clock::now();
    lock.unlock();
    if (!wake && !became_full) return;
    asio::dispatch(strand_, [self = shared_from_this(), wake, became_full] {
      if (wake) self->bell_.cancel();
      if (became_full) self->watch_stall();
    });
  }

  // Strand: ends the connection once the queue has been full for the limit without progress.
  void watch_stall() {
    if (stall_armed_) return;
    Clock::time_point deadline;
    {
      std::lock_guard lock(m_);
      if (closed_ || !full_since_) return;
      deadline = std::max(*full_since_, progress_at_) + stall_limit_;
    }
    stall_armed_ = true;
    stall_.expires_at(deadline);
    stall_.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->stall_armed_ = false;
      bool stalled = false;
      {
        std::lock_guard lock(self->m_);
        if (self->closed_ || !self->full_since_) return;
        stalled = Clock::now() >= std::max(*self->full_since_, self->progress_at_) + self->stall_limit_;
      }
      if (stalled) {
        self->slow_consumer();
      } else {
        self->watch_stall();
      }
    });
  }

  void slow_consumer() {
    close();
    asio::dispatch(strand_, [self = shared_from_this()] {
      if (auto f = std::exchange(self->on_slow_, nullptr)) f();
    });
  }

  asio::any_io_executor strand_;
  const std::size_t frames_;
  const std::size_t event_frames_;
  const std::size_t event_bytes_cap_;
  const std::chrono::milliseconds stall_limit_;

  std::mutex m_;
  std::deque<Entry> queue_;
  std::size_t replies_ = 0;
  std::size_t events_ = 0;
  std::size_t event_bytes_ = 0;
  bool closed_ = false;
  bool writer_waiting_ = false;
  std::optional<Clock::time_point> full_since_;
  Clock::time_point progress_at_{};

  // Strand only.
  asio::steady_timer bell_;
  asio::steady_timer room_;
  asio::steady_timer stall_;
  std::size_t putters_ = 0;
  bool stall_armed_ = false;
  std::function<void()> on_slow_;
};

// ---- small readers ---------------------------------------------------------------------

const Json* member(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.as_object().if_contains(key);
}

std::optional<std::string> string_member(const Json& v, std::string_view key) {
  auto m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->as_string());
}

Json value_or_null(const Json& v, std::string_view key) {
  auto m = member(v, key);
  return m != nullptr ? *m : Json(nullptr);
}

bool hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Hyphenated, simple (32 digits), braced and "urn:uuid:" forms.
bool is_uuid(std::string_view s) {
  if (s.starts_with("urn:uuid:")) s.remove_prefix(9);
  else if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() == 32) return hex_digits(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
         hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24, 12));
}

std::string quoted(std::string_view s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}

Flag new_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

template <class F>
auto guarded_call(F&& f) -> std::invoke_result_t<F&> {
  try {
    return f();
  } catch (const std::exception& e) {
    return common::fail(common::err(e));
  }
}

// ---- jobs ------------------------------------------------------------------------------

struct Job {
  asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::atomic<bool> aborted{false};
  // Runs on the connection's strand only.
  void abort() {
    if (!aborted.exchange(true) && !done.load()) signal.emit(asio::cancellation_type::terminal);
  }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(WebSocket ws, TransportOptions options)
      : ws_(std::move(ws)),
        options_(std::move(options)),
        routes_(options_.routes ? options_.routes : std::make_shared<const Routes>()),
        ex_(ws_.get_executor()),
        outbox_(std::make_shared<Outbox>(ex_, options_)),
        requests_(ex_, kRequestCapacity),
        watchdog_(ex_),
        keepalive_(ex_) {}

  asio::awaitable<void> run() {
    if (!co_await hello()) {
      close_socket();
      co_return;
    }
    setup();
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->writer(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->keepalive(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->watchdog(); }, asio::detached);
    asio::co_spawn(ex_, [self]() { return self->reader(); }, asio::detached);
    co_await session_loop();
  }

 private:
  // ---- hello -------------------------------------------------------------------------

  asio::awaitable<bool> hello() {
    asio::steady_timer limit(ex_);
    limit.expires_after(options_.hello_timeout);
    auto weak = weak_from_this();
    limit.async_wait([weak](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->close_socket();
    });
    // A hello is a few dozen bytes: anything much larger is refused before it is read.
    ws_.read_message_max(options_.hello_limit);
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
    limit.cancel();
    if (ec) co_return false;
    ws_.read_message_max(options_.message_limit);
    auto value = common::json::parse(text_of(buffer));
    if (!value) co_return false;
    const Json* type = member(*value, "type");
    const Json* version = member(*value, "version");
    const bool hello = type != nullptr && type->is_string() && type->as_string() == "hello" &&
                       version != nullptr &&
                       ((version->is_int64() && version->as_int64() == 1) ||
                        (version->is_uint64() && version->as_uint64() == 1));
    ws_.text(true);
    if (hello) {
      auto [wec, wn] = co_await ws_.async_write(asio::buffer(kReady), asio::as_tuple(use_awaitable));
      co_return !wec;
    }
    object rejected;
    rejected["error"] = kRejected;
    rejected["type"] = "rejected";
    const auto text = common::json::write(rejected);
    co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    co_return false;
  }

  void setup() {
    connection_id_ = common::uuid_v4();
    alive_ = new_flag(true);
    last_seen_ = Clock::now();
    auto weak = weak_from_this();
    // The normal teardown follows: the reader's wait fails and it stops.
    outbox_->on_slow_consumer([weak] {
      if (auto self = weak.lock()) self->close_socket();
    });
    ws_.control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto self = weak.lock()) self->last_seen_ = Clock::now();
    });
  }

  void close_socket() {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // ---- writer, keep-alive, idle watchdog -----------------------------------------------

  asio::awaitable<void> writer() {
    for (;;) {
      auto frame = co_await outbox_->next();
      if (!frame || !co_await write(*frame)) break;
    }
    outbox_->close();
  }

  asio::awaitable<bool> write(const Frame& frame) {
    const auto buffers = frame.buffers();
    if (frame.size() <= kWritePiece) {
      auto [ec, n] = co_await ws_.async_write(buffers, asio::as_tuple(use_awaitable));
      if (ec) co_return false;
      outbox_->progress();
      co_return true;
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
    for (std::size_t left = frame.size(); left > 0;) {
      const auto piece = std::min(left, kWritePiece);
      auto [ec, n] = co_await ws_.async_write_some(piece == left, beast::buffers_prefix(piece, rest),
                                                   asio::as_tuple(use_awaitable));
      if (ec) co_return false;
      rest.consume(n);
      left -= n;
      outbox_->progress();
    }
    co_return true;
  }

  asio::awaitable<void> keepalive() {
    auto next = Clock::now();
    for (;;) {
      keepalive_.expires_at(next);
      auto [ec] = co_await keepalive_.async_wait(asio::as_tuple(use_awaitable));
      if (ec || closing_) co_return;
      auto [pec] = co_await ws_.async_ping({}, asio::as_tuple(use_awaitable));
      if (pec) co_return;
      next += options_.keepalive_interval;
    }
  }

  asio::awaitable<void> watchdog() {
    for (;;) {
      watchdog_.expires_at(last_seen_ + options_.idle_timeout);
      auto [ec] = co_await watchdog_.async_wait(asio::as_tuple(use_awaitable));
      if (ec || closing_) co_return;
      if (Clock::now() >= last_seen_ + options_.idle_timeout) {
        close_socket();  // the reader's wait fails and it stops
        co_return;
      }
    }
  }

  // ---- outgoing puts -------------------------------------------------------------------

  bool try_put(Frame frame) { return outbox_->try_put(std::move(frame)); }

  asio::awaitable<bool> put(Frame frame) { return outbox_->put(std::move(frame)); }

  // ---- reader --------------------------------------------------------------------------

  asio::awaitable<void> reader() {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(use_awaitable));
      last_seen_ = Clock::now();
      if (ec) break;
      if (!ws_.got_text()) continue;
      auto parsed = common::json::parse(text_of(buffer));
      if (!parsed) break;
      object request = parsed->is_object() ? std::move(parsed->as_object()) : object();
      if (!handle_frame(std::move(request))) break;
    }
    co_await reader_teardown();
  }

  // The reader's fast path. Returns false when the connection must stop.
  bool handle_frame(object request) {
    const Json id = request.contains("id") ? request["id"] : Json(nullptr);
    const auto method_value = request.if_contains("method");
    const std::string method = method_value != nullptr && method_value->is_string()
                                   ? std::string(method_value->as_string())
                                   : std::string();
    static const Json no_params;
    const Json* params_value = request.if_contains("params");
    const Json& params = params_value != nullptr ? *params_value : no_params;

    if (method == "ping") {
      // A full outgoing queue (a busy terminal) drops the reply; it never ends the connection.
      try_put(result_frame(id, true));
      return true;
    }
    if (method == "skill_prepare") {
      auto transfer = string_member(params, "transfer");
      if (transfer && is_uuid(*transfer)) {
        std::lock_guard lock(transfer_mutex_);
        auto& flag = transfer_flags_[*transfer];
        if (!flag) flag = new_flag(false);
        const auto action = string_member(params, "action");
        if (action == "cancel") flag->store(true);
        if (action == "probe" && routes_->skill_register_transfer) {
          auto registered = routes_->skill_register_transfer(connection_id_, params, flag);
          if (!registered) {
            try_put(error_frame(id, registered.error()));
            return true;
          }
        }
      }
    } else if (method == "skill_remove") {
      auto skill = string_member(params, "skill_id");
      if (!skill) {
        try_put(error_frame(id, "技能编号无效"));
        return true;
      }
      if (routes_->skill_cancel) {
        auto cancelled = routes_->skill_cancel(*skill);
        if (!cancelled) {
          try_put(error_frame(id, cancelled.error()));
          return true;
        }
      }
    } else if (method == "directory_access_cancel") {
      auto request_id = string_member(params, "requestId");
      if (request_id && is_uuid(*request_id) && routes_->access != nullptr) {
        routes_->access->cancel_scope(connection_id_ + ":" + *request_id);
      }
      try_put(result_frame(id, true));
      return true;
    } else if (method == "runtime") {
      auto data = value_or_null(params, "data");
      auto session = string_member(data, "session");
      if (string_member(params, "action") == "close" && session && routes_->access != nullptr) {
        routes_->access->cancel_scope(connection_id_ + ":" + *session);
      }
    } else if (method == "browser" && string_member(params, "action") == "stop") {
      browser_stop(id, params);
      return true;
    } else if (method == "mcp_cancel") {
      if (auto call = string_member(params, "callId")) {
        {
          std::lock_guard lock(cancelled_mutex_);
          cancelled_calls_.insert(*call);
        }
        std::shared_ptr<Job> job;
        {
          std::lock_guard lock(jobs_mutex_);
          if (auto it = jobs_.find(*call); it != jobs_.end()) {
            job = it->second;
            jobs_.erase(it);
          }
        }
        if (job) job->abort();
      }
      try_put(result_frame(id, true));
      return true;
    } else if (method == "browser") {
      const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
      std::uint64_t epoch;
      {
        std::lock_guard lock(epochs_mutex_);
        epoch = browser_epochs_[session];
      }
      if (!request["params"].is_object()) request["params"] = object();
      request["params"].as_object()["browser_epoch"] = epoch;
    }

    if (requests_.try_send(boost::system::error_code{}, std::move(request))) return true;
    if (!requests_.is_open()) return false;
    object full;
    full["error"] = kQueueFull;
    full["errorCode"] = "QUEUE_FULL";
    full["id"] = id;
    return try_put(text_frame(common::json::write(full)));
  }

  asio::awaitable<void> reader_teardown() {
    alive_->store(false);
    abort_all_jobs();
    if (routes_->browser_stop_connection) {
      co_await routes_->browser_stop_connection(connection_id_);
    }
    requests_.close();
  }

  void abort_all_jobs() {
    std::map<std::string, std::shared_ptr<Job>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs.swap(jobs_);
    }
    for (auto& [key, job] : jobs) job->abort();
  }

  // Drops finished jobs; the caller holds jobs_mutex_.
  void prune_jobs() {
    std::erase_if(jobs_, [](const auto& entry) { return entry.second->done.load(); });
  }

  // Starts `body` as a job task on the connection's strand under `key`; the caller holds
  // jobs_mutex_.
  template <class Body>
  void start_job(const std::string& key, Body body) {
    auto job = std::make_shared<Job>();
    jobs_[key] = job;
    asio::co_spawn(ex_, body(job),
                   asio::bind_cancellation_slot(job->signal.slot(),
                                                [job](std::exception_ptr) { job->done = true; }));
  }

  // ---- browser -------------------------------------------------------------------------

  static common::Result<std::string> control_owner(const std::string& connection_id,
                                                   const Json& params) {
    auto session = string_member(value_or_null(params, "data"), "session");
    if (!session || session->empty() || session->size() > 256) {
      return common::fail("Agent 会话编号无效");
    }
    return connection_id + ":" + *session;
  }

  void browser_stop(const Json& id, const Json& params) {
    auto owner = control_owner(connection_id_, params);
    if (!owner) {
      try_put(error_frame(id, owner.error()));
      return;
    }
    const auto session = *string_member(value_or_null(params, "data"), "session");
    const auto prefix = "browser:" + quoted(session) + ":";
    std::vector<std::shared_ptr<Job>> aborted;
    {
      std::lock_guard epochs(epochs_mutex_);
      ++browser_epochs_[session];
      std::lock_guard jobs(jobs_mutex_);
      for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->first.starts_with(prefix)) {
          aborted.push_back(it->second);
          it = jobs_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& job : aborted) job->abort();
    auto self = shared_from_this();
    asio::co_spawn(
        ex_,
        [self, id, owner = *owner]() -> asio::awaitable<void> {
          common::Result<Json> outcome = common::fail(std::string(kNotWired) + "browser");
          if (self->routes_->browser_stop) outcome = co_await self->routes_->browser_stop(owner);
          co_await self->put(outcome_frame(id, std::move(outcome)));
        },
        asio::detached);
  }

  void admit_browser(const Json& id, const Json& params) {
    const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
    std::lock_guard epochs(epochs_mutex_);
    const auto current = browser_epochs_[session];
    const Json* stamp = member(params, "browser_epoch");
    const bool same = stamp != nullptr &&
                      ((stamp->is_uint64() && stamp->as_uint64() == current) ||
                       (stamp->is_int64() && stamp->as_int64() >= 0 &&
                        static_cast<std::uint64_t>(stamp->as_int64()) == current));
    if (!same) {
      try_put(error_frame(id, "浏览器操作已取消"));
      return;
    }
    std::lock_guard jobs(jobs_mutex_);
    prune_jobs();
    if (jobs_.size() >= kMaxJobs) {
      try_put(error_frame(id, kQueueFull));
      return;
    }
    const auto key = "browser:" + quoted(session) + ":" + common::uuid_v4();
    start_job(key, [self = shared_from_this(), id, params](std::shared_ptr<Job> job) {
      return browser_job(self, std::move(job), id, params);
    });
  }

  static asio::awaitable<void> browser_job(std::shared_ptr<Connection> self,
                                          std::shared_ptr<Job> job, Json id, Json params) {
    auto outcome = co_await self->browser_outcome(params);
    if (job->aborted.load()) co_return;  // an aborted job never answers
    co_await self->put(outcome_frame(id, std::move(outcome)));
  }

  asio::awaitable<common::Result<Json>> browser_outcome(const Json& params) {
    auto owner = control_owner(connection_id_, params);
    if (!owner) co_return common::fail(owner.error());
    auto action = string_member(params, "action");
    if (!action) co_return common::fail("缺少浏览器操作");
    if (*action != "tools" && *action != "call") co_return common::fail("未知的浏览器操作");
    if (!routes_->browser_dispatch) co_return common::fail(std::string(kNotWired) + "browser");
    asio::steady_timer limit(ex_);
    limit.expires_after(kBrowserLimit);
    auto raced = co_await (routes_->browser_dispatch(*owner, *action, value_or_null(params, "data")) ||
                           limit.async_wait(use_awaitable));
    if (raced.index() == 1) co_return common::fail("Chrome DevTools 操作超时，请检查 Chrome 连接后重试");
    co_return std::get<0>(std::move(raced));
  }

  // ---- MCP calls -----------------------------------------------------------------------

  void admit_mcp_call(const Json& id, const Json& params, bool& answered_invalid) {
    answered_invalid = false;
    const auto call_id = string_member(params, "callId").value_or("");
    {
      std::lock_guard lock(jobs_mutex_);
      prune_jobs();
      if (call_id.empty() || jobs_.size() >= kMaxJobs || jobs_.count(call_id) != 0) {
        answered_invalid = true;
        return;
      }
    }
    std::lock_guard cancelled(cancelled_mutex_);
    if (cancelled_calls_.count(call_id) != 0 || !alive_->load()) {
      try_put(error_frame(id, "MCP call cancelled"));
      return;
    }
    std::lock_guard jobs(jobs_mutex_);
    start_job(call_id, [self = shared_from_this(), id, params](std::shared_ptr<Job> job) {
      return mcp_job(self, std::move(job), id, params);
    });
  }

  static asio::awaitable<void> mcp_job(std::shared_ptr<Connection> self, std::shared_ptr<Job> job,
                                      Json id, Json params) {
    auto outcome = co_await self->mcp_outcome(params);
    if (job->aborted.load()) co_return;  // an aborted job never answers
    co_await self->put(outcome_frame(id, std::move(outcome)));
  }

  asio::awaitable<common::Result<Json>> mcp_outcome(const Json& params) {
    const auto& r = *routes_;
    const Json config = value_or_null(params, "config");
    const Json call = value_or_null(params, "call");
    const Json remote = value_or_null(params, "remote");
    if (remote.is_object()) {
      if (!r.mcp_check_remote_config || !r.mcp_check_tool_call || !r.mcp_run_remote) {
        co_return common::fail(std::string(kNotWired) + "mcp_call_tool");
      }
      if (auto ok = r.mcp_check_remote_config(remote); !ok) {
        co_return common::fail("Invalid remote MCP config: " + ok.error());
      }
      if (auto ok = r.mcp_check_tool_call(call); !ok) {
        co_return common::fail("Invalid MCP tool call: " + ok.error());
      }
      co_return co_await r.mcp_run_remote(remote, call);
    }
    if (!r.mcp_check_local_config || !r.mcp_check_tool_call || !r.mcp_run_stdio) {
      co_return common::fail(std::string(kNotWired) + "mcp_call_tool");
    }
    if (!r.mcp_check_local_config(config) || !r.mcp_check_tool_call(call)) {
      co_return common::fail("Invalid MCP call parameters");
    }
    co_return co_await r.mcp_run_stdio(config, call);
  }

  asio::awaitable<void> watch_alive() {
    asio::steady_timer timer(ex_);
    while (alive_->load()) {
      timer.expires_after(kDiscoveryPoll);
      co_await timer.async_wait(use_awaitable);
    }
  }

  // ---- blocking work -------------------------------------------------------------------

  // Runs `job` on the blocking pool. The job is taken by reference and must outlive the wait
  // (a named local of the awaiting coroutine).
  template <class F>
  auto on_pool(F& job) -> asio::awaitable<std::invoke_result_t<F&>> {
    auto& rt = options_.runtime != nullptr ? *options_.runtime : runtime::global();
    auto call = [&job]() { return guarded_call(job); };
    try {
      co_return co_await runtime::blocking(rt, call);
    } catch (const std::exception& e) {
      co_return common::fail(common::err(e));
    }
  }

  // ---- the session loop ----------------------------------------------------------------

  asio::awaitable<void> session_loop() {
    for (;;) {
      auto [ec, request] = co_await requests_.async_receive(asio::as_tuple(use_awaitable));
      if (ec) break;
      if (!alive_->load()) break;
      const Json id = request.contains("id") ? request["id"] : Json(nullptr);
      const auto method_value = request.if_contains("method");
      const std::string method = method_value != nullptr && method_value->is_string()
                                     ? std::string(method_value->as_string())
                                     : std::string();
      Json params;
      if (auto* p = request.if_contains("params")) params = std::move(*p);
      auto outcome = co_await route(id, method, std::move(params));
      if (!outcome) continue;  // a job answers by itself, or the reply was already sent
      if (!co_await put(outcome_frame(id, std::move(*outcome)))) break;
    }
    co_await loop_teardown();
  }

  // The outcome to answer, or nullopt when the route answered (or will answer) by itself.
  asio::awaitable<std::optional<common::Result<Answer>>> route(const Json& id,
                                                             const std::string& method,
                                                             Json params) {
    const auto& r = *routes_;
    auto not_wired = [&]() -> common::Result<Json> {
      return common::fail(std::string(kNotWired) + method);
    };
    if (method == "api_info") {
      object info;
      info["url"] = kApiUrl;
      co_return Json(std::move(info));
    }
    if (method == "runtime") co_return co_await runtime_request(std::move(params));
    if (method == "agent_workspace_info") {
      auto session = string_member(params, "session");
      if (!session) co_return common::fail("缺少 Agent 会话编号");
      if (!r.agent_workspace_info) co_return not_wired();
      co_return guarded_call([&] { return r.agent_workspace_info(*session); });
    }
    if (method == "agent_workspace_browse") {
      if (!r.agent_workspace_browse) co_return not_wired();
      auto path = string_member(params, "path");
      const Json* hidden = member(params, "showHidden");
      const bool show_hidden = hidden != nullptr && hidden->is_bool() && hidden->as_bool();
      auto job = [r = routes_, path, show_hidden] { return r->agent_workspace_browse(path, show_hidden); };
      co_return co_await on_pool(job);
    }
    if (method == "agent_workspace_create") co_return co_await workspace_create(id, params);
    if (method == "agent_workspace_select") {
      auto session = string_member(params, "session");
      auto directory = string_member(params, "directory");
      if (!session || !directory) co_return common::fail("缺少 Agent 会话编号或工作目录");
      if (session->empty() || session->size() > 256) co_return common::fail("Agent 会话编号无效");
      if (!r.agent_workspace_select) co_return not_wired();
      auto job = [r = routes_, session, directory] { return r->agent_workspace_select(*session, *directory); };
      co_return co_await on_pool(job);
    }
    if (method == "skill_prepare") co_return co_await skill_prepare(params);
    if (method == "skill_remove") co_return co_await skill_remove(params);
    if (method == "mcp_discover_tools") co_return co_await discover_tools(params);
    if (method == "chrome_open_debugging") {
      if (!r.chrome_open_debugging) co_return not_wired();
      auto job = [r = routes_] { return r->chrome_open_debugging(); };
      co_return co_await on_pool(job);
    }
    if (method == "project_directory_info" || method == "project_directory_change" ||
        method == "local_environment_open") {
      const auto& seam = method == "project_directory_info"     ? r.project_directory_info
                         : method == "project_directory_change" ? r.project_directory_change
                                                                : r.local_environment_open;
      if (!seam) co_return not_wired();
      try {
        co_return co_await seam();
      } catch (const std::exception& e) {
        co_return common::fail(common::err(e));
      }
    }
    if (method == "mcp_call_tool") {
      bool invalid = false;
      admit_mcp_call(id, params, invalid);
      if (invalid) co_await put(error_frame(id, "Invalid or duplicate MCP call"));
      co_return std::nullopt;
    }
    if (method == "browser") {
      admit_browser(id, params);
      co_return std::nullopt;
    }
    co_return common::fail(std::string(kUnknownMethod));
  }

  asio::awaitable<common::Result<Answer>> runtime_request(Json params) {
    const auto action = string_member(params, "action").value_or("");
    const auto session = string_member(value_or_null(params, "data"), "session").value_or("");
    if (session.empty() || session.size() > 128 || action == "reset") {
      co_return common::fail(std::string(kBadRuntime));
    }
    if (!routes_->runtime) co_return common::fail(std::string(kNotWired) + "runtime");
    const auto key = connection_id_ + ":" + session;
    Json data = params.as_object()["data"];
    data.as_object()["session"] = key;
    runtime_keys_.insert(key);
    EventCallback callback = [out = std::weak_ptr<Connection>(shared_from_this()),
                              session](object event) -> common::Status {
      auto self = out.lock();
      if (!self) return common::fail(std::string(kChannelClosed));
      object frame;
      frame["event"] = std::move(event);
      frame["session"] = session;
      frame["type"] = "event";
      if (!self->outbox_->put_event(text_frame(common::json::write(frame)))) {
        return common::fail(std::string(kChannelClosed));
      }
      return {};
    };
    if (routes_->runtime_prepare) {
      common::Status ready;
      try {
        ready = co_await routes_->runtime_prepare(action, data, callback, alive_);
      } catch (const std::exception& e) {
        ready = common::fail(common::err(e));
      }
      if (!ready) co_return common::fail(std::move(ready.error()));
    }
    auto job = [r = routes_, action, data = std::move(data), callback = std::move(callback),
                                alive = alive_] { return r->runtime(action, data, callback, alive); };
    co_return co_await on_pool(job);
  }

  asio::awaitable<common::Result<Json>> workspace_create(const Json& id, const Json& params) {
    const std::string scope = connection_id_ + ":" + (id.is_string() ? std::string(id.as_string()) : "");
    auto* access = routes_->access;
    if (access == nullptr || !routes_->agent_workspace_create) {
      co_return common::fail(std::string(kNotWired) + "agent_workspace_create");
    }
    if (auto registered = access->register_scope(scope, alive_); !registered) {
      access->release_scope(scope);
      co_return common::fail(registered.error());
    }
    auto path = string_member(params, "path");
    auto name = string_member(params, "name");
    if (!path || !name) {
      access->release_scope(scope);
      co_return common::fail("缺少目录路径或文件夹名称");
    }
    auto job = [r = routes_, path, name, scope] { return r->agent_workspace_create(*path, *name, scope); };
    auto outcome = co_await on_pool(job);
    access->release_scope(scope);
    co_return outcome;
  }

  asio::awaitable<common::Result<Json>> skill_prepare(const Json& params) {
    const auto& r = *routes_;
    if (!r.skill_extraction_permit || !r.skill_prepare) co_return common::fail(std::string(kNotWired) + "skill_prepare");
    const auto transfer = string_member(params, "transfer").value_or("");
    Flag flag;
    {
      std::lock_guard lock(transfer_mutex_);
      if (auto it = transfer_flags_.find(transfer); it != transfer_flags_.end()) flag = it->second;
    }
    if (!flag) flag = new_flag(false);
    const bool cancel = string_member(params, "action") == "cancel";
    auto permit = co_await r.skill_extraction_permit(alive_, cancel ? new_flag(false) : flag);
    if (!permit) co_return common::fail(permit.error());
    auto job = [r = routes_, owner = connection_id_, params, flag, alive = alive_,
                                     permit = std::move(*permit)] {
      return r->skill_prepare(owner, params, flag, alive, permit);
    };
    auto outcome = co_await on_pool(job);
    if (outcome && !flag->load()) {
      const Json* ready = member(*outcome, "ready");
      if (ready != nullptr && ready->is_bool() && ready->as_bool()) {
        std::lock_guard lock(transfer_mutex_);
        transfer_flags_.erase(transfer);
      }
    }
    co_return outcome;
  }

  asio::awaitable<common::Result<Json>> skill_remove(const Json& params) {
    const auto& r = *routes_;
    auto skill = string_member(params, "skill_id");
    if (!skill) co_return common::fail("技能编号无效");
    if (!r.skill_cancel || !r.skill_extraction_permit || !r.skill_remove) {
      co_return common::fail(std::string(kNotWired) + "skill_remove");
    }
    if (auto cancelled = r.skill_cancel(*skill); !cancelled) co_return common::fail(cancelled.error());
    auto permit = co_await r.skill_extraction_permit(alive_, new_flag(false));
    if (!permit) co_return common::fail(permit.error());
    auto job = [r = routes_, skill, permit = std::move(*permit)] { return r->skill_remove(*skill, permit); };
    co_return co_await on_pool(job);
  }

  asio::awaitable<common::Result<Json>> discover_tools(const Json& params) {
    const auto& r = *routes_;
    if (!r.mcp_check_local_config || !r.mcp_discover_tools) {
      co_return common::fail(std::string(kNotWired) + "mcp_discover_tools");
    }
    const Json config = value_or_null(params, "config");
    if (auto ok = r.mcp_check_local_config(config); !ok) {
      co_return common::fail("本地 MCP 配置无效: " + ok.error());
    }
    auto raced = co_await (r.mcp_discover_tools(config) || watch_alive());
    if (raced.index() == 1) co_return common::fail("本地 MCP 连接已断开");
    co_return std::get<0>(std::move(raced));
  }

  // ---- teardown ------------------------------------------------------------------------

  asio::awaitable<void> loop_teardown() {
    abort_all_jobs();
    alive_->store(false);
    if (routes_->browser_stop_connection) {
      co_await routes_->browser_stop_connection(connection_id_);
    }
    if (routes_->skill_stop_connection) routes_->skill_stop_connection(connection_id_);
    closing_ = true;
    close_socket();
    outbox_->close();
    requests_.close();
    watchdog_.cancel();
    keepalive_.cancel();
    if (routes_->runtime && !runtime_keys_.empty()) {
      auto job = [r = routes_, keys = runtime_keys_, alive = alive_]() -> common::Result<Json> {
        for (const auto& key : keys) {
          object params;
          params["session"] = key;
          (void)guarded_call([&] { return r->runtime("close", Json(params), EventCallback(), alive); });
        }
        return Json(nullptr);
      };
      co_await on_pool(job);
    }
  }

  WebSocket ws_;
  TransportOptions options_;
  std::shared_ptr<const Routes> routes_;
  asio::any_io_executor ex_;
  std::shared_ptr<Outbox> outbox_;
  Requests requests_;
  asio::steady_timer watchdog_;
  asio::steady_timer keepalive_;
  Clock::time_point last_seen_{};
  bool closing_ = false;

  std::string connection_id_;
  Flag alive_;
  std::set<std::string> runtime_keys_;
  std::mutex jobs_mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::mutex epochs_mutex_;
  std::map<std::string, std::uint64_t> browser_epochs_;
  std::mutex cancelled_mutex_;
  std::set<std::string> cancelled_calls_;
  std::mutex transfer_mutex_;
  std::map<std::string, Flag> transfer_flags_;
};

}  // namespace

asio::awaitable<void> serve_websocket(WebSocket ws, TransportOptions options) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  auto connection = std::make_shared<Connection>(std::move(ws), std::move(options));
  co_await connection->run();
}

}  // namespace bridge::detail
