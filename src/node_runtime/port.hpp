// The agent runtime as the bridge reaches it ("runtime" requests and the end of a connection's
// runtime sessions).
//
// Port itself is the base: its calls answer common::not_provided("runtime") and its
// stop_connection() does nothing, so a bridge started without the application reaches nothing;
// make_port() gives the port over the runtime, tests and benchmarks derive stand-ins. Every
// method may be called by several connections at once.
//
// The port keeps a connection's runtime clients itself, under its connection id: each client
// from its "boot" until its "close" or stop_connection() of that id. A call of any other action,
// a failed boot of a client not yet kept and a "close" leave nothing behind, so a connection
// that names ever new sessions costs nothing for them. The bridge keeps none.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/json_event.hpp"
#include "common/result.hpp"
#include "node_runtime/action_traits.hpp"

namespace node_runtime {

struct Dependencies;

// The client a runtime call is for: the bridge connection `connection` (its id) and the
// client's own session id `session`, as the client sent it.
struct Caller {
  std::string connection;
  std::string session;

  // The runtime session id "<connection>:<session>", which is also the client's
  // directory-access scope.
  std::string key() const { return connection + ":" + session; }
};

namespace environment {
class NodeProvision;
}

namespace sessions {
struct RuntimeState;
}

class Port {
 public:
  // Delivers one runtime event to the client that made the call; fails once it cannot (the
  // connection is gone or its queue overflowed). Never waits. Any thread.
  using Events = std::function<common::Status(common::json::Event event)>;
  using Flag = std::shared_ptr<std::atomic<bool>>;
  // A call's blocking part, for the blocking pool. A written answer is placed into the reply
  // as it is.
  using Job = std::function<common::Result<common::json::Answer>()>;

  virtual ~Port() = default;

  // Takes the call of `action` for `caller` with the request's `data`, read once here, and
  // awaits what must happen before it runs on the connection's task: the Node.js download
  // question of a "boot" that will need Node.js, so that no pool thread waits for the user.
  // Answers the job that runs the call with `events` (when set) and the connection's liveness
  // `alive`, or the failure that is the request's answer. The client of a "boot" counts as one
  // of its connection's from the job on; the job forgets it when the boot fails for a client
  // not kept before (closing what the boot registered) and when a "close" of it succeeds.
  virtual boost::asio::awaitable<common::Result<Job>> prepare(std::string action, Caller caller,
                                                              boost::json::value data,
                                                              Events events, Flag alive) const {
    (void)action, (void)caller, (void)data, (void)events, (void)alive;
    co_return Job([] { return common::Result<common::json::Answer>(common::not_provided("runtime")); });
  }

  // What the runtime's action table says of `action` (action_traits.hpp), for what the caller
  // does before the call is made and around its answer. The base, which runs no action, gives
  // no action a trait. Any thread; never blocks.
  virtual ActionTraits traits(std::string_view action) const {
    (void)action;
    return {};
  }

  // Blocking: the teardown of the connection `connection_id`, once it prepares no more calls.
  // Ends each client it keeps for the connection as a "close" would, and forgets them. It is
  // not an error if there are none. The base has nothing to end.
  virtual void stop_connection(const std::string& connection_id) const { (void)connection_id; }

  // How many clients the port keeps for `connection_id` (for tests). Any thread.
  virtual std::size_t clients(const std::string& connection_id) const {
    (void)connection_id;
    return 0;
  }
};

// The runtime of `app` (whose state is `runtime_state`). A "boot" with a "project", of a
// runtime not shutting down, awaits `provision` first: a session that will need Node.js, when
// none is installed, gets the user's answer to the download question and the download.
std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app,
                                      std::shared_ptr<sessions::RuntimeState> runtime_state,
                                      std::shared_ptr<environment::NodeProvision> provision);

}  // namespace node_runtime
