// Dev-server port detection.
//
// Every Node.js child of a session loads the server hook, which writes an in-band marker to
// standard error whenever a server starts or stops listening:
//
//   ESC "]777;desktop-port;" <port> ";" <state> ";" <host> BEL
//
// <port> is an unsigned 16-bit decimal number (an optional leading "+", one or more ASCII
// digits, leading zeros allowed), <state> is "open" or "close" and <host> is "127.0.0.1" or
// "[::1]". The reader thread of every process started by "spawn" hands each raw chunk of the
// terminal's output to consume(), which applies the markers it completes; any other marker
// is consumed and ignored. Markers may be split across chunks at any byte.
//
// A marker body longer than kMaxMarkerBody bytes is not a marker: the text kept while a
// marker is unfinished is therefore bounded (about kMaxMarkerBody + 19 bytes), whatever the
// process writes after an unterminated prefix.
//
// A server that dies without closing (a signal, Ctrl-C in its terminal, a crash) writes no
// "close" marker, and the terminal's shell goes on, so the process does not end either. While
// a process has ports open, its reader therefore also looks every kListenCheckInterval at the
// listening TCP sockets of the network namespace and closes each of its ports that nothing
// listens on any more (close_unheard), as if its "close" marker had come.
#pragma once

#include <chrono>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "node_runtime/process/host.hpp"

namespace node_runtime::ports {

inline constexpr std::string_view kMarkerPrefix = "\x1b]777;desktop-port;";
inline constexpr std::size_t kMaxMarkerBody = 1024;
inline constexpr std::chrono::milliseconds kListenCheckInterval{1000};

// A port opened by one process: port -> host text, in port order.
using OpenedPorts = std::map<std::uint16_t, std::string>;

struct Marker {
  std::uint16_t port = 0;
  bool open = false;
  std::string host;
  friend bool operator==(const Marker&, const Marker&) = default;
};

// Parses a marker body ("<port>;<state>;<host>"); nothing when it breaks any rule above.
std::optional<Marker> parse_marker(std::string_view body);

// Appends `chunk` to `pending` and calls on_marker(Marker) for every valid marker completed,
// in order. On return `pending` holds only an unfinished marker or the start of a prefix.
template <class F>
void scan(std::string& pending, std::span<const std::uint8_t> chunk, F&& on_marker);

// The reader thread's step for one raw chunk: scans it with `pending`, records an "open" in
// `opened` (replacing an earlier host) or removes the port on "close", and calls update()
// for every valid marker.
void consume(process::Host& session, std::span<const std::uint8_t> chunk, std::string& pending,
             OpenedPorts& opened);

// Records (open) or forgets (close) the port in the session's port table and sends
// {"type": "port", "port", "state", "host"} to every client of the session. A poisoned port
// table is left unchanged; the event is still sent.
void update(process::Host& session, std::uint16_t port, bool open, std::string_view host);

// End of a process: update() with close for every port still in `opened`, in ascending port
// order, then clears `opened`.
void close_opened(process::Host& session, OpenedPorts& opened);

// The TCP ports that a socket of this process's network namespace listens on, on any address,
// IPv4 or IPv6 (from /proc/net/tcp and /proc/net/tcp6). Nothing when neither table can be read:
// the caller then cannot tell a closed port from an open one. Blocks on those reads only.
std::optional<std::set<std::uint16_t>> listening_ports();

// The reader's check: update() with close for every port of `opened` that is not in
// `listening`, in ascending port order, and forgets it. A port another process of the
// namespace still listens on stays open.
void close_unheard(process::Host& session, OpenedPorts& opened, const std::set<std::uint16_t>& listening);

// --- implementation -------------------------------------------------------------------------

namespace detail {
// Calls apply(ctx, body) for every complete marker of `text`; returns the offset from which
// `text` is kept as pending text.
std::size_t scan_text(std::string_view text, void (*apply)(void*, std::string_view), void* ctx);
bool may_hold_marker(std::span<const std::uint8_t> chunk);
}  // namespace detail

template <class F>
void scan(std::string& pending, std::span<const std::uint8_t> chunk, F&& on_marker) {
  using Callback = std::remove_reference_t<F>;
  auto apply = [](void* ctx, std::string_view body) {
    if (auto marker = parse_marker(body)) (*static_cast<Callback*>(ctx))(std::move(*marker));
  };
  void* const ctx = const_cast<void*>(static_cast<const void*>(&on_marker));
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  if (pending.empty()) {
    // Nothing kept from earlier chunks: scan the chunk where it lies and keep only its tail.
    if (!detail::may_hold_marker(chunk)) return;
    pending.assign(text.substr(detail::scan_text(text, apply, ctx)));
    return;
  }
  pending.append(text);
  pending.erase(0, detail::scan_text(pending, apply, ctx));
}

}  // namespace node_runtime::ports
