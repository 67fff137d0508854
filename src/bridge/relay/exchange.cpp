#include "bridge/relay/exchange.hpp"

#include <array>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridge/relay/headers.hpp"

namespace bridge::detail {
namespace {

using asio::redirect_error;
using asio::use_awaitable;

// Writes all of `buffers` to a socket in non-blocking mode: first without waiting, so that a
// socket with room takes the data with no completion round trip through the scheduler (and
// no hand-off to another io thread); what is left is written asynchronously. With `written`,
// adds the number of bytes the socket took to it (also when the write fails partway).
template <class Buffers>
asio::awaitable<boost::system::error_code> write_all(tcp::socket& socket, const Buffers& buffers,
                                                     std::size_t* written = nullptr) {
  beast::buffers_suffix<Buffers> rest(buffers);
  boost::system::error_code ec;
  std::size_t taken = 0;
  while (beast::buffer_bytes(rest) > 0) {
    const auto n = socket.write_some(rest, ec);
    if (ec) break;
    rest.consume(n);
    taken += n;
  }
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    taken += co_await asio::async_write(socket, rest, redirect_error(use_awaitable, ec));
  }
  if (written != nullptr) *written += taken;
  co_return ec;
}

// Reads the next piece of the upstream answer into `head`; on a plain socket (non-blocking)
// bytes that are already there are taken without waiting. With `wait` false it never waits:
// would_block says that nothing more has come yet (a TLS stream always says so).
template <class Stream>
asio::awaitable<boost::system::error_code> read_piece(Stream& upstream, UpstreamHead& head,
                                                      bool wait = true) {
  boost::system::error_code ec;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    bhttp::read_some(upstream, head.buffer, *head.parser, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    ec = {};
  }
  if (!wait) co_return asio::error::would_block;
  co_await bhttp::async_read_some(upstream, head.buffer, *head.parser,
                                  redirect_error(use_awaitable, ec));
  co_return ec;
}

// The body bytes that leave in one write to the client: what the parser has put at the start
// of the piece buffer, one chunk however many chunks of the upstream it came in (chunk
// boundaries carry no meaning; a client such as Node.js's HTTP client makes an event of each).
class Pieces {
 public:
  void clear() { used_ = 0; }
  bool empty() const { return used_ == 0; }
  std::size_t used() const { return used_; }
  bool has_room() const { return used_ < kPieceRoom; }
  // Records the `n` bytes that the parser has just put at `used()`.
  void add(std::size_t n) { used_ += n; }
  // The buffers of the bytes: as one chunk when `chunked` (the last chunk after it when
  // `end`), else as they are.
  std::span<const asio::const_buffer> buffers(const char* piece, bool chunked, bool end) {
    if (!chunked) {
      out_[0] = asio::const_buffer(piece, used_);
      return {out_.data(), 1};
    }
    std::size_t length = hex(used_, size_.data());
    size_[length++] = '\r';
    size_[length++] = '\n';
    static constexpr std::string_view kClose = "\r\n";
    static constexpr std::string_view kCloseAndEnd = "\r\n0\r\n\r\n";
    const auto tail = end ? kCloseAndEnd : kClose;
    out_[0] = asio::const_buffer(size_.data(), length);
    out_[1] = asio::const_buffer(piece, used_);
    out_[2] = asio::const_buffer(tail.data(), tail.size());
    return {out_.data(), 3};
  }

 private:
  // Writes `value` in lower-case hexadecimal digits to `out`; returns their number.
  static std::size_t hex(std::size_t value, char* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[16];
    std::size_t n = 0;
    do {
      digits[n++] = kDigits[value & 15];
      value >>= 4;
    } while (value != 0);
    for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
  }

  std::array<char, 24> size_{};
  std::array<asio::const_buffer, 3> out_{};
  std::size_t used_ = 0;
};

// stream_answer for either stream. A short answer is one write of one chunk, so the client
// wakes once for it; a client that takes each arriving segment and each chunk as an event of
// its own, as Node.js's HTTP client does, gets one for each burst of the upstream, not one per
// chunk of the upstream.
template <class Stream>
asio::awaitable<Streamed> stream_answer_on(Stream& upstream, Watchdog& watchdog, UpstreamHead& head,
                                           char* piece, std::string& head_out,
                                           beast::tcp_stream& client, unsigned version,
                                           bool client_keep,
                                           const std::optional<std::string>& origin) {
  const unsigned status = head.parser->get().result_int();
  const bool bodiless = status == 204 || status == 304 || (status >= 100 && status < 200);
  const bool chunked = version >= 11 && !bodiless;
  bool keep = client_keep && version >= 11;
  write_answer_head(head_out, head.parser->get().base(), version, chunked, keep, origin);

  const auto ended = [&keep] { return keep ? Streamed::keep : Streamed::close; };
  auto& socket = client.socket();
  beast::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return Streamed::close;
  bool head_sent = false;
  // Writes `buffers`, after the answer's head if that has not left yet.
  auto send = [&](const auto& buffers) -> asio::awaitable<boost::system::error_code> {
    if (std::exchange(head_sent, true)) co_return co_await write_all(socket, buffers);
    co_return co_await write_all(socket, beast::buffers_cat(asio::buffer(head_out), buffers));
  };
  if (bodiless) {
    if (co_await write_all(socket, asio::buffer(head_out))) co_return Streamed::close;
    co_return ended();
  }

  auto& parser = *head.parser;
  auto& body = parser.get().body();
  Pieces pieces;
  // Points the parser's body at the free part of the piece buffer; records what it put there.
  const auto aim = [&] {
    body.data = piece + pieces.used();
    body.size = kPieceRoom - pieces.used();
  };
  const auto took = [&] { pieces.add(kPieceRoom - pieces.used() - body.size); };
  bool last_written = false;
  while (!parser.is_done()) {
    pieces.clear();
    aim();
    ec = co_await read_piece(upstream, head, head_sent);
    took();
    watchdog.touch();
    if (ec == bhttp::error::need_buffer) ec = {};
    const bool nothing_came = ec == asio::error::would_block;
    if (nothing_came) ec = {};
    // The further pieces that the bytes already read hold (the parser stops at the end of
    // each chunk of the upstream).
    while (!ec && !parser.is_done() && head.buffer.size() > 0 && pieces.has_room()) {
      aim();
      head.buffer.consume(parser.put(head.buffer.data(), ec));
      took();
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec == bhttp::error::need_buffer) ec = {};
    }
    if (pieces.empty()) {
      // The body broke off before anything of the answer left: the client is answered as for
      // a bad head.
      if (ec && !parser.is_done() && !head_sent) co_return Streamed::unsent;
      // Nothing of the body yet: the head goes out alone, so that the client has it at once.
      if (nothing_came && co_await send(asio::const_buffer())) co_return Streamed::close;
    } else {
      // The whole rest of the answer: its last pieces and the end in one write.
      const bool end = chunked && parser.is_done();
      if (co_await send(pieces.buffers(piece, chunked, end))) co_return Streamed::close;
      last_written = end;
    }
    if (ec) {
      if (parser.is_done()) break;
      co_return Streamed::close;  // the upstream body broke off: so does the answer
    }
  }
  if (chunked) {
    if (!last_written && co_await send(bhttp::make_chunk_last())) co_return Streamed::close;
  } else {
    keep = false;
    if (!head_sent && co_await send(asio::const_buffer())) co_return Streamed::close;
  }
  co_return ended();
}

// exchange for either stream.
template <class Stream>
asio::awaitable<std::optional<bhttp::status>> exchange_on(Stream& upstream, Watchdog& watchdog,
                                                          const std::string& request_head,
                                                          const std::string& body,
                                                          UpstreamHead& head, std::size_t& sent) {
  beast::error_code ec;
  const std::array<asio::const_buffer, 2> message{asio::buffer(request_head), asio::buffer(body)};
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    ec = co_await write_all(upstream, message, &sent);
  } else {
    sent += co_await asio::async_write(upstream, message, redirect_error(use_awaitable, ec));
  }
  if (ec) co_return std::nullopt;
  watchdog.touch();
  // Interim answers (103 Early Hints, 100 Continue) come before the final one and are not
  // relayed; 101 is final here, as the upstream is never asked to switch protocols.
  for (;;) {
    head.parser->body_limit(boost::none);
    co_await bhttp::async_read_header(upstream, head.buffer, *head.parser,
                                      redirect_error(use_awaitable, ec));
    watchdog.touch();
    if (ec) co_return std::nullopt;
    const unsigned code = head.parser->get().result_int();
    if (code < 100 || code > 199 || code == 101) break;
    head.parser.emplace();
  }
  co_return head.parser->get().result();
}

}  // namespace

asio::awaitable<std::optional<bhttp::status>> exchange(tcp::socket& upstream, Watchdog& watchdog,
                                                       const std::string& request_head,
                                                       const std::string& body,
                                                       UpstreamHead& head, std::size_t& sent) {
  return exchange_on(upstream, watchdog, request_head, body, head, sent);
}

asio::awaitable<std::optional<bhttp::status>> exchange(TlsStream& upstream, Watchdog& watchdog,
                                                       const std::string& request_head,
                                                       const std::string& body,
                                                       UpstreamHead& head, std::size_t& sent) {
  return exchange_on(upstream, watchdog, request_head, body, head, sent);
}

asio::awaitable<Streamed> stream_answer(tcp::socket& upstream, Watchdog& watchdog,
                                        UpstreamHead& head, char* piece, std::string& head_out,
                                        beast::tcp_stream& client, unsigned version,
                                        bool client_keep,
                                        const std::optional<std::string>& origin) {
  return stream_answer_on(upstream, watchdog, head, piece, head_out, client, version, client_keep,
                          origin);
}

asio::awaitable<Streamed> stream_answer(TlsStream& upstream, Watchdog& watchdog, UpstreamHead& head,
                                        char* piece, std::string& head_out,
                                        beast::tcp_stream& client, unsigned version,
                                        bool client_keep,
                                        const std::optional<std::string>& origin) {
  return stream_answer_on(upstream, watchdog, head, piece, head_out, client, version, client_keep,
                          origin);
}

}  // namespace bridge::detail
