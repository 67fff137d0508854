#include "node_runtime/process/ports.hpp"

#include <cstring>

#include <boost/json/object.hpp>

#include "common/port.hpp"

namespace node_runtime::ports {
namespace {

constexpr char kBel = '\x07';
constexpr char kEsc = '\x1b';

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
    const auto body_length = (bel == std::string_view::npos ? text.size() : bel) - body_start;
    if (body_length > kMaxMarkerBody) {
      // Too long to be a marker: look for the next prefix after this one's ESC.
      pos = start + 1;
      continue;
    }
    if (bel == std::string_view::npos) return start;  // unfinished: wait for more output
    apply(ctx, text.substr(body_start, bel - body_start));
    pos = bel + 1;
  }
  // Keep a tail that may be the beginning of a prefix cut by the read.
  const auto esc = text.rfind(kEsc);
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

}  // namespace node_runtime::ports
