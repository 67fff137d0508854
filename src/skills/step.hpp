// One step of a skill upload, the "params" of the bridge's "skill_prepare": read once when the
// request arrives. The bridge keeps one cancel flag per `transfer`; prepare() (transfers.hpp)
// reads the step's other members.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>

namespace skills {

// "action": "probe" (registers the upload and answers a cached copy when there is one),
// "chunk" (appends a piece of the archive), "cancel"; anything else, or none, is `other`,
// which prepare() refuses with "未知的技能准备操作" once the step's members have been checked.
enum class StepAction { probe, chunk, cancel, other };

struct Step {
  StepAction action = StepAction::other;
  // "transfer" when it is a string, as sent.
  std::optional<std::string> transfer;
  // The whole value as it came.
  boost::json::value params;
};

Step read_step(boost::json::value params);

}  // namespace skills
