/*
 * Turns a request's params into a Step without ever refusing: a member that is missing or of the
 * wrong type is left empty or false, and the error is left to the code that needs the member.
 */
#include "skills/step.hpp"

#include "common/json.hpp"

namespace skills {

namespace {

StepAction action_named(const std::optional<std::string>& name) {
  if (!name) return StepAction::other;
  // The match is exact and case-sensitive, so "Probe" falls through to other.
  if (*name == "probe") return StepAction::probe;
  if (*name == "chunk") return StepAction::chunk;
  if (*name == "cancel") return StepAction::cancel;
  return StepAction::other;
}

}  // namespace

Step read_step(const boost::json::value& params) {
  return Step{.action = action_named(common::json::string_member(params, "action")),
              .transfer = common::json::string_member(params, "transfer"),
              .zip_fid = common::json::string_member(params, "zip_fid"),
              .skill_id = common::json::string_member(params, "skill_id"),
              .directory_name = common::json::string_member(params, "directory_name"),
              .offset = common::json::count_member(params, "offset"),
              .data = common::json::string_member(params, "data"),
              .final = common::json::true_member(params, "final"),
              .instructions = common::json::true_member(params, "instructions")};
}

}  // namespace skills
