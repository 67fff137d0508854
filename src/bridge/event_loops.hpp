// Single-threaded event loops for the bridge's HTTP connections and WebSocket sessions.
//
// Each loop is an io_context run by one thread of its own. A connection is placed on one loop
// for its whole life: its completions run on the thread whose reactor saw them ready, with no
// hand-off to another thread and no wake-up of a second one, which is what a request of a
// small answer mostly costs on a scheduler shared by many threads. Upstream connections made
// by the relay live on the loop of the request that made them.
//
// Thread-safety: next() may be called from any thread. stop() (and the destructor) stops every
// loop and joins its thread; the destructor then destroys the work still queued there, so a
// Server never owns the loops it uses. The process-wide loops stop their threads at exit but
// are never destroyed (see shared()).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace bridge {

class PeerLookup;

// The owner lookup of the connections served on `context` (one per context, made on first use;
// EventLoops makes it with each loop, so that it holds its netlink socket before descriptors
// can run out). Any thread may call it; the object lives as long as the context.
PeerLookup& peer_lookup(boost::asio::execution_context& context);

class EventLoops {
 public:
  // `count` == 0: the number of processors (at least 2). `name` names the threads.
  explicit EventLoops(unsigned count = 0, const char* name = "bridge-loop");
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Stops every loop and joins its thread; the loops stay valid (and stopped). Idempotent.
  void stop();

  // The loops in turn.
  boost::asio::io_context& next();
  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& at(std::size_t i) { return loops_[i]->io; }

  // The process-wide loops for HTTP connections (one per processor), started on first use;
  // their threads stop at exit.
  static EventLoops& shared();

  // The process-wide loops for WebSocket sessions, the same way. Half as many: a session
  // loop's clients are the page's few connections, and with many clients fewer, busier loops
  // keep the slowest round trips closer to the rest than loops that share processors with
  // each other.
  static EventLoops& sessions();

 private:
  struct Loop {
    Loop() : io(1), work(io.get_executor()) {}
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace bridge
