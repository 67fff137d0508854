/*
 * Admits, tracks and cancels the coroutines that run MCP calls and browser requests. Both kinds
 * share one map and its limit, and an entry stays until its job is pruned, cancelled or stopped.
 * Admission checks for a cancel and enters the job under one lock, then launches it outside the
 * locks. Where two locks are held, the cancelled-calls or epochs mutex is taken before the jobs
 * mutex; keep that order to avoid deadlock.
 */
#include "bridge/detail/jobs.hpp"

#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "common/crypto.hpp"
#include "common/json.hpp"

namespace bridge::detail {

namespace asio = boost::asio;

namespace {

// Writing the session as a quoted JSON string keeps one session's prefix from matching another's:
// `a` gives `browser:"a":`, `a:b` gives `browser:"a:b":`.
std::string browser_prefix(const std::string& session) {
  std::string prefix = "browser:";
  common::json::write_string(prefix, session);
  prefix += ':';
  return prefix;
}

}  // namespace

void Job::cancel() {
  // The exchange lets only the first cancel emit. The flag stays set for `launch` to see if no
  // handler was bound yet.
  if (!cancelled.exchange(true) && !done.load()) signal.emit(asio::cancellation_type::terminal);
}

void Job::abort() {
  // Silenced first, so that work unwinding from the cancel finds the job already silenced.
  silence();
  cancel();
}

Jobs::Jobs(asio::any_io_executor strand) : strand_(std::move(strand)) {}

Jobs::Admission Jobs::admit_call(const std::string& call_id, const std::atomic<bool>& alive,
                                 const Body& body) {
  {
    std::lock_guard lock(jobs_mutex_);
    prune();
    if (call_id.empty() || jobs_.size() >= kLimit || jobs_.count(call_id) != 0) {
      return Admission::invalid;
    }
  }
  std::shared_ptr<Job> job;
  {
    // Held across both the check and `enter`: a concurrent cancel_call either records its id
    // before the check, or comes later and finds the job in the map.
    std::lock_guard cancelled(cancelled_mutex_);
    if (cancelled_calls_.count(call_id) != 0 || !alive.load()) return Admission::cancelled;
    std::lock_guard jobs(jobs_mutex_);
    job = enter(call_id);
  }
  launch(job, body);
  return Admission::started;
}

void Jobs::cancel_call(const std::string& call_id) {
  {
    std::lock_guard lock(cancelled_mutex_);
    // Recorded even when no such job exists, so a cancel that overtakes its call still stops it at
    // admission.
    cancelled_calls_.insert(call_id);
  }
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(jobs_mutex_);
    if (auto it = jobs_.find(call_id); it != jobs_.end()) {
      job = it->second;
      jobs_.erase(it);
    }
  }
  if (job) job->abort();
}

std::uint64_t Jobs::browser_epoch(const std::string& session) {
  std::lock_guard lock(epochs_mutex_);
  return browser_epochs_[session];
}

std::vector<std::shared_ptr<Job>> Jobs::stop_browser(const std::string& session) {
  const auto prefix = browser_prefix(session);
  std::vector<std::shared_ptr<Job>> stopped;
  {
    std::lock_guard epochs(epochs_mutex_);
    // Requests still queued carry the old epoch: one stamped 3 meets 4 in admit_browser and is
    // refused. Jobs already entered are collected below and only silenced; cancelling them is left
    // to the caller.
    ++browser_epochs_[session];
    std::lock_guard jobs(jobs_mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->first.starts_with(prefix)) {
        stopped.push_back(it->second);
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : stopped) job->silence();
  return stopped;
}

Jobs::Admission Jobs::admit_browser(const std::string& session, const boost::json::value& stamp,
                                    const Body& body) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard epochs(epochs_mutex_);
    const auto current = browser_epochs_[session];
    // A JSON integer may be held as signed or unsigned, so both are compared; the sign check keeps
    // a negative stamp from wrapping into a valid epoch.
    const bool same = (stamp.is_uint64() && stamp.as_uint64() == current) ||
                      (stamp.is_int64() && stamp.as_int64() >= 0 &&
                       static_cast<std::uint64_t>(stamp.as_int64()) == current);
    if (!same) return Admission::cancelled;
    std::lock_guard jobs(jobs_mutex_);
    prune();
    if (jobs_.size() >= kLimit) return Admission::full;
    job = enter(browser_prefix(session) + common::uuid_v4());
  }
  launch(job, body);
  return Admission::started;
}

bool Jobs::running() {
  std::lock_guard lock(jobs_mutex_);
  prune();
  return !jobs_.empty();
}

void Jobs::abort_all() {
  std::map<std::string, std::shared_ptr<Job>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    // Emptied under the lock, so that the aborts run without holding it.
    jobs.swap(jobs_);
  }
  for (auto& [key, job] : jobs) job->abort();
}

// Needs `jobs_mutex_` held by the caller, as does `enter`.
void Jobs::prune() {
  std::erase_if(jobs_, [](const auto& entry) { return entry.second->done.load(); });
}

std::shared_ptr<Job> Jobs::enter(const std::string& key) {
  auto job = std::make_shared<Job>();
  jobs_[key] = job;
  return job;
}

void Jobs::launch(const std::shared_ptr<Job>& job, const Body& body) {
  // The completion handler holds the job, keeping its signal alive while the coroutine runs, and
  // marks it done even when the body ended by an exception.
  asio::co_spawn(strand_, body(job),
                 asio::bind_cancellation_slot(job->signal.slot(),
                                              [job](std::exception_ptr) { job->done = true; }));
  // A cancel between `enter` and here found no handler bound to the signal yet.
  if (job->cancelled.load() && !job->done.load()) job->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace bridge::detail
