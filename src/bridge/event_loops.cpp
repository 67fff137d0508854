#include "bridge/event_loops.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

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
  loops_.reserve(count);  // so that a started loop is always kept
  try {
    for (unsigned i = 0; i < count; ++i) start_loop(name);
  } catch (const std::system_error&) {
    // Joinable threads must not be destroyed: the loops started so far end first.
    stop();
    throw;
  }
}

void EventLoops::start_loop(const char* name) {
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

// A process-wide set, made by the first get() that succeeds and never destroyed. Operations of
// the shared runtime can hold sockets made for those loops (accepts for the HTTP loops; a
// session's awaited blocking work, whose coroutine owns its socket, for the session loops),
// and the runtime (made earlier) is destroyed after the statics below: its shutdown destroys
// those sockets, which need their loop's services. So at exit only the threads stop; the
// loops themselves stay until the process is gone.
class ProcessLoops {
 public:
  ProcessLoops(unsigned count, const char* name) : count_(count), name_(name) {}
  ~ProcessLoops() {
    if (auto* loops = loops_.load()) loops->stop();
  }

  common::Result<EventLoops*> get() {
    if (auto* loops = loops_.load(std::memory_order_acquire)) return loops;
    std::lock_guard lock(making_);
    if (auto* loops = loops_.load(std::memory_order_acquire)) return loops;
    try {
      auto* made = new EventLoops(count_, name_);
      loops_.store(made, std::memory_order_release);
      return made;
    } catch (const std::system_error& e) {
      return common::fail(common::err(e.code()));
    }
  }

 private:
  const unsigned count_;
  const char* const name_;
  std::mutex making_;
  std::atomic<EventLoops*> loops_{nullptr};
};

}  // namespace

common::Result<EventLoops*> EventLoops::shared() {
  static ProcessLoops loops(0, "bridge-loop");
  return loops.get();
}

common::Result<EventLoops*> EventLoops::sessions() {
  static ProcessLoops loops(std::max(2u, std::thread::hardware_concurrency() / 2), "bridge-session");
  return loops.get();
}

}  // namespace bridge
