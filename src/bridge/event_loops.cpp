#include "bridge/event_loops.hpp"

#include <algorithm>

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "bridge/peer.hpp"

namespace bridge {
namespace {

struct PeerLookupService : boost::asio::execution_context::service {
  static inline boost::asio::execution_context::id id;
  explicit PeerLookupService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}
  void shutdown() override {}
  PeerLookup lookup;
};

}  // namespace

PeerLookup& peer_lookup(boost::asio::execution_context& context) {
  return boost::asio::use_service<PeerLookupService>(context).lookup;
}

EventLoops::EventLoops(unsigned count, const char* name) {
  if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    auto& io = loop->io;
    {
      // The reactor and the socket and timer services are made now, not when the first
      // connection arrives, which may be at a time when no descriptor is left for them.
      boost::asio::ip::tcp::socket socket(io);
      boost::asio::steady_timer timer(io);
      peer_lookup(io);
    }
    loop->thread = std::thread([&io, name] {
      pthread_setname_np(pthread_self(), name);
      io.run();
    });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() { stop(); }

void EventLoops::stop() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

boost::asio::io_context& EventLoops::next() {
  return loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io;
}

namespace {

// Stops a process-wide set's threads at exit. Operations of the shared runtime can hold sockets
// made for those loops (accepts for the HTTP loops; a session's awaited blocking work, whose
// coroutine owns its socket, for the session loops), and the runtime (made earlier) is
// destroyed after the statics below: its shutdown destroys those sockets, which need their
// loop's services. So at exit only the threads stop; the loops themselves stay until the
// process is gone.
struct Stopper {
  EventLoops* loops;
  ~Stopper() { loops->stop(); }
};

}  // namespace

EventLoops& EventLoops::shared() {
  static EventLoops* const loops = new EventLoops();
  static const Stopper stopper{loops};
  return *loops;
}

EventLoops& EventLoops::sessions() {
  static EventLoops* const loops =
      new EventLoops(std::max(2u, std::thread::hardware_concurrency() / 2), "bridge-session");
  static const Stopper stopper{loops};
  return *loops;
}

}  // namespace bridge
