/*
 * Takes in a zipped skill over several steps and turns it into a cache folder. A probe either
 * answers from the cache or leaves the upload open; each chunk is appended to skill.zip in the
 * transfer folder; after the final one the archive is unpacked beside it and the whole folder is
 * renamed to the cache name. The registry, shared by the process under one mutex, holds a cancel
 * flag per owner and transfer id. Every step but a cancel needs a live entry there, so
 * registration comes before prepare(), and erasing an entry ends the upload for later steps.
 */
#include "skills/transfers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <cerrno>
#include <optional>
#include <system_error>

#include "common/json.hpp"
#include "paths/app_paths.hpp"
#include "skills/cache.hpp"

namespace skills {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A text of 1 to 128 bytes, else `error`.
common::Result<std::string> identifier(const std::optional<std::string>& text,
                                       std::string_view error) {
  // The limit counts bytes, not characters: 42 three-byte characters (126 bytes) pass, 43 (129
  // bytes) do not.
  if (!text || text->empty() || text->size() > kMaxIdBytes) return common::fail(std::string(error));
  return *text;
}

// A missing id and a malformed one fail differently: the first with kBadTransfer, the second with
// the parser's own error.
common::Result<Uuid> transfer_id(const Step& step) {
  if (!step.transfer) return common::fail(std::string(kBadTransfer));
  return parse_uuid(*step.transfer);
}

// Both pointers are dereferenced unchecked, so neither may be null; transfer_flag() does return
// null for an unknown upload.
bool gone(const Flag& alive, const Flag& cancelled) {
  return !alive->load() || cancelled->load();
}

// Counts UTF-8 characters by skipping continuation bytes, whose top bits are 10. For the two bytes
// C3 A9, C3 & C0 is C0 and counts, A9 & C0 is 80 and does not, which gives one character.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat() cannot
// reach for another reason.
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A marker that cannot be read counts as a mismatch, so a folder without one is never taken for
// the wanted version.
bool marker_is(const fs::path& file, std::string_view expected) {
  auto text = read_marker(file);
  return text && *text == expected;
}

// For cleanup whose failure must not replace the result already in hand; a path that does not
// exist is fine.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// The values that name one upload, checked.
struct Upload {
  // Tells versions of a skill apart: a cache whose "zip_fid" marker holds the same text is
  // answered as it is.
  std::string zip_fid;
  std::string skill_id;
  Uuid transfer{};
  std::string directory_name;
  fs::path skills_dir;
  // The cache path as prepare() found it at the start of the step; finish() works it out afresh
  // before placing the folder.
  fs::path cache;
  fs::path folder;  // the transfer folder
};

common::Status append_chunk(const Upload& up, std::uint64_t offset, const std::string& bytes) {
  common::Fd zip(::open((up.folder / "skill.zip").c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!zip) return common::fail(common::last_os_error());
  struct stat st {};
  if (::fstat(zip.get(), &st) != 0) return common::fail(common::last_os_error());
  // The offset must equal the bytes already stored. With 65536 stored, only offset 65536 is
  // accepted; a repeated or skipped chunk is refused before anything is written.
  if (static_cast<std::uint64_t>(st.st_size) != offset)
    return common::fail(std::string(kOffsetMismatch));
  std::string_view rest(bytes);
  // A chunk that cannot be written whole (a full disk) is taken back: the archive keeps the
  // chunks received before it, the space it took is free again, and the same chunk may be sent
  // once more.
  auto take_back = [&](std::string failure) -> common::Status {
    (void)::ftruncate(zip.get(), static_cast<off_t>(offset));
    return common::fail(std::move(failure));
  };
  // write() may take only part of the data, so the loop goes on with what is left; an interrupted
  // call is simply repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(zip.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The error text is built before take_back() runs, so ftruncate() cannot overwrite the errno
    // it describes.
    if (n < 0) return take_back(common::last_os_error());
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (zip.close() != 0) return take_back(common::last_os_error());
  return {};
}

// Gives the finished transfer folder the cache folder's name. A version already there is
// replaced through replace_folder(), so that it is never gone before its successor is in place.
common::Status place(const fs::path& folder, const fs::path& cache) {
  // The check and the rename are separate steps. If another upload fills the cache between them,
  // rename() fails on the non-empty folder and finish() decides whether that result will do.
  if (present(cache)) return replace_folder(cache, folder);
  if (::rename(folder.c_str(), cache.c_str()) != 0) return common::fail(common::last_os_error());
  return {};
}

// Runs after the last chunk is stored. It completes the layout inside the transfer folder first
// and renames last, so a failure while unpacking or writing markers never touches the existing
// cache. The caller removes the transfer folder whatever the outcome.
common::Result<StepAnswer> finish(const Dependencies& app, const Upload& up, const Flag& alive,
                                   const Flag& cancelled) {
  const fs::path package = up.folder / "package";
  // extract() wants an existing, empty folder; mkdir() fails if the name is taken, so success
  // means it is new.
  if (::mkdir(package.c_str(), 0777) != 0) return common::fail(common::last_os_error());
  const fs::path archive = up.folder / "skill.zip";
  common::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return common::fail(common::last_os_error());
  auto extracted = extract(std::move(fd), package, *alive, *cancelled);
  if (!extracted) return common::fail(extracted.error());
  if (gone(alive, cancelled)) return common::fail(std::string(kCancelled));
  // The transfer folder itself becomes the cache, so the archive has to go before the rename or it
  // would stay there beside the unpacked files.
  if (::unlink(archive.c_str()) != 0) return common::fail(common::last_os_error());
  std::string entry_json;
  // The path is stored as a JSON string, so quotes or control characters in an archive name are
  // escaped in the marker.
  common::json::write_string(entry_json, extracted->entry);
  if (auto written = write_marker(up.folder / "entry.json", entry_json); !written) {
    return common::fail(written.error());
  }
  auto skills_dir = app.skills_directory();
  if (!skills_dir) return common::fail(skills_dir.error());
  auto cache = named_directory(*skills_dir, up.directory_name, up.skill_id);
  if (!cache) return common::fail(cache.error());
  // Last look at the flags before the cache may change; a cancel that arrives after this no longer
  // stops the placement.
  if (gone(alive, cancelled)) return common::fail(std::string(kCancelled));
  // The same version may have been placed while this upload was under way. That copy is answered,
  // and the one just unpacked is dropped with the transfer folder.
  if (present(*cache) && marker_is(*cache / "zip_fid", up.zip_fid)) {
    auto skill = ready(*cache, true);
    if (!skill) return common::fail(skill.error());
    return StepAnswer{.ready = std::move(*skill)};
  }
  // A failed placement is an error only if the cache does not hold this very skill and version.
  // Both markers must match, since the version alone does not show whose folder it is.
  const common::Status placed = place(up.folder, *cache);
  // Another upload of the same version got there first.
  if (!placed && (!marker_is(*cache / "skill_id", up.skill_id) ||
                  !marker_is(*cache / "zip_fid", up.zip_fid))) {
    return common::fail(placed.error());
  }
  // Reads the answer back from the cache, so it describes what is in place there, whichever upload
  // put it there.
  auto skill = ready(*cache, true);
  if (!skill) return common::fail(skill.error());
  return StepAnswer{.ready = std::move(*skill)};
}

// Checks the chunk, opens the folder at offset 0, appends, and on the final chunk finishes the
// upload. An error before finish() leaves the folder and the registration as they are; once
// finish() has run, both are gone, even if it failed.
common::Result<StepAnswer> chunk(const Dependencies& app, const std::string& owner,
                                 const Upload& up, const Step& step, const Flag& alive,
                                 const Flag& cancelled) {
  const auto& offset = step.offset;
  if (!offset) return common::fail(std::string(kBadOffset));
  const auto& data = step.data;
  if (!data || characters(*data) > kMaxChunkChars) return common::fail(std::string(kChunkTooLarge));
  auto bytes = decode_base64(*data);
  if (!bytes) return common::fail(bytes.error());
  // The first test keeps the subtraction from wrapping. With a limit of 100, offset 90 leaves 10,
  // so 11 bytes are refused; offset 101 would otherwise wrap to a huge remainder and pass.
  if (*offset > kMaxArchive || bytes->size() > kMaxArchive - *offset) {
    return common::fail(std::string(kArchiveTooLarge));
  }
  if (*offset == 0) {
    if (!up.folder.has_parent_path()) return common::fail(std::string(kBadTransferFolder));
    std::error_code ec;
    fs::create_directories(up.folder.parent_path(), ec);
    if (ec) return common::fail(common::err(ec));
    // The parent is shared by the owner's uploads and may exist already; the transfer folder
    // itself must be new, so no upload starts on top of another's files.
    if (::mkdir(up.folder.c_str(), 0777) != 0) return common::fail(common::last_os_error());
    for (const auto& [name, value] :
         {std::pair<const char*, const std::string&>{"zip_fid", up.zip_fid},
          {"skill_id", up.skill_id},
          {"directory_name", up.directory_name}}) {
      if (auto written = write_marker(up.folder / name, value); !written)
        return common::fail(written.error());
    }
  }
  // Each chunk repeats the identifying values, and they must equal those recorded at offset 0.
  // Otherwise pieces of two versions could end up in one archive.
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"zip_fid", up.zip_fid},
        {"skill_id", up.skill_id},
        {"directory_name", up.directory_name}}) {
    auto recorded = read_marker(up.folder / name);
    if (!recorded) return common::fail(recorded.error());
    if (*recorded != value) return common::fail(std::string(kVersionMismatch));
  }
  if (auto appended = append_chunk(up, *offset, *bytes); !appended)
    return common::fail(appended.error());
  if (!step.final) return StepAnswer{};
  auto outcome = finish(app, up, alive, cancelled);
  // After a successful rename this path no longer exists and nothing is removed; after a failure,
  // or when the cache already had the version, it clears the archive and the unpacked files.
  remove_quietly(up.folder);
  skill_transfers().forget(owner, up.transfer);
  return outcome;
}

}  // namespace

// ---- registry --------------------------------------------------------------------------

common::Status TransferRegistry::register_transfer(const std::string& owner, const Step& step) {
  // Registering the same upload again succeeds and keeps the first flag, even one already set, so
  // jobs that hold it still see a cancel. The same transfer id with another skill is refused.
  auto skill_id = identifier(step.skill_id, kBadSkillId);
  if (!skill_id) return common::fail(skill_id.error());
  auto transfer = transfer_id(step);
  if (!transfer) return common::fail(transfer.error());
  std::lock_guard lock(mutex_);
  auto it = entries_.find({owner, *transfer});
  if (it == entries_.end()) {
    entries_.emplace(std::pair{owner, *transfer},
                     SkillTransfer{*skill_id, std::make_shared<std::atomic<bool>>(false)});
    return {};
  }
  if (it->second.skill_id != *skill_id) return common::fail(std::string(kVersionMismatch));
  return {};
}

void TransferRegistry::cancel_transfer(const std::string& owner, const Step& step) {
  // Sets the flag but keeps the entry, which goes when prepare() handles the cancel step. The flag
  // is a shared copy, so setting it outside the lock is fine even if the entry is erased
  // meanwhile.
  if (auto flag = transfer_flag(owner, step)) flag->store(true);
}

Flag TransferRegistry::transfer_flag(const std::string& owner, const Step& step) const {
  auto transfer = transfer_id(step);
  if (!transfer) return nullptr;
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({owner, *transfer});
  return it != entries_.end() ? it->second.cancelled : nullptr;
}

common::Status TransferRegistry::cancel_skill(std::string_view skill_id) {
  if (skill_id.empty() || skill_id.size() > kMaxIdBytes)
    return common::fail(std::string(kBadSkillId));
  std::lock_guard lock(mutex_);
  // The flag is set before the entry goes: a running job holds its own copy and stops through it,
  // while later steps fail because holds() finds nothing. No match is still a success.
  std::erase_if(entries_, [&](const auto& entry) {
    if (entry.second.skill_id != skill_id) return false;
    entry.second.cancelled->store(true);
    return true;
  });
  return {};
}

void TransferRegistry::stop_owner(std::string_view owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    if (entry.first.first != owner) return false;
    entry.second.cancelled->store(true);
    return true;
  });
}

// Also compares the skill, so a step cannot use a registered transfer id for a different skill.
bool TransferRegistry::holds(const std::string& owner, const Uuid& transfer,
                             std::string_view skill_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find({owner, transfer});
  return it != entries_.end() && it->second.skill_id == skill_id;
}

// Ends the registration without setting the flag; an unknown key is ignored.
void TransferRegistry::forget(const std::string& owner, const Uuid& transfer) {
  std::lock_guard lock(mutex_);
  entries_.erase({owner, transfer});
}

std::size_t TransferRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TransferRegistry& skill_transfers() {
  // Never destroyed: a connection's teardown on a bridge thread may still reach it while the
  // process exits and runs the destructors of statics.
  static auto* const registry = new TransferRegistry;
  return *registry;
}

const Dependencies& default_application() {
  // Never destroyed, for the same reason as the registry.
  static const auto* const app =
      new Dependencies{.skills_directory = [] { return paths::app_paths::skills_directory(); }};
  return *app;
}

common::Status register_transfer(const std::string& owner, const Step& step) {
  return skill_transfers().register_transfer(owner, step);
}

void cancel_transfer(const std::string& owner, const Step& step) {
  skill_transfers().cancel_transfer(owner, step);
}

Flag transfer_flag(const std::string& owner, const Step& step) {
  return skill_transfers().transfer_flag(owner, step);
}

common::Status cancel_skill(std::string_view skill_id) {
  return skill_transfers().cancel_skill(skill_id);
}

// ---- jobs ------------------------------------------------------------------------------

void stop_connection(const Dependencies& app, const std::string& owner) {
  // The flags are set before the folders go, so running jobs are told to stop first. A job still
  // writing may recreate its folder afterwards, which prepare() cleans up after a chunk.
  skill_transfers().stop_owner(owner);
  auto skills_dir = app.skills_directory();
  if (skills_dir) remove_quietly(owner_directory(*skills_dir, owner));
}

json::value StepAnswer::to_json() const {
  // A ready skill wins over the cancelled mark; an answer with neither, as after a probe without a
  // cache or a chunk that is not final, becomes {"ready": false}.
  if (ready) return ready->to_json();
  if (cancelled) return json::object{{"cancelled", true}};
  return json::object{{"ready", false}};
}

// Checks the values that name the upload, works out its paths, then runs the action. The permit is
// taken by value and so is held until the job returns, whichever way it leaves.
common::Result<StepAnswer> prepare(const Dependencies& app, const std::string& owner,
                                   const Step& step, const Flag& alive, const Flag& cancelled,
                                   std::shared_ptr<void> permit) {
  Upload up;
  const bool cancel = step.action == StepAction::cancel;
  // A cancel step must work on a closed connection or an upload already forgotten, so it skips
  // this check and the registry check below, and never reads the flags.
  if (!cancel && gone(alive, cancelled)) return common::fail(std::string(kCancelled));
  auto zip_fid = identifier(step.zip_fid, kBadZipFid);
  if (!zip_fid) return common::fail(zip_fid.error());
  up.zip_fid = std::move(*zip_fid);
  auto skill_id = identifier(step.skill_id, kBadSkillId);
  if (!skill_id) return common::fail(skill_id.error());
  up.skill_id = std::move(*skill_id);
  auto transfer = transfer_id(step);
  if (!transfer) return common::fail(transfer.error());
  up.transfer = *transfer;
  if (!cancel && !skill_transfers().holds(owner, up.transfer, up.skill_id)) {
    return common::fail(std::string(kCancelled));
  }
  if (!step.directory_name) return common::fail(std::string(kBadDirectoryName));
  up.directory_name = *step.directory_name;
  auto skills_dir = app.skills_directory();
  if (!skills_dir) return common::fail(skills_dir.error());
  up.skills_dir = std::move(*skills_dir);
  auto cache = named_directory(up.skills_dir, up.directory_name, up.skill_id);
  if (!cache) return common::fail(cache.error());
  up.cache = std::move(*cache);
  up.folder = owner_directory(up.skills_dir, owner) / format_uuid(up.transfer);

  if (step.action == StepAction::probe) {
    // Runs before the cache is looked at, so that a folder it moves into place can be found by
    // this same probe.
    if (auto moved = move_legacy(up.skills_dir, up.cache, up.zip_fid, up.skill_id); !moved) {
      return common::fail(moved.error());
    }
    struct stat st {};
    if (::stat(up.cache.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        marker_is(up.cache / "zip_fid", up.zip_fid)) {
      // A cached version needs no chunks, so the registration ends here, before ready(), and does
      // not linger if that fails.
      skill_transfers().forget(owner, up.transfer);
      auto skill = ready(up.cache, step.instructions);
      if (!skill) return common::fail(skill.error());
      return StepAnswer{.ready = std::move(*skill)};
    }
    return StepAnswer{};
  }
  if (cancel) {
    skill_transfers().forget(owner, up.transfer);
    struct stat st {};
    // lstat() sees a symbolic link itself, even a dangling one. Unlike the quiet cleanups, a
    // failed removal is reported here, while a folder that never existed still gives a cancelled
    // answer.
    if (::lstat(up.folder.c_str(), &st) == 0) {
      std::error_code ec;
      fs::remove_all(up.folder, ec);
      if (ec) return common::fail(common::err(ec));
    }
    return StepAnswer{.cancelled = true};
  }
  if (step.action == StepAction::chunk) {
    auto outcome = chunk(app, owner, up, step, alive, cancelled);
    // stop_connection() may have cleared the owner's folder before this chunk wrote to it, so the
    // job clears up after itself. rmdir() removes the owner's folder only when it is empty,
    // leaving other uploads alone.
    if (!alive->load()) {
      remove_quietly(up.folder);
      ::rmdir(up.folder.parent_path().c_str());
    }
    return outcome;
  }
  (void)permit;
  return common::fail(std::string(kUnknownAction));
}

common::Result<json::value> remove(const Dependencies& app, const std::string& skill_id,
                                   std::shared_ptr<void> permit) {
  (void)permit;
  auto skills_dir = app.skills_directory();
  if (!skills_dir) return common::fail(skills_dir.error());
  // The answer carries what remove_cache() reports, so "removed" is not simply true whenever the
  // call succeeds.
  auto removed = remove_cache(*skills_dir, skill_id);
  if (!removed) return common::fail(removed.error());
  return json::value(json::object{{"removed", *removed}});
}

// Removes the transfer folders of all owners, so it must not run while an upload is under way; the
// registry is left as it is.
void clear_transfers(const Dependencies& app) {
  auto skills_dir = app.skills_directory();
  if (skills_dir) remove_quietly(*skills_dir / kTransfersFolder);
}

void sweep_leftovers(const Dependencies& app) {
  auto skills_dir = app.skills_directory();
  // Without a skills directory there is nothing to sweep, and the caller is not told; the result
  // of settling replaced folders is likewise dropped and does not hold up the removal below.
  if (!skills_dir) return;
  (void)settle_replaced(*skills_dir);
  remove_quietly(*skills_dir / kTransfersFolder);
}

}  // namespace skills
