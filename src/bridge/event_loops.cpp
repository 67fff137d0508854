#include "bridge/event_loops.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <time.h>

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

EventLoops::EventLoops(unsigned count, const char* name, Placement placement)
    : placement_(placement) {
  if (count == 0) count = std::max(2u, std::thread::hardware_concurrency());
  meters_ = std::make_unique<Meter[]>(count);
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

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The calling thread's processor time.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int EventLoops::busy_now(const Meter& meter, std::int64_t now) const {
  const auto age = now - meter.measured.load(std::memory_order_relaxed);
  return age > 4 * placement_.window.count() ? 0 : meter.busy.load(std::memory_order_relaxed);
}

std::size_t EventLoops::choose() const {
  const auto now = steady_ns();
  std::size_t chosen = 0;
  unsigned fewest = std::numeric_limits<unsigned>::max();
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    const auto seated = meters_[i].seated.load(std::memory_order_relaxed);
    if (seated < placement_.fill && busy_now(meters_[i], now) < placement_.busy) return i;
    if (seated < fewest) {
      fewest = seated;
      chosen = i;
    }
  }
  return chosen;
}

EventLoops::Seat EventLoops::seat_on(std::size_t i) {
  meters_[i].seated.fetch_add(1, std::memory_order_relaxed);
  return Seat(this, i);
}

std::optional<std::size_t> EventLoops::relieve(std::size_t from) {
  auto& loop = meters_[from];
  const auto now = steady_ns();
  const auto seated = loop.seated.load(std::memory_order_relaxed);
  if (now - loop.since >= placement_.window.count()) {
    const auto cpu = thread_cpu_ns();
    const bool first = loop.since == 0;
    const int busy =
        first ? 0 : static_cast<int>((cpu - loop.cpu_since) * 1000 / (now - loop.since));
    loop.since = now;
    loop.cpu_since = cpu;
    loop.busy.store(busy, std::memory_order_relaxed);
    loop.measured.store(now, std::memory_order_relaxed);
    loop.handing = 0;
    if (!first && busy >= placement_.busy && seated >= 2) {
      // Saturated: half of its connections go, one at each of their next requests.
      loop.handing = static_cast<unsigned>(seated / 2);
      loop.share = busy / static_cast<int>(seated);
    } else if (!first && busy < placement_.idle / 2 && from > 0) {
      // Nearly idle: this connection joins an earlier loop that has room for it.
      const int share = busy / static_cast<int>(std::max(1u, seated));
      for (std::size_t i = 0; i < from; ++i) {
        if (busy_now(meters_[i], now) + share < placement_.idle) return move(from, i, share, now);
      }
    }
  }
  if (loop.handing == 0) return std::nullopt;
  // The first loop that is not busy: the connections stay on as few loops as keep up.
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    if (i != from && busy_now(meters_[i], now) < placement_.idle) {
      --loop.handing;
      return move(from, i, loop.share, now);
    }
  }
  loop.handing = 0;
  return std::nullopt;
}

std::size_t EventLoops::move(std::size_t from, std::size_t to, int share, std::int64_t now) {
  // Until the other loop measures itself again it counts with this connection's share, so that
  // loops handing on at the same time do not all choose it.
  auto& target = meters_[to];
  target.busy.store(busy_now(target, now) + share, std::memory_order_relaxed);
  target.measured.store(now, std::memory_order_relaxed);
  target.seated.fetch_add(1, std::memory_order_relaxed);
  meters_[from].seated.fetch_sub(1, std::memory_order_relaxed);
  return to;
}

EventLoops::Seat::Seat(Seat&& other) noexcept
    : loops_(std::exchange(other.loops_, nullptr)), index_(other.index_) {}

EventLoops::Seat& EventLoops::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    if (loops_ != nullptr) loops_->meters_[index_].seated.fetch_sub(1, std::memory_order_relaxed);
    loops_ = std::exchange(other.loops_, nullptr);
    index_ = other.index_;
  }
  return *this;
}

EventLoops::Seat::~Seat() {
  if (loops_ != nullptr) loops_->meters_[index_].seated.fetch_sub(1, std::memory_order_relaxed);
}

bool EventLoops::Seat::hand_on() {
  if (loops_ == nullptr || loops_->loops_.size() < 2) return false;
  const auto to = loops_->relieve(index_);
  if (!to) return false;
  index_ = *to;
  return true;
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
