/*
 * Binds the Port interface to the free functions of browser control, forwarding each call with the
 * shared application or the debugging hooks that one object keeps.
 */
#include "browser/port.hpp"

#include <utility>

#include "browser/browser.hpp"

namespace browser {
namespace {

class Module final : public Port {
 public:
  Module(std::shared_ptr<const Dependencies> app, DebuggingHooks debugging)
      : app_(std::move(app)), debugging_(std::move(debugging)) {}

  boost::asio::awaitable<common::Result<ServerAnswer>> dispatch(std::string owner, Action action,
                                                                ToolData data) const override {
    return dispatch_owner(app_, std::move(owner), action, std::move(data));
  }
  boost::asio::awaitable<common::Result<StopAnswer>> stop(std::string owner) const override {
    // The qualification is needed: inside the class a plain stop() finds the member, which hides
    // the namespace's function. The same holds for stop_connection() and open_debugging() below.
    return browser::stop(app_, std::move(owner));
  }
  boost::asio::awaitable<void> stop_connection(std::string connection_id) const override {
    return browser::stop_connection(app_, std::move(connection_id));
  }
  common::Result<DebuggingAnswer> open_debugging() const override {
    return browser::open_debugging(debugging_);
  }

 private:
  std::shared_ptr<const Dependencies> app_;
  DebuggingHooks debugging_;
};

}  // namespace

// The port shares ownership of `app`, so the application lives at least as long as the port.
std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app,
                                      DebuggingHooks debugging) {
  return std::make_shared<Module>(std::move(app), std::move(debugging));
}

}  // namespace browser
