// Skill uploads over the bridge: the bodies of "skill_prepare" and "skill_remove", the
// process-wide registry of uploads, and what a closing connection leaves behind.
//
// An upload is registered by a "probe" (the bridge's reader calls register_transfer as the
// frame arrives, and cancel_transfer for a "cancel"; the registry holds the upload's cancel
// flag while it is live), receives its archive in base64 chunks appended to
// <skills>/.transfers/<sha256 of the connection id>/<transfer uuid>/skill.zip, and on the last
// chunk is unpacked (extraction.hpp) and renamed into its cache folder (cache.hpp). Every job
// runs on the blocking pool holding the extraction slot, so no two touch the skills directory
// at once; stop_connection alone runs without it, during the connection's teardown.
//
// Flags: `alive` is the connection's liveness flag (cleared when it closes), `cancelled` the
// transfer's cancel flag (set by a "cancel", a "skill_remove" of its skill or the teardown).
// Both are only ever set one way; jobs read them at every checkpoint.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "skills/cache.hpp"
#include "skills/codec.hpp"
#include "skills/extraction.hpp"
#include "skills/step.hpp"

namespace skills {

inline constexpr std::string_view kBadZipFid = "技能 ZIP 编号无效";
inline constexpr std::string_view kBadTransfer = "技能传输编号无效";
inline constexpr std::string_view kUnknownAction = "未知的技能准备操作";
inline constexpr std::string_view kBadOffset = "技能传输偏移无效";
inline constexpr std::string_view kChunkTooLarge = "技能传输块过大";
inline constexpr std::string_view kArchiveTooLarge = "技能压缩包不得超过 64MB";
inline constexpr std::string_view kBadTransferFolder = "技能传输目录无效";
inline constexpr std::string_view kVersionMismatch = "技能传输版本不匹配";
inline constexpr std::string_view kOffsetMismatch = "技能传输偏移不匹配";
inline constexpr std::size_t kMaxChunkChars = 786432;
inline constexpr std::uint64_t kMaxArchive = 64ull << 20;

struct SkillTransfer {
  std::string skill_id;
  Flag cancelled;
};

// Uploads by (owner, transfer): the owner is the bridge connection id, the transfer the
// client's UUID as a value (every textual form of one UUID names the same upload). Each live
// upload keeps its cancel flag here, and only here: from its registration to its end (a probe
// that found it cached, its last chunk, a "cancel" step, a "skill_remove" of its skill, or
// the end of its connection), so that a client that names ever new transfers leaves nothing
// behind for the steps that registered nothing. One mutex, held for map work only.
// Thread-safe.
class TransferRegistry {
 public:
  // Records the upload of the step's skill_id (1 to 128 bytes, else "技能编号无效") under its
  // transfer (a text, else "技能传输编号无效"; the UUID reader's text when it is not one) with a
  // new cancel flag, not set. An upload already registered keeps its entry and flag; it fails
  // with "技能传输版本不匹配" when it belongs to another skill.
  common::Status register_transfer(const std::string& owner, const Step& step);
  // Sets the cancel flag of the live upload of the step's transfer, so that its running or
  // waiting job stops. It is not an error if there is none (a transfer that is no UUID
  // included): nothing is kept for it.
  void cancel_transfer(const std::string& owner, const Step& step);
  // The cancel flag of the live upload of the step's transfer; null when there is none.
  Flag transfer_flag(const std::string& owner, const Step& step) const;
  // Sets the flag of, and forgets, every upload of `skill_id` ("技能编号无效" unless it is 1 to
  // 128 bytes).
  common::Status cancel_skill(std::string_view skill_id);
  // Sets the flag of, and forgets, every upload of `owner`.
  void stop_owner(std::string_view owner);
  // Whether (owner, transfer) is registered for `skill_id`.
  bool holds(const std::string& owner, const Uuid& transfer, std::string_view skill_id) const;
  void forget(const std::string& owner, const Uuid& transfer);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, Uuid>, SkillTransfer> entries_;
};

// The process-wide registry, created on first use.
TransferRegistry& skill_transfers();

// Where the skills live. Production resolves paths::app_paths::skills_directory; tests give
// their own.
struct Dependencies {
  std::function<common::Result<std::filesystem::path>()> skills_directory;
};

// The application of this build.
const Dependencies& default_application();

// skill_transfers().register_transfer / cancel_transfer / transfer_flag / cancel_skill.
common::Status register_transfer(const std::string& owner, const Step& step);
void cancel_transfer(const std::string& owner, const Step& step);
Flag transfer_flag(const std::string& owner, const Step& step);
common::Status cancel_skill(std::string_view skill_id);

// The teardown of a bridge connection: cancels and forgets its uploads, then deletes its owner
// folder. Errors are ignored. Blocks for the deletion.
void stop_connection(const Dependencies& app, const std::string& owner);

// What a step of "skill_prepare" answers.
struct StepAnswer {
  // The skill, once a probe found it cached or the last chunk installed it.
  std::optional<ReadySkill> ready;
  // A cancel step's answer.
  bool cancelled = false;

  // The skill's ready object, {"cancelled": true}, or {"ready": false}.
  boost::json::value to_json() const;
};

// The body of "skill_prepare" for `owner` (the step's action, step.hpp), holding `permit`,
// which it drops when it returns. Blocking. A probe and a chunk answer the ready skill or
// nothing yet, a cancel answers `cancelled`. A chunk job that finds the connection closed
// when it ends deletes the transfer folder (and the owner folder when that is empty then), so
// that nothing an upload wrote outlives a teardown that ran while the job did.
common::Result<StepAnswer> prepare(const Dependencies& app, const std::string& owner,
                                   const Step& step, const Flag& alive, const Flag& cancelled,
                                   std::shared_ptr<void> permit);

// The body of "skill_remove": every cached copy and pending upload folder of `skill_id`;
// {"removed": n}. Blocking.
common::Result<boost::json::value> remove(const Dependencies& app, const std::string& skill_id,
                                          std::shared_ptr<void> permit);

// Empties the upload area (".transfers" of the skills directory), left over by an earlier run.
// Call at start-up, before the bridge accepts clients. Errors are ignored.
void clear_transfers(const Dependencies& app);

// What an earlier run left in the skills directory: the replaced versions of an update killed
// midway (settle_replaced: put back when their successor never took the name, removed
// otherwise), then the upload area (as clear_transfers). Call at start-up, before the bridge
// accepts clients. Errors are ignored.
void sweep_leftovers(const Dependencies& app);

}  // namespace skills
