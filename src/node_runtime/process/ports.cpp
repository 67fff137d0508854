/*
 * Follows which ports a process's servers have open, from markers in its output and from the
 * kernel's socket tables. consume() feeds each chunk through scan(), which finds marker bodies
 * with scan_text() and checks them with parse_marker(). Every change goes through update(), which
 * alters the session's port table and then tells the clients. `opened` is one process's own
 * record, used by close_unheard() and close_opened() to close just the ports that process
 * announced.
 */
#include "node_runtime/process/ports.hpp"

#include <charconv>
#include <cstring>
#include <fstream>

#include <boost/json/object.hpp>

#include "common/port.hpp"

namespace node_runtime::ports {
namespace {

constexpr char kBel = '\x07';
constexpr char kEsc = '\x1b';
// The "st" column of a socket table line for a listening socket.
constexpr std::string_view kListenState = "0A";

// Adds the local port of every listening socket of one /proc/net/tcp* table; false when the
// table cannot be read. Lines: "sl local_address rem_address st ...", the local address as
// "<hex address>:<hex port>".
bool add_listening(const char* table, std::set<std::uint16_t>& ports) {
  std::ifstream in(table);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::string_view rest(line);
    std::string_view fields[4];
    // A line with fewer than four columns leaves the remaining fields empty, so the state test
    // below skips it.
    for (auto& field : fields) {
      const auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      field = rest.substr(0, rest.find(' '));
      rest.remove_prefix(field.size());
    }
    if (fields[3] != kListenState) continue;
    // The port follows the last colon, in hexadecimal: "0100007F:1F90" gives 8080. The set merges
    // a port found in both the IPv4 and the IPv6 table.
    const auto colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto hex = fields[1].substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), port, 16);
    if (error == std::errc() && end == hex.data() + hex.size()) ports.insert(port);
  }
  return true;
}


}  // namespace

std::optional<Marker> parse_marker(std::string_view body) {
  const auto first = body.find(';');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = body.find(';', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  if (body.find(';', second + 1) != std::string_view::npos) return std::nullopt;
  const auto port = common::parse_port(body.substr(0, first));
  const auto state = body.substr(first + 1, second - first - 1);
  const auto host = body.substr(second + 1);
  if (!port) return std::nullopt;
  if (state != "open" && state != "close") return std::nullopt;
  if (host != "127.0.0.1" && host != "[::1]") return std::nullopt;
  return Marker{*port, state == "open", std::string(host)};
}

namespace detail {

// A marker begins with ESC, so with nothing pending a chunk without that byte can be skipped
// whole.
bool may_hold_marker(std::span<const std::uint8_t> chunk) {
  return std::memchr(chunk.data(), kEsc, chunk.size()) != nullptr;
}

std::size_t scan_text(std::string_view text, void (*apply)(void*, std::string_view), void* ctx) {
  std::size_t pos = 0;
  for (;;) {
    const auto start = text.find(kMarkerPrefix, pos);
    if (start == std::string_view::npos) break;
    const auto body_start = start + kMarkerPrefix.size();
    const auto bel = text.find(kBel, body_start);
    // Without a BEL the body is measured to the end of the text, so an unterminated prefix is also
    // given up once more than kMaxMarkerBody bytes follow it.
    const auto body_length = (bel == std::string_view::npos ? text.size() : bel) - body_start;
    if (body_length > kMaxMarkerBody) {
      // Too long to be a marker: look for the next prefix after this one's ESC.
      pos = start + 1;
      continue;
    }
    // Returning the prefix's offset keeps the whole marker, which is scanned again from its ESC
    // when the next chunk is appended.
    if (bel == std::string_view::npos) return start;  // unfinished: wait for more output
    apply(ctx, text.substr(body_start, bel - body_start));
    pos = bel + 1;
  }
  // Keep a tail that may be the beginning of a prefix cut by the read.
  const auto esc = text.rfind(kEsc);
  // The prefix holds a single ESC, so only the last one can start a cut prefix; one before `pos`
  // was already dealt with. Text ending in ESC "]77" keeps those four bytes.
  if (esc != std::string_view::npos && esc >= pos) {
    const auto tail = text.substr(esc);
    if (tail.size() < kMarkerPrefix.size() && kMarkerPrefix.starts_with(tail)) return esc;
  }
  return text.size();
}

}  // namespace detail

void consume(process::Host& session, std::span<const std::uint8_t> chunk, std::string& pending,
             OpenedPorts& opened) {
  scan(pending, chunk, [&](Marker marker) {
    if (marker.open) {
      opened[marker.port] = marker.host;
    } else {
      opened.erase(marker.port);
    }
    update(session, marker.port, marker.open, marker.host);
  });
}

void update(process::Host& session, std::uint16_t port, bool open, std::string_view host) {
  if (auto table = session.ports().lock()) {
    if (open) {
      (**table)[port] = std::string(host);
    } else {
      (*table)->erase(port);
    }
  }
  // The table lock ended with the block above, so send() runs without it.
  boost::json::object event;
  event["type"] = "port";
  event["port"] = port;
  event["state"] = open ? "open" : "close";
  event["host"] = host;
  session.send(event);
}

void close_opened(process::Host& session, OpenedPorts& opened) {
  for (const auto& [port, host] : opened) update(session, port, false, host);
  opened.clear();
}

std::optional<std::set<std::uint16_t>> listening_ports() {
  std::set<std::uint16_t> ports;
  const bool v4 = add_listening("/proc/net/tcp", ports);
  const bool v6 = add_listening("/proc/net/tcp6", ports);
  // One readable table is enough. Nothing readable must stay distinct from an empty set, which
  // would make close_unheard() close every port.
  if (!v4 && !v6) return std::nullopt;
  return ports;
}

void close_unheard(process::Host& session, OpenedPorts& opened, const std::set<std::uint16_t>& listening) {
  for (auto it = opened.begin(); it != opened.end();) {
    if (listening.contains(it->first)) {
      ++it;
      continue;
    }
    // Copies the entry, because erase() destroys it before update() needs the port and host. With
    // 3000 and 5173 opened and only 5173 listening, 3000 is closed and 5173 stays.
    const auto [port, host] = *it;
    it = opened.erase(it);
    update(session, port, false, host);
  }
}

}  // namespace node_runtime::ports
