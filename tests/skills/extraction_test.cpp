// Unpacking a skill archive: a hostile corpus made here, byte by byte, with every rule of the
// unpacking; modes; the 64 MiB budget; cancellation while a large entry is copied; the slot.
#include "skills/extraction.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support.hpp"
#include "zip_builder.hpp"

namespace {

using namespace skills_test;
using skills::ExtractOptions;

struct Unpacked {
  common::Result<skills::Extracted> result;
  std::set<std::string>
      outside;  // what appeared in the transfer folder beside "package" and the archive
};

// Writes `archive` to <transfer>/skill.zip and unpacks it into <transfer>/package, the way an
// upload's last chunk does; the transfer folder lies in its own parent, which must stay empty.
Unpacked unpack(const TempDir& dir, const std::string& archive,
                const ExtractOptions& options = {}) {
  const auto transfer = dir / "owner/transfer";
  fs::create_directories(transfer / "package");
  write_file(transfer / "skill.zip", archive);
  std::atomic<bool> alive{true}, cancelled{false};
  // The flags stay unchanged for the whole call, so no failure seen through this helper is a
  // cancellation. The list of outside paths starts empty and is filled once the unpacking has
  // ended.
  Unpacked out{skills::extract(open_file(transfer / "skill.zip"), transfer / "package", alive,
                               cancelled, options),
               {}};
  for (const auto& path : tree(dir.path())) {
    // The folders and the archive made above are expected, as is the package; what remains was
    // written where it should not be.
    if (path != "owner" && path != "owner/transfer" && path != "owner/transfer/skill.zip" &&
        !path.starts_with("owner/transfer/package")) {
      out.outside.insert(path);
    }
  }
  return out;
}

const skills::Extracted& ok(const Unpacked& u) {
  // Gives the function something to refer to when the unpacking failed. The expectation records
  // the failure without ending the test, so callers go on with empty values.
  static const skills::Extracted none;
  EXPECT_TRUE(u.result) << u.result.error();
  // The reference points into the argument, so a caller that keeps it must keep the Unpacked in a
  // variable too; a temporary lives only to the end of its statement.
  return u.result ? *u.result : none;
}

// The default text is 8 bytes long, and the size limits tested below are computed from that.
ZipEntry skill(std::string text = "# Skill\n") {
  return ZipEntry::file("SKILL.md", std::move(text));
}

ZipEntry dos(std::string name, std::uint32_t attributes) {
  ZipEntry e = ZipEntry::file(std::move(name), "dos");
  // Host 0 marks the entry as made on MS-DOS, so its attributes are read as DOS bits and not as a
  // Unix mode.
  e.host = 0;
  e.attributes = attributes;
  return e;
}

ZipEntry sized(std::string name, std::string data, std::uint32_t declared, bool deflate) {
  ZipEntry e = ZipEntry::file(std::move(name), std::move(data));
  // The header states this size whatever the data's real length is, which lets an entry lie in
  // either direction.
  e.declared = declared;
  e.deflate = deflate;
  return e;
}

TEST(Extract, HostileArchivesFailWithTheirTextAndWriteNothingOutside) {
  // The leading octal digits of these modes give the file type: 012 a symbolic link, 002 a
  // character device, 001 a fifo. Their names are harmless, so the type alone must cause the
  // refusal.
  ZipEntry link = ZipEntry::file("link", "/etc/passwd", 0120777);
  ZipEntry device = ZipEntry::file("tty", "", 020644);
  ZipEntry fifo = ZipEntry::file("pipe", "", 010644);
  ZipEntry damaged = ZipEntry::file("data.txt", "payload payload payload");
  // The compressed data is intact and only the checksum is wrong, so the error can appear no
  // earlier than the check of the unpacked bytes.
  damaged.crc = 0x12345678;
  damaged.deflate = true;
  // The length is given because the name would otherwise end at its NUL.
  const std::string nul_name("SK\0LL.md", 8);
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  // Where a good SKILL.md stands beside the bad entry, a missing skill cannot be the reason for
  // the failure. The text with a false size is 11 bytes, declared once as 5 and once as 40, each
  // both stored and deflated, since the two ways of reading must notice it alike. The name is
  // matched by case: "skill.md" does not count as the skill.
  const std::vector<Case> cases = {
      {"dot-dot first",
       {skill(), ZipEntry::file("../escape", "x")},
       std::string(skills::kIllegalEntry)},
      {"dot-dot inside",
       {skill(), ZipEntry::file("a/../../escape", "x")},
       std::string(skills::kIllegalEntry)},
      {"dot-dot last", {skill(), ZipEntry::file("a/..", "x")}, std::string(skills::kIllegalEntry)},
      {"absolute",
       {skill(), ZipEntry::file("/tmp/escape", "x")},
       std::string(skills::kIllegalEntry)},
      {"leading dot", {ZipEntry::file("./SKILL.md", "x")}, std::string(skills::kIllegalEntry)},
      {"backslash",
       {skill(), ZipEntry::file("..\\escape", "x")},
       std::string(skills::kIllegalEntry)},
      {"colon", {skill(), ZipEntry::file("c:escape", "x")}, std::string(skills::kIllegalEntry)},
      {"nul", {ZipEntry::file(nul_name, "x"), skill()}, std::string(skills::kIllegalEntry)},
      {"symbolic link", {skill(), link}, std::string(skills::kIllegalEntry)},
      {"device", {skill(), device}, std::string(skills::kIllegalEntry)},
      {"fifo", {skill(), fifo}, std::string(skills::kIllegalEntry)},
      {"empty name", {skill(), ZipEntry::file("", "x")}, std::string(skills::kIllegalEntry)},
      {"more than declared, deflated",
       {sized("SKILL.md", "# twelve b\n", 5, true)},
       std::string(skills::kSizeMismatch)},
      {"less than declared, deflated",
       {sized("SKILL.md", "# twelve b\n", 40, true)},
       std::string(skills::kSizeMismatch)},
      {"more than declared, stored",
       {sized("SKILL.md", "# twelve b\n", 5, false)},
       std::string(skills::kSizeMismatch)},
      {"less than declared, stored",
       {sized("SKILL.md", "# twelve b\n", 40, false)},
       std::string(skills::kSizeMismatch)},
      {"damaged CRC", {skill(), damaged}, "CRC error"},
      {"two SKILL.md",
       {skill(), ZipEntry::file("sub/SKILL.md", "# Two\n")},
       std::string(skills::kSecondSkill)},
      {"no SKILL.md",
       {ZipEntry::file("skill.md", "# lower case\n"), ZipEntry::file("README.md", "x")},
       std::string(skills::kNoSkill)},
      {"no entries", {}, std::string(skills::kNoSkill)},
      {"blank SKILL.md", {skill(" \n\t \r\n ")}, "SKILL.md 不能为空"},
      {"repeated name",
       {skill(), ZipEntry::file("a.txt", "1"), ZipEntry::file("a.txt", "2")},
       "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that nothing an earlier archive left can be taken for an
    // escape.
    TempDir dir;
    const auto u = unpack(dir, zip(c.entries));
    ASSERT_FALSE(u.result) << c.what;
    EXPECT_EQ(u.result.error(), c.error) << c.what;
    // The first path is read only when the check fails, which is when the set has one.
    EXPECT_TRUE(u.outside.empty()) << c.what << ": " << *u.outside.begin();
  }
}

TEST(Extract, ArchivesTheReaderRefusesPassItsText) {
  TempDir dir;
  // Text without any zip structure fails in the reader, before the rules on entries come into
  // play.
  auto u = unpack(dir, "this is not a zip archive at all, only text");
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error(), "Not a zip archive");
}

TEST(Extract, PlainArchivesUnpackWithTheirEntryAndModes) {
  TempDir dir;
  ZipEntry tool = ZipEntry::file("bin/tool", "#!/bin/sh\n", 0100755);
  ZipEntry data = ZipEntry::file("bin/data", "plain", 0100644);
  ZipEntry readonly = dos("readme.txt", 0x01);
  ZipEntry readonly_dir = dos("dos-dir-file", 0x11);
  ZipEntry unix_none = ZipEntry::file("no-attributes", "x");
  // An entry from a Unix host with no mode at all must still unpack as an ordinary file.
  unix_none.attributes = 0;
  ZipEntry deflated = ZipEntry::file("docs/guide.md", std::string(100000, 'g'));
  deflated.deflate = true;
  const auto u = unpack(
      dir,
      zip({ZipEntry::folder("docs/"), ZipEntry::file("docs/./a//b.txt", "ab"),
           ZipEntry::file("Skill/SKILL.md", "  # Deep\n\n"), ZipEntry::file("Skill/skill.md", "x"),
           tool, data, readonly, readonly_dir, unix_none, deflated}));
  const auto& extracted = ok(u);
  // "Skill/skill.md" lies in the same folder and is not taken for a second skill. The entry is
  // given relative to the package, and the text keeps its blanks.
  EXPECT_EQ(extracted.entry, "Skill/SKILL.md");
  EXPECT_EQ(extracted.instructions, "  # Deep\n\n");
  const auto package = dir / "owner/transfer/package";
  // A "." or a doubled slash inside a name is dropped: "docs/./a//b.txt" lands at docs/a/b.txt. At
  // the start of a name "./" is refused, as the hostile cases show.
  EXPECT_EQ(read_file(package / "docs/a/b.txt"), "ab");
  EXPECT_EQ(read_file(package / "docs/guide.md"), std::string(100000, 'g'));
  // An executable file keeps rights for its owner alone: 0755 becomes 0700. Without an execute bit
  // the stored mode is not copied, and the file gets what creation_mode gives for 0666.
  EXPECT_EQ(mode_of(package / "bin/tool"), 0700u);
  EXPECT_EQ(mode_of(package / "bin/data"), creation_mode(0666));
  EXPECT_EQ(mode_of(package / "readme.txt"),
            creation_mode(0666));                       // read-only on MS-DOS: no execute bit
  // The attributes 0x11 are the read-only bit and the directory bit together. The second brings
  // execute bits, so the entry is treated like the tool above although it is a file.
  EXPECT_EQ(mode_of(package / "dos-dir-file"), 0700u);  // 0o555 after the read-only mask
  EXPECT_EQ(mode_of(package / "no-attributes"), creation_mode(0666));
  EXPECT_TRUE(u.outside.empty());
}

TEST(Extract, TheDeclaredTotalMayReach64MiBAndNotOneByteMore) {
  constexpr std::uint32_t kLimit = 64u << 20;
  // With the 8 bytes of SKILL.md this makes 64 MiB less one byte. Zeros are used because they
  // deflate to very little, which keeps the archive small.
  ZipEntry fits = ZipEntry::file("zeros.bin", std::string(kLimit - 9, '\0'));
  fits.deflate = true;
  {
    TempDir dir;
    const auto u = unpack(dir, zip({skill(), fits}));  // "# Skill\n" is 8 bytes, 1 byte left over
    ok(u);
    EXPECT_EQ(fs::file_size(dir / "owner/transfer/package/zeros.bin"), kLimit - 9);
  }
  // 8 bytes and the limit less 8 are exactly 64 MiB, which is still allowed.
  ZipEntry exact = ZipEntry::file("zeros.bin", std::string(kLimit - 8, '\0'));
  exact.deflate = true;
  {
    TempDir dir;
    ok(unpack(dir, zip({skill(), exact})));
  }
  // One byte more: 8 and the limit less 7 pass the limit by one.
  ZipEntry over = ZipEntry::file("zeros.bin", std::string(kLimit - 7, '\0'));
  over.deflate = true;
  {
    TempDir dir;
    const auto u = unpack(dir, zip({skill(), over}));
    ASSERT_FALSE(u.result);
    EXPECT_EQ(u.result.error(), skills::kUnpackedTooLarge);
    EXPECT_FALSE(
        fs::exists(dir / "owner/transfer/package/zeros.bin"));  // refused before it is written
  }
}

TEST(Extract, TooManyEntriesAreRefusedBeforeAnyIsWritten) {
  std::vector<ZipEntry> entries{skill()};
  // Counting starts at 1 because SKILL.md is already in the list, so the archive ends up with
  // exactly kMaxEntries entries.
  for (std::size_t i = 1; i < skills::kMaxEntries; ++i)
    entries.push_back(ZipEntry::folder("d" + std::to_string(i) + "/"));
  {
    TempDir dir;
    // A pause of zero keeps the largest allowed archive from slowing the test down.
    ok(unpack(dir, zip(entries), ExtractOptions{.pause = std::chrono::milliseconds(0)}));
  }
  entries.push_back(ZipEntry::folder("one-more/"));
  TempDir dir;
  const auto u = unpack(dir, zip(entries));
  ASSERT_FALSE(u.result);
  EXPECT_EQ(u.result.error(), skills::kTooManyEntries);
  // Not even SKILL.md, the first entry, was written, so the count is checked ahead of the
  // unpacking.
  EXPECT_TRUE(fs::is_empty(dir / "owner/transfer/package"));
}

TEST(Extract, ClearingTheConnectionStopsALargeEntryAfterTheCurrentBlock) {
  TempDir dir;
  // 60 MiB stay within the size budget, so only the cleared flag can end this copy early.
  ZipEntry large = ZipEntry::file("large.bin", std::string(60u << 20, 'L'));
  large.deflate = true;
  const auto transfer = dir / "t";
  fs::create_directories(transfer / "package");
  write_file(transfer / "skill.zip", zip({skill(), large}));
  std::atomic<bool> alive{true}, cancelled{false};
  std::optional<common::Result<skills::Extracted>> result;
  std::thread job([&] {
    result =
        skills::extract(open_file(transfer / "skill.zip"), transfer / "package", alive, cancelled);
  });
  const auto output = transfer / "package/large.bin";
  std::error_code ec;
  // Waiting for the first bytes makes sure the copy has begun; a flag cleared sooner would test
  // only the check before it.
  while (!(fs::exists(output, ec) && fs::file_size(output, ec) > 0))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  alive = false;
  // The result is written by the other thread without a lock, so it may be read only after the
  // join.
  job.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), skills::kCancelled);
  // The unfinished file stays behind, shorter than its entry; the unpacking does not remove it, so
  // that is left to the caller.
  EXPECT_LT(fs::file_size(output), 60u << 20);

  // A cancel flag set before the start stops it at the first checkpoint.
  fs::remove_all(transfer / "package");
  fs::create_directories(transfer / "package");
  // The connection is marked as open again, which leaves the cancel flag as the only reason to
  // stop.
  alive = true;
  cancelled = true;
  auto stopped =
      skills::extract(open_file(transfer / "skill.zip"), transfer / "package", alive, cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), skills::kCancelled);
  EXPECT_TRUE(fs::is_empty(transfer / "package"));
}

// ---- the slot ----------------------------------------------------------------------------

skills::Flag flag(bool value) {
  // The flag is shared so that the test can still change it while a waiting acquire holds it.
  return std::make_shared<std::atomic<bool>>(value);
}

TEST(ExtractionSlot, OneHolderAtATimeServedInOrderAndFlagsEndAWait) {
  namespace asio = boost::asio;
  skills::ExtractionSlot slot;
  auto alive = flag(true);
  auto first = await(slot.acquire(alive, flag(false)));
  ASSERT_TRUE(first);
  EXPECT_TRUE(slot.held());

  // Two waiters, served in the order they came.
  std::vector<int> order;
  // The waiters run on the runtime's executor, possibly on different threads, so the list needs a
  // lock.
  std::mutex order_mutex;
  auto waiter = [&](int n) -> asio::awaitable<std::shared_ptr<void>> {
    auto permit = co_await slot.acquire(alive, flag(false));
    std::lock_guard lock(order_mutex);
    order.push_back(n);
    // The permit is handed out with the future, so the slot stays taken until the test lets go of
    // it. A refusal becomes null.
    co_return permit ? *permit : nullptr;
  };
  // The next waiter is started only once this one is counted as waiting; otherwise the order of
  // arrival would be left to chance.
  auto second = asio::co_spawn(common::runtime::global().executor(), waiter(2), asio::use_future);
  while (slot.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto third = asio::co_spawn(common::runtime::global().executor(), waiter(3), asio::use_future);
  while (slot.waiting() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // A cancelled waiter leaves without the permit.
  auto cancelled = flag(false);
  auto given_up = asio::co_spawn(common::runtime::global().executor(),
                                 slot.acquire(alive, cancelled), asio::use_future);
  while (slot.waiting() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancelled->store(true);
  auto refused = given_up.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), skills::kCancelled);
  // The cancelled waiter has left while the first permit is still held, so its wait ended without
  // the slot becoming free. The two before it keep their places.
  EXPECT_EQ(slot.waiting(), 2u);

  first->reset();
  auto second_permit = second.get();
  ASSERT_TRUE(second_permit);
  // Must happen before the third result is asked for: that waiter gets the slot only when this
  // permit is released, and the test would hang.
  second_permit.reset();
  auto third_permit = third.get();
  ASSERT_TRUE(third_permit);
  // Both coroutines have delivered their results by now, so the list can be read without the lock.
  EXPECT_EQ(order, (std::vector<int>{2, 3}));

  // A connection that closes while its job waits.
  auto closing = flag(true);
  auto waiting = asio::co_spawn(common::runtime::global().executor(),
                                slot.acquire(closing, flag(false)), asio::use_future);
  while (slot.waiting() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The third permit is still held here, so this job is truly waiting when its connection closes.
  closing->store(false);
  auto gone = waiting.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), skills::kCancelled);
  third_permit.reset();
  // Releasing the last permit frees the slot completely: the waiter that gave up left no claim on
  // it.
  EXPECT_FALSE(slot.held());

  // A closed connection never starts to wait.
  auto never = await(slot.acquire(flag(false), flag(false)));
  // The slot is free at this point, so the refusal comes from the flag alone, and the slot must
  // not be left taken.
  ASSERT_FALSE(never);
  EXPECT_FALSE(slot.held());
}

}  // namespace
