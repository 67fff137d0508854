/*
 * Probes candidates on pool threads while handing outcomes over strictly in candidate order.
 * Workers fill one slot per candidate and signal; the calling thread loops, reading the next
 * filled slot, starting another candidate or sleeping. One mutex guards slots, counters and the
 * stop flag. Declaration order matters: the shared state precedes the pool and the pool precedes
 * the finishing guard, because destruction runs in reverse and workers touch that state until they
 * are joined.
 */
#include "local_environment/probe_round.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/workers.hpp"
#include "sys/child.hpp"

namespace local_environment {

namespace fs = std::filesystem;

common::Status probe_in_order(const std::vector<fs::path>& candidates, const ProbeLimits& limits,
                              const Prober& prober, const OutcomeReader& read, Need need,
                              std::chrono::milliseconds patience) {
  sys::child::Registry round(limits.children);
  ProbeLimits mine = limits;
  mine.children = &round;

  struct Slot {
    bool done = false;
    ProbeOutcome outcome;
    std::optional<std::string> thrown;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots(candidates.size());
  // Candidates started, and how many of them have ended.
  std::size_t started = 0;
  std::size_t ended = 0;
  bool stop = false;

  const auto probe_one = [&](std::size_t i) {
    {
      std::lock_guard held(mutex);
      // A task still queued when the round ended returns unprobed; its slot stays unfilled, since
      // nobody reads it any more.
      if (stop) return;
    }
    Slot slot{.done = true};
    try {
      slot.outcome = prober(candidates[i], mine);
    } catch (const std::exception& e) {
      slot.thrown = common::err(e);
    } catch (...) {
      slot.thrown = std::string(kProbeAborted);
    }
    {
      std::lock_guard held(mutex);
      slots[i] = std::move(slot);
      ++ended;
    }
    changed.notify_all();
  };

  common::Workers pool("env-probe", kParallelProbes);
  // On every way out, before the pool's end waits for its threads: nothing more starts, and
  // the children of what still runs are killed.
  const struct Finish {
    std::mutex& mutex;
    bool& stop;
    sys::child::Registry& round;
    ~Finish() {
      {
        std::lock_guard held(mutex);
        stop = true;
      }
      round.close();
    }
  } finish{mutex, stop, round};

  // Starts the next candidate; called with `mutex` held.
  auto last_start = std::chrono::steady_clock::now();
  const auto start_next = [&]() -> common::Status {
    const std::size_t i = started++;
    last_start = std::chrono::steady_clock::now();
    return pool.post([&probe_one, i] { probe_one(i); });
  };

  std::unique_lock held(mutex);
  for (std::size_t next = 0; next < candidates.size() && need != Need::kNothing;) {
    if (slots[next].done) {
      Slot slot = std::move(slots[next]);
      if (slot.thrown) return common::fail(std::move(*slot.thrown));
      // Released so that workers can record their outcomes while the reader runs; the slot has
      // already been moved out.
      held.unlock();
      need = read(next++, std::move(slot.outcome));
      held.lock();
      continue;
    }
    const bool in_turn = need == Need::kNext;
    // With kNext and a patience of 2000 ms, candidate 0 starts at once because 0 == 0. If it ends
    // after 300 ms, it is read first and candidate 1 starts only if still wanted; if it hangs,
    // candidate 1 joins it at 2000 ms.
    if (started < candidates.size() &&
        (!in_turn || ended == started ||
         std::chrono::steady_clock::now() - last_start >= patience)) {
      if (auto posted = start_next(); !posted) return posted;
      continue;
    }
    // A deadline matters only while something is left to start; spurious wake-ups merely rerun the
    // loop.
    if (in_turn && started < candidates.size()) {
      changed.wait_until(held, last_start + patience);
    } else {
      changed.wait(held);
    }
  }
  return {};
}

}  // namespace local_environment
