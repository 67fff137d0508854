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
// Placement (the HTTP connections). A connection served on a loop whose thread sleeps between
// its requests costs the client a wake-up of that thread with every request it writes, and on
// a virtual machine that wake-up (an interprocessor interrupt) costs the client more than
// reading the answer. So new connections fill the loops in order, a few to a loop; a loop whose
// thread was busy through a whole window hands half of its connections, one at each of their
// next requests, to the first loop that is not busy, and a loop left nearly idle gives a
// connection back to an earlier one with room for it. The connections use as few loops as keep
// up with them, and all of them when the load needs it.
//
// Thread-safety: next() and place() may be called from any thread, a Seat's hand_on() only on
// its loop's thread. stop() (and the destructor) stops every loop and joins its thread; the
// destructor then destroys the work still queued there, so a Server never owns the loops it
// uses. The process-wide loops stop their threads at exit but are never destroyed (see
// shared()).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// How the HTTP loops place connections and hand them on (see EventLoops).
struct LoopPlacement {
  // New connections go to the first loop with fewer than this many that is not busy.
  unsigned fill = 8;
  // A loop measures how busy its thread was (processor time over elapsed time) at most this
  // often, between two requests of one of its connections.
  std::chrono::nanoseconds window = std::chrono::milliseconds(20);
  // Busy at least this share (per mille) of a window: the loop hands half of its connections
  // on ...
  int busy = 970;
  // ... to the first loop below this share; below half of it, a loop gives a connection back
  // to an earlier loop that stays below this share with it.
  int idle = 600;
};

class EventLoops {
 public:
  using Placement = LoopPlacement;

  // A connection's place on one of the loops; counted there while it lives. Move-only.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept;
    Seat& operator=(Seat&& other) noexcept;
    ~Seat();
    std::size_t index() const { return index_; }
    boost::asio::io_context& loop() const { return loops_->at(index_); }
    // Between two requests, on the thread of the seat's loop: true when the connection should
    // now be served on `loop()`, a less busy loop it is already counted on.
    bool hand_on();

   private:
    friend class EventLoops;
    Seat(EventLoops* loops, std::size_t index) : loops_(loops), index_(index) {}
    EventLoops* loops_ = nullptr;
    std::size_t index_ = 0;
  };

  // `count` == 0: the number of processors (at least 2). `name` names the threads. Throws
  // std::system_error when a loop's thread cannot be started; the loops started before it
  // have then been stopped and their threads joined.
  explicit EventLoops(unsigned count = 0, const char* name = "bridge-loop",
                      Placement placement = {});
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // Stops every loop and joins its thread; the loops stay valid (and stopped). Idempotent.
  void stop();

  // The loops in turn.
  boost::asio::io_context& next();
  // The loop for a new connection (see Placement), and its seat there once it is accepted.
  std::size_t choose() const;
  Seat seat_on(std::size_t i);
  Seat place() { return seat_on(choose()); }
  // The connections seated on loop `i` now.
  unsigned seated(std::size_t i) const { return meters_[i].seated.load(std::memory_order_relaxed); }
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
  // What placement knows of one loop. Kept apart from the loops and destroyed after them: the
  // connections still queued on a loop when it is destroyed give their seats back.
  struct Meter {
    // The connections seated here.
    std::atomic<unsigned> seated{0};
    // The last measure (per mille busy) and when it was taken (steady clock, ns); a measure
    // older than a few windows counts as idle: the loop has had no request since.
    std::atomic<int> busy{0};
    std::atomic<std::int64_t> measured{0};
    // The loop's own thread only: the start of the current window, and its processor time then.
    std::int64_t since = 0;
    std::int64_t cpu_since = 0;
    // Connections still to hand on after a saturated window, and the busy share of each.
    unsigned handing = 0;
    int share = 0;
  };
  int busy_now(const Meter& meter, std::int64_t now) const;
  // The seat's loop measured itself: the loop to move a connection to, or none.
  std::optional<std::size_t> relieve(std::size_t from);
  // Counts a connection of loop `from` on loop `to` instead; returns `to`.
  std::size_t move(std::size_t from, std::size_t to, int share, std::int64_t now);
  const Placement placement_;
  std::unique_ptr<Meter[]> meters_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace bridge
