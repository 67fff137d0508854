// The environment manager as the bridge reaches it ("local_environment_open").
//
// Port itself is the base, answering common::not_provided(<bridge method>); make_port() gives
// the port over the application's body of the local environment command, tests derive fakes.
// open() is awaited on the connection's task and may be called by several connections at
// once.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "local_environment/command.hpp"

namespace local_environment {

class Port {
 public:
  virtual ~Port() = default;
  // The action "open".
  virtual boost::asio::awaitable<common::Result<boost::json::value>> open() const {
    co_return common::not_provided("local_environment_open");
  }
};

// The local environment command as the application runs it (local_environment() with the
// application's host).
using Command =
    std::function<boost::asio::awaitable<common::Result<boost::json::value>>(Request request)>;

// The port over `command`, which must be set.
std::shared_ptr<const Port> make_port(Command command);

}  // namespace local_environment
