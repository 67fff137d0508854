// The extraction slot and the safe unpacking of a skill archive.
//
// One skill job (a "skill_prepare" or "skill_remove" step of any bridge connection) runs at a
// time in the whole process: each waits for the one permit of the extraction slot, first come
// first served, and gives it back when its job returns.
//
// extract() unpacks a zip archive received from the network into an empty folder. It admits
// plain relative names only (no NUL, ":" or "\", not absolute, no ".." anywhere, no leading
// "." component; "." between components and doubled slashes are skipped) and folders and
// regular files only; it bounds the number of entries and the declared unpacked size
// (64 MiB), requires every file to yield exactly the size it declares, narrows files with an
// execute bit to 0700, and requires exactly one "SKILL.md". It pauses 8 ms after every 8 ms of
// work (about half a core) and checks the connection's liveness and the transfer's cancel
// flag before and after every block it reads, so it stops within one block once either says
// so. What it wrote before a failure stays; the caller deletes the whole upload folder.
//
// Texts: "技能准备已取消", "技能包包含非法路径或特殊文件", "技能包解压大小不得超过 64MB",
// "技能包文件大小不匹配", "技能包必须包含且仅包含一个 SKILL.md", "压缩包中未找到 SKILL.md",
// "SKILL.md 不能为空", "技能包文件数量不得超过 20000 个"; the zip reader's texts (libzip's, in
// English: not a zip archive, unsupported compression, encryption, CRC error) and I/O texts
// otherwise.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/fd.hpp"
#include "common/result.hpp"

namespace skills {

using Flag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::string_view kCancelled = "技能准备已取消";
inline constexpr std::string_view kIllegalEntry = "技能包包含非法路径或特殊文件";
inline constexpr std::string_view kUnpackedTooLarge = "技能包解压大小不得超过 64MB";
inline constexpr std::string_view kSizeMismatch = "技能包文件大小不匹配";
inline constexpr std::string_view kSecondSkill = "技能包必须包含且仅包含一个 SKILL.md";
inline constexpr std::string_view kNoSkill = "压缩包中未找到 SKILL.md";
inline constexpr std::string_view kTooManyEntries = "技能包文件数量不得超过 20000 个";

inline constexpr std::uint64_t kMaxUnpacked = 64ull << 20;
inline constexpr std::size_t kMaxEntries = 20000;
inline constexpr std::size_t kCopyBlock = 65536;
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr auto kSlotPoll = std::chrono::milliseconds(50);

// The one-permit slot. A permit is a shared pointer whose last copy gives the slot back.
class ExtractionSlot {
 public:
  // Waits for the permit; the caller keeps its place among the waiters across its checks.
  // Fails with "技能准备已取消" at once when `alive` is clear, when `cancelled` is set (checked
  // before every wait of at most 50 ms), or when `alive` is found clear after such a wait.
  // A coroutine of the runtime; abandoning the wait leaves the queue (a permit granted
  // meanwhile passes on).
  boost::asio::awaitable<common::Result<std::shared_ptr<void>>> acquire(Flag alive, Flag cancelled);

  // Whether a permit is out, and how many wait (for tests).
  bool held() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  std::shared_ptr<void> permit();
  void release();
  void leave(const std::shared_ptr<Waiter>& waiter);

  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

// The process-wide slot.
ExtractionSlot& extraction_slot();

// extraction_slot().acquire(alive, cancelled).
boost::asio::awaitable<common::Result<std::shared_ptr<void>>> extraction_permit(Flag alive,
                                                                                Flag cancelled);

struct Extracted {
  // The SKILL.md's path inside the archive, components joined with "/".
  std::string entry;
  // Its full text, untrimmed.
  std::string instructions;
};

struct ExtractOptions {
  // Work between two pauses, and the pause. A zero pause never pauses (benchmarks only).
  std::chrono::milliseconds pause{8};
  std::size_t max_entries = kMaxEntries;
};

// Unpacks the zip archive open on `archive` into the existing, empty folder `target`.
// Blocking; any thread that may block. The flags are read, never written.
common::Result<Extracted> extract(common::Fd archive, const std::filesystem::path& target,
                                  const std::atomic<bool>& alive,
                                  const std::atomic<bool>& cancelled,
                                  const ExtractOptions& options = {});

}  // namespace skills
