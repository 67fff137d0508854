#include "local_environment/probe_round.hpp"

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
                              const Prober& prober, const OutcomeReader& read) {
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
  bool stop = false;

  const auto probe_one = [&](std::size_t i) {
    {
      std::lock_guard held(mutex);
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

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (auto posted = pool.post([&probe_one, i] { probe_one(i); }); !posted) return posted;
  }
  std::unique_lock held(mutex);
  for (std::size_t next = 0; next < candidates.size();) {
    if (!slots[next].done) {
      changed.wait(held);
      continue;
    }
    Slot slot = std::move(slots[next]);
    if (slot.thrown) return common::fail(std::move(*slot.thrown));
    held.unlock();
    const bool enough = read(next++, std::move(slot.outcome));
    held.lock();
    if (enough) break;
  }
  return {};
}

}  // namespace local_environment
