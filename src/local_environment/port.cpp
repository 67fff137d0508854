/*
 * Adapts the stored command to the Port interface: open() forwards one "open" request and hands
 * back the command's own awaitable.
 */
#include "local_environment/port.hpp"

#include <utility>

namespace local_environment {
namespace {

class Module final : public Port {
 public:
  explicit Module(Command command) : command_(std::move(command)) {}

  // Not a coroutine itself, so an empty command throws std::bad_function_call at the call, before
  // anything is awaited.
  boost::asio::awaitable<common::Result<boost::json::value>> open() const override {
    return command_(Request{.action = "open"});
  }

 private:
  Command command_;
};

}  // namespace

std::shared_ptr<const Port> make_port(Command command) {
  return std::make_shared<Module>(std::move(command));
}

}  // namespace local_environment
