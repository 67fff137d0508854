// The bridge's loopback server: one listener on 127.0.0.1 that carries the model-API relay
// under "/api/" and the WebSocket endpoint "/v1".
//
// A Server binds in start() and then runs its accept task on the runtime until the task fails
// or close() is called. Each accepted connection holds one of `max_connections` permits for
// its whole life (a WebSocket session started on it keeps the permit); a connection that finds
// none free is closed without an answer. Running out of descriptors or memory pauses the accept
// loop briefly; it never ends the service.
//
// Plain HTTP connections (the relay, refusals, preflights) are served on single-threaded event
// loops (EventLoops), each connection on one loop; an upgraded connection moves to a loop of a
// second set, the session loops, before its WebSocket session starts: a session's reads,
// replies and method steps then run on one thread, and never on a thread that serves the
// relay. The blocking work of its methods runs on the runtime's pool.
//
// Thread-safety: start(), close() and port() may be called from any thread, but start() only
// once per Server. The destructor closes the listener; connections already open run on until
// they end by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge/relay/relay.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace bridge {

struct Ports;
class EventLoops;

// What the WebSocket readers of a server share for large messages (64 KiB and more), from a
// message's first header until its request has been served, and the bounds on holding and
// waiting for it.
struct ParseBudget {
  // The default is enough for a message at the limit (128 MiB) that carries a file as a byte
  // list (about 3.6 bytes of text per value, each value costing 16 bytes parsed: some 5.5 times
  // the text), so that a "write" keeps working up to the message limit.
  std::size_t bytes = std::size_t{1} << 30;
  // A large message being read that brings less than 64 KiB of its payload (and not its end)
  // within this time has its connection closed with 1008, whatever control frames come
  // meanwhile.
  std::chrono::milliseconds progress_limit{20000};
  // A message that has waited this long in all for room in the budget has its connection
  // closed with 1013, once the requests before it have been answered.
  std::chrono::milliseconds wait_limit{40000};
};

struct ServerOptions {
  // 0 picks a free port (tests); the application uses 17860.
  std::uint16_t port = 17860;
  // The runtime of the accept task and of the WebSocket methods' blocking work;
  // common::runtime::global() when null.
  common::runtime::Runtime* runtime = nullptr;
  // The loops that serve plain HTTP connections; EventLoops::shared() when null. They must
  // outlive every connection of the server.
  EventLoops* loops = nullptr;
  // The relay's API base; QVX_API_UPSTREAM_URL (or its default) when nullopt. Read when the
  // accept task starts.
  std::optional<std::string> upstream_url;
  // The hosted site's web origins; QVX_WEB_ORIGINS (or its defaults) when nullopt.
  std::optional<std::vector<std::string>> web_origins;
  // The module ports the WebSocket methods reach (bridge/ports.hpp); null: the base ports,
  // which answer every such method with kNotProvided.
  std::shared_ptr<const Ports> ports;

  std::size_t max_connections = 32;
  std::uint64_t body_limit = http::kBodyLimit;
  std::chrono::milliseconds header_timeout{5000};
  // How long a connection that is being closed reads and drops what the client still sends.
  std::chrono::milliseconds close_drain{2000};
  std::chrono::milliseconds upstream_connect_timeout{http::kConnectTimeout};
  std::chrono::milliseconds upstream_read_timeout{http::kReadTimeout};
  // The upstream name lookup (tests); the system resolver when empty.
  http::UpstreamLookup upstream_lookup;
  std::chrono::milliseconds hello_timeout{5000};
  std::chrono::milliseconds idle_timeout{90000};
  std::chrono::milliseconds keepalive_interval{25000};
  // A WebSocket connection's outgoing buffer for runtime events (frames, bytes of text) and
  // how long its writer may make no progress on a frame before the connection is closed as a
  // slow consumer.
  std::size_t event_buffer_frames = 1u << 18;
  std::size_t event_buffer_bytes = 32u << 20;
  std::chrono::milliseconds slow_consumer_limit{5000};
  ParseBudget parse_budget;
  // How long the accept loop pauses when the process is out of descriptors or memory.
  std::chrono::milliseconds accept_pause{100};
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the event loops (EventLoops::shared() unless ServerOptions::loops is given, and
  // EventLoops::sessions()), binds 127.0.0.1:<port> and starts the accept task. Fails with the
  // operating system's text ("Address already in use (os error 98)"; "Resource temporarily
  // unavailable (os error 11)" when a loop's thread cannot be started). `on_stopped` is called once, on a runtime
  // thread, with the error text when the accept task ends by itself (a relay configuration
  // error or an accept failure); it is not called after close().
  common::Status start(std::function<void(std::string)> on_stopped = {});

  // The bound port (0 before a successful start).
  std::uint16_t port() const;

  // The connections open now. Each counts from its accept until it has ended: its socket
  // closed and, for a WebSocket session, its teardown run to its end (the modules' end of the
  // session's state included). Also after close(), until those connections end.
  std::size_t connections() const;

  // Stops accepting and frees the port. It is not an error to call it twice.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace bridge
