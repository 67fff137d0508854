// Single-threaded event loops for the bridge's HTTP connections and WebSocket sessions.
//
// Each loop is an io_context run by one thread of its own. A connection is placed on one loop
// for its whole life: its completions run on the thread whose reactor saw them ready, with no
// hand-off to another thread and no wake-up of a second one, which is what a request of a
// small answer mostly costs on a scheduler shared by many threads. Upstream connections made
// by the relay live on the loop of the request that made them.
//
// A thread the system refuses (the task limit reached) is never an abort: the constructor
// throws std::system_error after stopping the loops it started, and the process-wide sets
// report it as an error text and are tried again by the next call. A Server makes both
// process-wide sets when it starts, so that its connections never start a thread.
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

#include "common/result.hpp"

namespace bridge {

class PeerLookup;

// The owner lookup of the connections served on `context` (one per context, made on first use;
// EventLoops makes it with each loop, so that it holds its netlink socket before descriptors
// can run out). Any thread may call it; the object lives as long as the context.
PeerLookup& peer_lookup(boost::asio::execution_context& context);

class EventLoops {
 public:
  // `count` == 0: the number of processors (at least 2). `name` names the threads. Throws
  // std::system_error when a loop's thread cannot be started; the loops started before it
  // have then been stopped and their threads joined.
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

  // The process-wide loops for HTTP connections (one per processor), made by the first call
  // that succeeds; their threads stop at exit. Fails with the system's text ("Resource
  // temporarily unavailable (os error 11)") when a thread cannot be started: nothing is kept
  // then, and the next call tries again. Any thread.
  static common::Result<EventLoops*> shared();

  // The process-wide loops for WebSocket sessions, the same way. Half as many: a session
  // loop's clients are the page's few connections, and with many clients fewer, busier loops
  // keep the slowest round trips closer to the rest than loops that share processors with
  // each other.
  static common::Result<EventLoops*> sessions();

 private:
  // Makes one more loop and starts its thread; throws what the system throws.
  void start_loop(const char* name);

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
