/*
 * Connects the Port interface to the free functions of the module: each override passes its
 * arguments on, and make_port() hands out the implementation. The port itself keeps only the
 * dependencies; the upload registry and the extraction slot are process-wide, so two ports share
 * them.
 */
#include "skills/port.hpp"

#include <utility>

namespace skills {
namespace {

class Module final : public Port {
 public:
  explicit Module(std::shared_ptr<const Dependencies> app) : app_(std::move(app)) {}

  common::Status register_transfer(const std::string& owner, const Step& step) const override {
    // The qualifier is needed: unqualified, the name would find this member and call itself
    // without end.
    return skills::register_transfer(owner, step);
  }
  void cancel_transfer(const std::string& owner, const Step& step) const override {
    skills::cancel_transfer(owner, step);
  }
  Flag transfer_flag(const std::string& owner, const Step& step) const override {
    return skills::transfer_flag(owner, step);
  }
  common::Status cancel(const std::string& skill_id) const override {
    return cancel_skill(skill_id);
  }
  void stop_connection(const std::string& owner) const override {
    skills::stop_connection(*app_, owner);
  }
  boost::asio::awaitable<common::Result<std::shared_ptr<void>>> extraction_permit(
      Flag alive, Flag cancelled) const override {
    return skills::extraction_permit(std::move(alive), std::move(cancelled));
  }
  common::Result<StepAnswer> prepare(const std::string& owner, const Step& step, Flag cancel,
                                     Flag alive, std::shared_ptr<void> permit) const override {
    // The flags change places here: Port takes cancel before alive, the free function alive before
    // cancel, and since both are Flag the compiler accepts either order.
    return skills::prepare(*app_, owner, step, alive, cancel, std::move(permit));
  }
  common::Result<boost::json::value> remove(const std::string& skill_id,
                                            std::shared_ptr<void> permit) const override {
    return skills::remove(*app_, skill_id, std::move(permit));
  }

 private:
  std::shared_ptr<const Dependencies> app_;
};

}  // namespace

std::shared_ptr<const Port> make_port(std::shared_ptr<const Dependencies> app) {
  return std::make_shared<Module>(std::move(app));
}

}  // namespace skills
