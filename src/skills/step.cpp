#include "skills/step.hpp"

#include <utility>

namespace skills {

namespace {

const boost::json::string* string_member(const boost::json::value& v, std::string_view key) {
  const auto* object = v.if_object();
  const auto* member = object != nullptr ? object->if_contains(key) : nullptr;
  return member != nullptr ? member->if_string() : nullptr;
}

StepAction action_named(const boost::json::string* name) {
  if (name == nullptr) return StepAction::other;
  if (*name == "probe") return StepAction::probe;
  if (*name == "chunk") return StepAction::chunk;
  if (*name == "cancel") return StepAction::cancel;
  return StepAction::other;
}

}  // namespace

Step read_step(boost::json::value params) {
  Step step{.action = action_named(string_member(params, "action"))};
  if (const auto* transfer = string_member(params, "transfer")) step.transfer = std::string(*transfer);
  step.params = std::move(params);
  return step;
}

}  // namespace skills
