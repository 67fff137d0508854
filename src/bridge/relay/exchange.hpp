// One relayed request's exchange with the upstream over a connection already open: the request
// sent, the head of the final answer read, and the answer streamed to the client.
//
// Include only from .cpp files of this module (Beast). Used on the connection's thread only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include "bridge/detail/beast_types.hpp"

namespace bridge::detail {

using TlsStream = asio::ssl::stream<tcp::socket&>;

// The room of the buffer that the body pieces of one write to the client are parsed into.
inline constexpr std::size_t kPieceRoom = 64 * 1024;

// The upstream answer being read: its parser (made anew for each interim answer) and the
// connection's buffer of upstream bytes, which Beast reads into as far as its free capacity
// goes.
struct UpstreamHead {
  explicit UpstreamHead(beast::flat_buffer& b) : buffer(b) {}
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser{std::in_place};
  beast::flat_buffer& buffer;
};

// Sends the request (`request_head`, then `body`) and reads the head of the final answer into
// `head`, skipping interim answers (100, 103; 101 counts as final, since the upstream is never
// asked to switch protocols). Returns the final status, or nullopt when writing or reading
// failed (the socket closed by the watchdog's limit or by a hang-up included). Adds to `sent`
// the bytes of the request the connection took (for TLS: those of the records written whole),
// also when it fails, so that the caller knows whether the upstream may have seen any of it.
// On a plain socket the request is written without waiting as far as the socket has room.
// Touches `watchdog` after the write and after each read of a head.
asio::awaitable<std::optional<bhttp::status>> exchange(tcp::socket& upstream, Watchdog& watchdog,
                                                       const std::string& request_head,
                                                       const std::string& body,
                                                       UpstreamHead& head, std::size_t& sent);
asio::awaitable<std::optional<bhttp::status>> exchange(TlsStream& upstream, Watchdog& watchdog,
                                                       const std::string& request_head,
                                                       const std::string& body,
                                                       UpstreamHead& head, std::size_t& sent);

// Streams the answer whose final head `head` holds to `client`, in HTTP version `version`,
// with the head write_answer_head makes (into `head_out`): chunked for HTTP/1.1 unless the
// status has no body; for HTTP/1.0 as it comes, and the connection then ends. Each write takes
// everything of the body that has come by then: one read of the upstream (waiting for it only
// once the head has left), then every further chunk its bytes hold (at most kPieceRoom bytes a
// write), without reading again; nothing is held back for more. What one write takes leaves
// as one chunk, as many chunks of the upstream as it came in. The head leaves together with
// the first piece of the body when that piece is already there, and the end of the answer
// with its last piece.
// `piece` is a buffer of kPieceRoom bytes. Returns `keep` when the client connection may go
// on; `close` when a write failed, the upstream body broke off after the head had left, or the
// client did not ask to keep it (`client_keep`); `unsent` when the upstream's body broke off
// (a malformed chunk, the end of its stream) before any byte of the answer went out: the
// caller answers the client itself. The answer was read to its end when `head.parser` is done.
enum class Streamed { keep, close, unsent };

asio::awaitable<Streamed> stream_answer(tcp::socket& upstream, Watchdog& watchdog,
                                        UpstreamHead& head, char* piece, std::string& head_out,
                                        beast::tcp_stream& client, unsigned version,
                                        bool client_keep, const std::optional<std::string>& origin);
asio::awaitable<Streamed> stream_answer(TlsStream& upstream, Watchdog& watchdog, UpstreamHead& head,
                                        char* piece, std::string& head_out,
                                        beast::tcp_stream& client, unsigned version,
                                        bool client_keep, const std::optional<std::string>& origin);

}  // namespace bridge::detail
