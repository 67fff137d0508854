// Browser control as the bridge reaches it ("browser", "chrome_open_debugging"): typed
// requests in, typed answers out (records.hpp); the bridge writes the answers with wire.hpp.
//
// Port itself is the base: every method that answers something answers
// common::not_provided(<bridge method>); make_port() gives the port over a browser
// application, tests derive fakes. dispatch(), stop() and stop_connection() are awaited on the
// connection's task; open_debugging() blocks and runs on the blocking pool. Every method may
// be called by several connections at once.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "browser/debugging.hpp"
#include "browser/records.hpp"
#include "common/result.hpp"

namespace browser {

class Port {
 public:
  virtual ~Port() = default;
  // Action::tools or Action::call for the owner key "<connection id>:<agent session>" with the
  // request's "data" (dispatch_owner() in browser.hpp): a "call" without an earlier "tools"
  // fails with "浏览器工具尚未初始化，请重新发送任务"; an error, or abandoning the wait (the
  // bridge's time limit), removes the owner's slot if it is still the owner's.
  virtual boost::asio::awaitable<common::Result<ServerAnswer>> dispatch(std::string owner,
                                                                        Action action,
                                                                        ToolData data) const {
    (void)owner, (void)action, (void)data;
    co_return common::not_provided("browser");
  }
  virtual boost::asio::awaitable<common::Result<StopAnswer>> stop(std::string owner) const {
    (void)owner;
    co_return common::not_provided("browser");
  }
  // The teardown of a connection: ends every session it owns. The base has none.
  virtual boost::asio::awaitable<void> stop_connection(std::string connection_id) const {
    (void)connection_id;
    co_return;
  }
  // Blocking: copies the debugging page address and opens the browser.
  virtual common::Result<DebuggingAnswer> open_debugging() const {
    return common::not_provided("chrome_open_debugging");
  }
};

struct Dependencies;  // browser.hpp

// Browser control over `app`; the debugging page through `debugging`.
std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app,
                                      DebuggingHooks debugging);

}  // namespace browser
