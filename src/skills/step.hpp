// One step of a skill upload, the "params" of the bridge's "skill_prepare": read once when the
// request arrives into the members below, which the bridge (one cancel flag per `transfer`)
// and prepare() (transfers.hpp) check where they need them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace skills {

// "action": "probe" (registers the upload and answers a cached copy when there is one),
// "chunk" (appends a piece of the archive), "cancel"; anything else, or none, is `other`,
// which prepare() refuses with "未知的技能准备操作" once the step's members have been checked.
enum class StepAction { probe, chunk, cancel, other };

// The text members are kept when they are JSON strings, as sent; nothing otherwise.
struct Step {
  StepAction action = StepAction::other;
  std::optional<std::string> transfer;
  std::optional<std::string> zip_fid;
  std::optional<std::string> skill_id;
  std::optional<std::string> directory_name;
  // "offset" when it is a non-negative JSON integer.
  std::optional<std::uint64_t> offset;
  // "data": a chunk's bytes in base64.
  std::optional<std::string> data;
  // "final" (the last chunk) and "instructions" (a ready answer with the SKILL.md's text):
  // true only when they are JSON true.
  bool final = false;
  bool instructions = false;
};

// A value that is no object reads as a step without members.
Step read_step(const boost::json::value& params);

}  // namespace skills
