// The WebSocket session of a bridge client: the hello, then one awaited group on the socket's
// executor (in the server a session loop: one thread) — the session loop, and beside it the
// reader, the writer, the keep-alive and the idle watch — and after it the one teardown. What a
// request does is the method table's (methods.cpp).
#include "bridge/detail/transport.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include "bridge/detail/budget.hpp"
#include "bridge/detail/connection.hpp"
#include "bridge/detail/methods.hpp"
#include "bridge/ports.hpp"
#include "common/json_request.hpp"

namespace bridge::detail {
namespace {

using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Requests = asio::experimental::concurrent_channel<void(boost::system::error_code, Request)>;

constexpr std::size_t kRequestCapacity = 32;
// Messages from this size on take a share of the process's parse budget: from their header on,
// before their payload is read, room for the bytes they hold or will (room_for); once read,
// their text and what parsing it costs. Smaller ones are bounded by the request queue alone.
constexpr std::size_t kBudgetedFrame = 64 * 1024;
// A read buffer that grew past this for a large message is given back after it.
constexpr std::size_t kKeptReadBuffer = 1u << 20;
// Frames larger than this are written piece by piece, so that a slow but reading client shows
// progress long before a large answer is complete.
constexpr std::size_t kWritePiece = 1u << 20;

// After a frame that cannot be read: how often the session loop looks whether the jobs of the
// requests before it have answered, and how long the close handshake may take.
constexpr auto kJobPoll = std::chrono::milliseconds(20);
constexpr auto kCloseWait = std::chrono::seconds(5);
// The close codes of a frame that cannot be read: no JSON (invalid data), too large to be
// parsed within the parse budget, or refused after waiting too long for room in it; and of a
// large message whose payload stopped coming.
constexpr auto kInvalidData = websocket::close_code::bad_payload;     // 1007
constexpr auto kTooLarge = websocket::close_code::too_big;            // 1009
constexpr auto kTryAgainLater = websocket::close_code::try_again_later;  // 1013
constexpr auto kStalled = websocket::close_code::policy_error;        // 1008

constexpr std::string_view kReady = R"({"type":"ready","version":1})";
// A request that holds a number beyond a double's range, or a value nested deeper than the
// reader goes, is answered with one of these and the reader's text, and not run.
constexpr std::string_view kNumberOutOfRange = "请求中的数字超出范围：";
constexpr std::string_view kTooDeep = "请求的嵌套层数超过 128 层：";
static_assert(common::json::kMaxDepth == 128);
constexpr std::string_view kRejected = "本地服务协议版本不兼容，请更新客户端";

std::string_view text_of(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(WebSocket ws, TransportOptions options)
      : ws_(std::move(ws)),
        options_(std::move(options)),
        ex_(ws_.get_executor()),
        requests_(ex_, kRequestCapacity),
        watch_(ex_) {}

  // The session loop is the session: the reader, the writer, the keep-alive and the idle watch
  // serve it and are cancelled when it ends, and the group completes once every part has
  // returned. Only then does the teardown run, once.
  asio::awaitable<void> run() {
    if (!co_await hello()) {
      close_socket();
      co_return;
    }
    open();
    try {
      co_await (session_loop() || (reader() && writer() && keepalive() && watchdog()));
    } catch (const std::exception&) {
      // A part that failed ends the session like any other end.
    }
    co_await teardown();
  }

 private:
  // ---- hello -------------------------------------------------------------------------

  // True when the first frame was a hello of version 1 and "ready" went out.
  asio::awaitable<bool> hello() {
    asio::steady_timer limit(ex_);
    limit.expires_after(options_.hello_timeout);
    // A hello is a few dozen bytes: anything much larger is refused before it is read.
    ws_.read_message_max(options_.hello_limit);
    beast::flat_buffer buffer;
    auto first = co_await (ws_.async_read(buffer, asio::as_tuple(use_awaitable)) ||
                           limit.async_wait(asio::as_tuple(use_awaitable)));
    if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return false;
    ws_.read_message_max(options_.message_limit);
    // Any JSON gets an answer: read as a request is, so that a first frame nested too deep or
    // with a number beyond a double is rejected (or, a hello, answered) rather than dropped.
    auto first_frame = common::json::parse_request(text_of(buffer));
    if (!first_frame) co_return false;
    const Json& value = first_frame->value;
    const Json* type = member(value, "type");
    const Json* version = member(value, "version");
    const bool hello = type != nullptr && type->is_string() && type->as_string() == "hello" &&
                       version != nullptr &&
                       ((version->is_int64() && version->as_int64() == 1) ||
                        (version->is_uint64() && version->as_uint64() == 1));
    ws_.text(true);
    if (hello) {
      auto [wec, wn] =
          co_await ws_.async_write(asio::buffer(kReady), asio::as_tuple(use_awaitable));
      co_return !wec;
    }
    boost::json::object rejected;
    rejected["error"] = kRejected;
    rejected["type"] = "rejected";
    const auto text = common::json::write(rejected);
    co_await ws_.async_write(asio::buffer(text), asio::as_tuple(use_awaitable));
    co_return false;
  }

  // The connection's state, after "ready".
  void open() {
    auto& rt = options_.runtime != nullptr ? *options_.runtime : common::runtime::global();
    auto ports = options_.ports ? options_.ports : std::make_shared<const Ports>();
    const Outbox::Limits limits{.replies = options_.outgoing_frames,
                                .event_frames = options_.event_frames,
                                .event_bytes = options_.event_bytes,
                                .stall = options_.slow_consumer_limit};
    conn_ = std::make_shared<Connection>(ex_, std::move(ports), rt, limits);
    last_seen_ = Clock::now();
    auto weak = weak_from_this();
    // The reader's wait fails and it stops.
    conn_->outbox->on_slow_consumer([weak] {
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

  // ---- writer, keep-alive, idle watch --------------------------------------------------

  // The only writer of frames: drains the outgoing queue until it closes, a write fails or the
  // session loop has ended. The queue closes behind it.
  asio::awaitable<void> writer() {
    auto& outbox = *conn_->outbox;
    try {
      for (;;) {
        auto frame = co_await outbox.next();
        if (!frame || !co_await write(*frame)) break;
      }
    } catch (const std::exception&) {
      // Cancelled between two waits.
    }
    outbox.close();
  }

  asio::awaitable<bool> write(const Frame& frame) {
    auto& outbox = *conn_->outbox;
    const auto buffers = frame.buffers();
    if (frame.size() <= kWritePiece) {
      auto [ec, n] = co_await ws_.async_write(buffers, asio::as_tuple(use_awaitable));
      if (ec) co_return false;
      outbox.progress();
      co_return true;
    }
    beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(buffers);
    for (std::size_t left = frame.size(); left > 0;) {
      const auto piece = std::min(left, kWritePiece);
      auto [ec, n] = co_await ws_.async_write_some(
          piece == left, beast::buffers_prefix(piece, rest), asio::as_tuple(use_awaitable));
      if (ec) co_return false;
      rest.consume(n);
      left -= n;
      outbox.progress();
    }
    co_return true;
  }

  // A ping frame at once, then one every interval. Beast queues it behind a frame being
  // written.
  asio::awaitable<void> keepalive() {
    asio::steady_timer tick(ex_);
    auto next = Clock::now();
    try {
      for (;;) {
        tick.expires_at(next);
        auto [ec] = co_await tick.async_wait(asio::as_tuple(use_awaitable));
        if (ec) co_return;
        auto [pec] = co_await ws_.async_ping({}, asio::as_tuple(use_awaitable));
        if (pec) co_return;
        next += options_.keepalive_interval;
      }
    } catch (const std::exception&) {
      // Cancelled between two waits.
    }
  }

  // Closes the socket once no frame (pongs included) came for the idle time; the reader's
  // wait then fails and it stops. Ends the connection of a large message whose payload makes
  // no progress (close_stalled()); the reader wakes it (watch_) when a message starts holding
  // a share.
  asio::awaitable<void> watchdog() {
    try {
      for (;;) {
        auto next = last_seen_ + options_.idle_timeout;
        if (in_message_) next = std::min(next, progress_at_ + options_.message_progress_limit);
        watch_.expires_at(next);
        auto [ec] = co_await watch_.async_wait(asio::as_tuple(use_awaitable));
        if (ec) {
          const auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none) co_return;
          continue;  // woken by the reader
        }
        const auto now = Clock::now();
        // A client whose frame waits for the parse budget is not read meanwhile, so nothing of
        // it can be seen: its time starts again once its frame is read on.
        if (waiting_for_budget_) last_seen_ = now;
        if (in_message_ && !waiting_for_budget_ &&
            now >= progress_at_ + options_.message_progress_limit) {
          co_await close_stalled();
          co_return;
        }
        if (now >= last_seen_ + options_.idle_timeout) {
          close_socket();
          co_return;
        }
      }
    } catch (const std::exception&) {
      // Cancelled between two waits.
    }
  }

  // A large message whose payload stopped coming holds its share of the parse budget (and its
  // bytes) for nothing, and pings keep it from looking idle: its connection is closed with
  // 1008 at once, beside the read that waits for the rest of it. The close handshake waits at
  // most kCloseWait for the client's answer; then the read fails, and the reader hangs up as
  // for a client that went, giving the message's share and buffer back. Requests still in
  // flight are dropped with the connection: waiting for them would keep the share held.
  asio::awaitable<void> close_stalled() {
    asio::steady_timer limit(ex_);
    limit.expires_after(kCloseWait);
    limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close_socket();
    });
    co_await ws_.async_close(websocket::close_reason(kStalled), asio::as_tuple(use_awaitable));
    limit.cancel();
  }

  // ---- reader --------------------------------------------------------------------------

  // Why the reading ended: the client is gone (or the connection is closing), or a frame could
  // not be read (`close_code` says why).
  struct ReadEnd {
    bool unreadable = false;
    websocket::close_code close_code = kInvalidData;
  };

  // Reads until the client is gone or the session ends (cancelled). A client that went away is
  // hung up on at once, while the session loop may still finish a request. A frame that
  // cannot be read costs no other request: the reading ends, and the session loop serves the
  // requests queued before it, waits for their jobs and closes the connection with the code
  // (end_of_requests()).
  asio::awaitable<void> reader() {
    ReadEnd end;
    try {
      end = co_await read_frames();
    } catch (const std::exception&) {
      // A frame that could not be taken ends the reading as a client that went does; so does a
      // cancellation that came between two waits.
      end = {};
    }
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      conn_->alive->store(false);  // the teardown does the rest
      requests_.close();
      co_return;
    }
    if (end.unreadable) {
      close_code_ = end.close_code;
      // The last request: once the loop takes it, every earlier one has been served. Named
      // first: g++ 12 destroys a temporary made inside a co_await expression twice.
      Request last;
      auto [ec] = co_await requests_.async_send(boost::system::error_code{}, std::move(last),
                                                asio::as_tuple(use_awaitable));
      if (!ec) co_return;
    }
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await stop_client_work();
    requests_.close();  // the session loop ends at its next step, if it has not
  }

  // A message being read: its share of the parse budget, the bytes the share is of, and how
  // long it has waited for the budget so far.
  struct Message {
    ByteBudget::Share share;
    std::size_t held = 0;
    Clock::duration waited{};
  };

  asio::awaitable<ReadEnd> read_frames() {
    constexpr ReadEnd kGone{};
    beast::flat_buffer buffer;
    for (;;) {
      if (buffer.capacity() > kKeptReadBuffer) {
        buffer = beast::flat_buffer();
      } else {
        buffer.clear();
      }
      // A message is read in steps of what Beast's next read may take: a little until a frame's
      // header is read, then the rest of that frame. Its bytes count in the budget before they
      // are read, so a large frame waits for room before its payload is taken off the socket.
      Message message;
      do {
        const std::size_t next = ws_.read_size_hint(buffer);
        if (auto end = co_await room_for(read_room(buffer, next), message)) co_return *end;
        auto [ec, n] = co_await ws_.async_read_some(buffer, next, asio::as_tuple(use_awaitable));
        if (ec) co_return kGone;
        progressed(n);
      } while (!ws_.is_message_done());
      in_message_ = false;
      last_seen_ = Clock::now();
      if (!ws_.got_text()) continue;
      if (buffer.size() >= kBudgetedFrame) {
        // Its share becomes what it costs: the buffer its text is in and its parse. One that
        // could never fit cannot be read.
        const auto text = text_of(buffer);
        const std::size_t cost = buffer.capacity() + common::json::parse_cost(text);
        auto resized = budget().resize(std::move(message.share), message.held, cost);
        auto share = co_await wait_for_budget(std::move(resized), message);
        if (!share) co_return refused(message);
        message.share = std::move(share);
      } else {
        message.share.reset();
      }
      auto share = std::move(message.share);
      auto parsed = common::json::parse_request(text_of(buffer));
      if (!parsed) co_return ReadEnd{.unreadable = true, .close_code = kInvalidData};
      if (auto error = unread_request(*parsed)) {
        // An error of this request alone: answered with its id, never run.
        answer(error_frame(RequestId{.text = std::move(parsed->id)}, *error));
      } else {
        auto request = read_request(std::move(*parsed));
        request.share = std::move(share);
        if (!take(std::move(request))) co_return kGone;
      }
      if (auto held = std::exchange(conn_->held_reply, std::nullopt)) {
        if (!co_await conn_->outbox->put(std::move(*held), Outbox::Lane::reader)) co_return kGone;
      }
    }
  }

  // The bytes `buffer` holds once `next` more are read into it: the bytes, or, when it must
  // grow, the larger buffer it grows into (twice its bytes, or as many as the read needs) and the
  // old one, while its bytes are copied.
  static std::size_t read_room(const beast::flat_buffer& buffer, std::size_t next) {
    const std::size_t bytes = buffer.size() + next;
    if (bytes <= buffer.capacity()) return bytes;
    return std::max(2 * buffer.size(), bytes) + buffer.capacity();
  }

  ByteBudget& budget() { return *options_.parse_budget; }

  // Makes the message's share cover it once `bytes` of it are read or are about to be. When it
  // does not, it is made twice them: room for the buffer they are read into and for what a text
  // of strings costs parsed, and, for a message sent in many frames, whose length is learnt
  // frame by frame, for the frames after. Waits while other large messages hold the budget.
  // How the reading ends when the message cannot go on: one that long could never fit (or the
  // wait had to give way: ByteBudget::resize), or it has waited its time (refused()).
  asio::awaitable<std::optional<ReadEnd>> room_for(std::size_t bytes, Message& message) {
    if (bytes < kBudgetedFrame || bytes <= message.held) co_return std::nullopt;
    if (bytes > budget().total()) co_return ReadEnd{.unreadable = true, .close_code = kTooLarge};
    const std::size_t room = std::min(2 * bytes, budget().total());
    // Named first: g++ 12 destroys a temporary made inside a co_await expression twice.
    auto wait = message.share ? budget().resize(std::move(message.share), message.held, room)
                              : budget().take(room);
    message.share = co_await wait_for_budget(std::move(wait), message);
    message.held = message.share ? room : 0;
    if (!message.share) co_return refused(message);
    if (!in_message_) {
      // The message holds a share from here on: its payload has to keep coming.
      in_message_ = true;
      progress_at_ = Clock::now();
      progress_bytes_ = 0;
      watch_.cancel();
    }
    co_return std::nullopt;
  }

  // How the reading of a message ends that the budget did not take: 1013 once it has waited
  // its time, 1009 when it could never fit.
  ReadEnd refused(const Message& message) const {
    const bool late = message.waited >= options_.budget_wait_limit;
    return {.unreadable = true, .close_code = late ? kTryAgainLater : kTooLarge};
  }

  // A wait for the parse budget, during which the idle watch leaves the client alone and the
  // message's progress is not asked for. It ends, null, once the message has waited
  // budget_wait_limit in all.
  asio::awaitable<ByteBudget::Share> wait_for_budget(asio::awaitable<ByteBudget::Share> wait,
                                                     Message& message) {
    const auto started = Clock::now();
    asio::steady_timer limit(ex_);
    limit.expires_at(started + (options_.budget_wait_limit - message.waited));
    waiting_for_budget_ = true;
    auto race = std::move(wait) || limit.async_wait(asio::as_tuple(use_awaitable));
    auto outcome = co_await std::move(race);
    waiting_for_budget_ = false;
    const auto now = Clock::now();
    message.waited += now - started;
    last_seen_ = now;
    progress_at_ += now - started;
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    message.waited = std::max<Clock::duration>(message.waited, options_.budget_wait_limit);
    co_return nullptr;
  }

  // `n` more bytes of the message read: progress once they come to kBudgetedFrame since the
  // last.
  void progressed(std::size_t n) {
    if (!in_message_) return;
    progress_bytes_ += n;
    if (progress_bytes_ < kBudgetedFrame) return;
    progress_at_ = Clock::now();
    progress_bytes_ = 0;
  }

  // Why a frame that is JSON is not a request that can be served: a number beyond a double's
  // range, or a value nested too deep. Nothing when it can be.
  static std::optional<std::string> unread_request(const common::json::Request& parsed) {
    if (!parsed.number_error.empty()) return std::string(kNumberOutOfRange) + parsed.number_error;
    if (!parsed.depth_error.empty()) return std::string(kTooDeep) + parsed.depth_error;
    return std::nullopt;
  }

  // The reader's own answer: into the reader's lane, or held until there is room there before
  // the next frame is read.
  void answer(Frame frame) {
    if (!conn_->try_put(frame, Outbox::Lane::reader)) conn_->held_reply = std::move(frame);
  }

  // Runs the method's step on arrival, then queues the request unless that step answered it
  // or the method is the reader's own. Never waits. False when the connection must stop.
  bool take(Request request) {
    const Method& method = *request.method;
    bool answered = false;
    try {
      answered = method.arrive != nullptr &&
                 method.arrive(*conn_, request.id, request.params, request.share) ==
                     Arrival::answered;
    } catch (const std::exception& e) {
      conn_->try_put(error_frame(request.id, common::failure_text(e)), Outbox::Lane::reader);
      return true;
    }
    if (answered || method.runs == Runs::reader) return true;
    const RequestId id{.text = request.id.text};  // for a refusal: the request goes on
    if (requests_.try_send(boost::system::error_code{}, std::move(request))) return true;
    if (!requests_.is_open()) return false;
    return conn_->try_put(queue_full_frame(id));
  }

  // ---- the session loop ----------------------------------------------------------------

  // Takes the requests one at a time. It is not cancelled with the other parts: a request
  // being served runs to its end (work on the blocking pool cannot be stopped), and the loop
  // ends at its next step once the reader has hung up or the outgoing queue has closed.
  asio::awaitable<void> session_loop() {
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    for (;;) {
      auto [ec, request] = co_await requests_.async_receive(asio::as_tuple(use_awaitable));
      if (ec || !conn_->alive->load()) co_return;
      if (request.method == nullptr) {
        co_await end_of_requests();
        co_return;
      }
      // The answer is still to come: it waits until the client has read enough of what it was
      // sent before.
      if (!co_await conn_->outbox->room()) co_return;
      const Method& method = *request.method;
      // Whatever a handler throws is its request's answer; the loop goes on.
      common::Result<common::json::Answer> outcome;
      try {
        if (method.runs == Runs::job) {
          co_await method.admit(*conn_, request.id, std::move(request.params),
                                std::move(request.share));
          continue;  // the job answers by itself
        }
        outcome = co_await method.serve(*conn_, request.id.value, std::move(request.params));
      } catch (const std::exception& e) {
        outcome = common::fail(common::failure_text(e));
      }
      auto frame = outcome_frame(request.id, std::move(outcome));
      Connection::charge(frame);
      conn_->answer_room.reset();
      if (!co_await conn_->put(std::move(frame))) co_return;
    }
  }

  // After a frame that could not be read, once the requests before it have been served: waits
  // for the jobs they started to answer and for every queued frame to be written, then closes
  // the connection with the reader's code. The idle watch still ends a client that reads
  // nothing for its time.
  asio::awaitable<void> end_of_requests() {
    asio::steady_timer poll(ex_);
    auto& socket = beast::get_lowest_layer(ws_).socket();
    while (conn_->jobs.running() && conn_->alive->load() && socket.is_open()) {
      poll.expires_after(kJobPoll);
      co_await poll.async_wait(asio::as_tuple(use_awaitable));
    }
    if (!co_await conn_->outbox->drained()) co_return;
    // The close handshake waits for the client's close frame; a client that does not answer
    // has its socket closed after kCloseWait.
    asio::steady_timer limit(ex_);
    limit.expires_after(kCloseWait);
    limit.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->close_socket();
    });
    co_await ws_.async_close(websocket::close_reason(close_code_), asio::as_tuple(use_awaitable));
    limit.cancel();
  }

  // ---- the teardown --------------------------------------------------------------------

  // Ends what runs for the client: nothing new starts (`alive`), its jobs are aborted and its
  // browser sessions end. The reader does it as soon as the client is gone; the teardown does
  // it again for what the last request served started after that.
  asio::awaitable<void> stop_client_work() {
    conn_->alive->store(false);
    conn_->jobs.abort_all();
    try {
      co_await conn_->ports->browser->stop_connection(conn_->id);
    } catch (const std::exception&) {
      // A failure there leaves the rest of the teardown to do.
    }
  }

  // The session keeps no module's state: after its own parts, the modules end theirs (skill
  // uploads, runtime clients) in their ports' stop_connection.
  asio::awaitable<void> teardown() {
    co_await stop_client_work();
    close_socket();
    conn_->outbox->close();
    // Requests still queued are dropped now, with their shares of the parse budget, which the
    // readers of other sessions may be waiting for.
    requests_.reset();
    requests_.close();
    co_await stop_module_state(*conn_);
  }

  WebSocket ws_;
  TransportOptions options_;
  asio::any_io_executor ex_;
  std::shared_ptr<Connection> conn_;
  Requests requests_;
  Clock::time_point last_seen_{};
  // The idle watchdog's timer.
  asio::steady_timer watch_;
  // The reader waits for room in the parse budget.
  bool waiting_for_budget_ = false;
  // The message being read holds a share of the parse budget; since `progress_at_` it has
  // brought `progress_bytes_` of its payload.
  bool in_message_ = false;
  Clock::time_point progress_at_{};
  std::size_t progress_bytes_ = 0;
  // The close code after a frame that could not be read.
  websocket::close_code close_code_ = kInvalidData;
};

}  // namespace

asio::awaitable<void> serve_websocket(WebSocket ws, TransportOptions options) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  auto session = std::make_shared<Session>(std::move(ws), std::move(options));
  co_await session->run();
}

}  // namespace bridge::detail
