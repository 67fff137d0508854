// The job tasks of one bridge connection: MCP calls and browser requests that answer by
// themselves while the session loop goes on, with what admits and cancels them.
//
// Jobs are kept under a text key: the call id of an MCP call, and "browser:" + the agent
// session as a quoted JSON string + ":" + a fresh UUID for a browser request, so that all
// browser jobs of one agent session share a prefix no other session's jobs have. At most
// kLimit jobs run at once, counted after finished ones are dropped.
//
// Every call is made on the connection's strand. The maps are still guarded by mutexes, taken
// in a fixed order where two are held together: browser epochs before jobs, cancelled calls
// before jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/value.hpp>

namespace bridge::detail {

struct Job {
  boost::asio::cancellation_signal signal;
  std::atomic<bool> done{false};
  std::atomic<bool> aborted{false};
  std::atomic<bool> cancelled{false};
  // Keeps the job from answering: its task checks `aborted` before it puts its reply. The
  // task itself goes on until cancel(). Strand only.
  void silence() { aborted = true; }
  // Cancels the job's task unless it has finished (once). Strand only.
  void cancel();
  // silence(), then cancel(): the job never answers and its task ends.
  void abort();
};

class Jobs {
 public:
  static constexpr std::size_t kLimit = 32;

  // The task of a job, made when the job is admitted. It takes the job by value (a
  // coroutine function's parameter, not a lambda's capture), so the task owns what it needs.
  using Body = std::function<boost::asio::awaitable<void>(std::shared_ptr<Job>)>;

  enum class Admission {
    started,
    invalid,    // MCP call: an empty or duplicate call id, or kLimit jobs running
    cancelled,  // MCP call: cancelled earlier or the connection is ending; browser: a stop came
                // since the reader stamped it
    full,       // browser: kLimit jobs running
  };

  explicit Jobs(boost::asio::any_io_executor strand);

  // Admits the MCP call `call_id` and starts `body` as its job; `alive` is the connection's
  // liveness.
  Admission admit_call(const std::string& call_id, const std::atomic<bool>& alive,
                       const Body& body);

  // Cancels the MCP call `call_id` for the connection's life: a running job of it is aborted
  // and forgotten, and a later admission of it is refused. It is not an error if no call of
  // that id ever ran.
  void cancel_call(const std::string& call_id);

  // The epoch of an agent session (0 until its first stop), which the reader stamps into every
  // browser request it queues.
  std::uint64_t browser_epoch(const std::string& session);

  // A browser stop: raises the session's epoch and forgets the session's running jobs, which
  // are silenced at once (they never answer) and returned; their tasks go on until the caller
  // cancels them. The stop cancels them once it has taken the session's tool server out of the
  // browser state: a request that is abandoned gives up its session while it unwinds, which
  // would leave the stop finding no session to end.
  std::vector<std::shared_ptr<Job>> stop_browser(const std::string& session);

  // Admits a browser request of `session` whose stamped epoch is `stamp` (null when missing)
  // and starts `body` as its job. Only a non-negative integer equal to the session's epoch
  // admits it.
  Admission admit_browser(const std::string& session, const boost::json::value& stamp,
                          const Body& body);

  // Whether a job admitted earlier has not finished yet.
  bool running();

  // Aborts and forgets every running job (the teardowns).
  void abort_all();

 private:
  // Both with jobs_mutex_ held.
  void prune();
  // Called with the jobs lock held: registers a job under `key`.
  std::shared_ptr<Job> enter(const std::string& key);
  // Called with no lock held, so that a job body that runs at once may take them.
  void launch(const std::shared_ptr<Job>& job, const Body& body);

  boost::asio::any_io_executor strand_;
  std::mutex jobs_mutex_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  std::mutex epochs_mutex_;
  std::map<std::string, std::uint64_t> browser_epochs_;
  std::mutex cancelled_mutex_;
  std::set<std::string> cancelled_calls_;
};

}  // namespace bridge::detail
