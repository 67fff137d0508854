// Which account is at the other end of a loopback TCP connection.
//
// Every account of the machine can connect to the bridge's port on 127.0.0.1; only programs
// of the account the application runs as may use it. The kernel's socket diagnostics
// (NETLINK_SOCK_DIAG, the inet_diag exact lookup) name the owner of a TCP socket by its
// address pair: for a connection accepted on 127.0.0.1 the peer's socket is on this machine,
// in this network namespace, and its owner is the user id that made it (the effective, more
// precisely the file-system, user id of the process that called socket(2); handing the
// descriptor to another process does not change it).
//
// Plain system calls, no Asio: the lookup is synchronous (the kernel answers while the query
// is sent) and costs two system calls on a socket that is kept.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <mutex>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace bridge {

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
};

// One netlink socket for owner lookups. It is opened by the constructor; when that fails (no
// descriptor left) each lookup tries again, so that an object made early (with its event loop)
// already holds its socket when descriptors run out later.
//
// Thread-safety: owner() may be called from any thread; calls are serialised on a mutex (the
// object is meant to be used by one event loop, so the lock is uncontended).
class PeerLookup {
 public:
  PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  // The user id owning the TCP socket whose own address is `peer` and whose remote address is
  // `local`, i.e. the far end of the connection that a socket of ours, bound to `local`, has
  // with `peer`. Fails with a text when the kernel cannot be asked or does not answer at once,
  // when no connected socket has that address pair (a listener or a closed connection in
  // TIME_WAIT does not count), or when the answer is malformed. A failure is never a user id:
  // callers refuse the connection.
  common::Result<uid_t> owner(Ipv4Endpoint peer, Ipv4Endpoint local);

 private:
  common::Status open_locked();

  std::mutex mutex_;
  common::Fd socket_;
  std::uint32_t sequence_ = 0;
};

}  // namespace bridge
