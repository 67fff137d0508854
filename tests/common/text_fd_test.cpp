// UTF-8 decoding and trimming, and the owned file descriptor.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

namespace {

namespace utf8 = common::utf8;

// The bytes EF BF BD carry the bits F, 3F and 3D, which join to U+FFFD, the replacement character.
constexpr const char* kFffd = "\xEF\xBF\xBD";

// A cut-off sequence that could still have become valid counts as one error: E2 82 gives one
// replacement. A byte that can't follow its lead ends the sequence at once: A0 is not allowed
// after ED, so ED A0 80 gives three.
TEST(Utf8, InvalidSequencesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string lossy;
  };
  const std::string r = kFffd;
  // The last case passes its length because a string built from a plain literal would stop at the
  // NUL and hold only "a".
  const std::vector<Case> cases = {
      {"valid", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"cut three-byte at the end", "a\xC3\xA9\xE2\x82", "a\xC3\xA9" + r},
      {"cut three-byte before ASCII", "\xE2\x82" "A", r + "A"},
      {"lone continuation bytes", "\x80\xBF", r + r},
      {"bytes that never start a sequence", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong two-byte", "\xC0\xAF", r + r},
      {"overlong three-byte", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"four-byte then invalid", "\xF0\x9F\x98\x80\xFF", "\xF0\x9F\x98\x80" + r},
      {"html with broken text", "<p>\xff\xfe ok \xe4\xb8\xad \xe4\xb8</p>",
       "<p>" + r + r + " ok \xe4\xb8\xad " + r + "</p>"},
      {"embedded NUL stays", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.name;
    // Text is valid exactly when the lossy conversion changes nothing, so the expected answer is
    // derived from the other two fields.
    EXPECT_EQ(utf8::valid(c.bytes), c.lossy == c.bytes) << c.name;
    // Decoding and encoding again gives the lossy text, code point for code point.
    EXPECT_EQ(utf8::encode(utf8::decode(c.bytes)), c.lossy) << c.name;
  }
}

TEST(Utf8, DecodeGivesCodePoints) {
  // One code point for each length from one to four bytes. E4 B8 AD, for instance, carries 4, 38
  // and 2D, which join to U+4E2D.
  EXPECT_EQ(utf8::decode("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"),
            (std::vector<char32_t>{U'a', U'\u00E9', U'\u4E2D', U'\U0001F600'}));
  // The literal is split because a hex escape takes every hex digit after it, and "A" would be
  // read as part of \x82.
  EXPECT_EQ(utf8::decode("\xE2\x82" "A"), (std::vector<char32_t>{0xFFFD, U'A'}));
  EXPECT_TRUE(utf8::decode("").empty());
}

// The length is that of the first sequence alone, so C3 A9 followed by "x" gives 2. Zero stands
// for both empty input and a malformed start, so a caller stepping by this length has to handle
// zero or it won't advance.
TEST(Utf8, SequenceLengthAndEncoding) {
  const struct {
    std::string bytes;
    std::size_t length;
  } cases[] = {{"", 0},         {"a", 1},           {"\xC3\xA9x", 2},     {"\xE4\xB8\xAD", 3},
               {"\xF0\x9F\x98\x80", 4}, {"\xE4\xB8", 0}, {"\xC0\xAF", 0}, {"\xED\xA0\x80", 0},
               {"\xF4\x90\x80\x80", 0}, {"\x80", 0}};
  for (const auto& c : cases) EXPECT_EQ(utf8::sequence_length(c.bytes), c.length) << c.bytes;
  // These values sit on the edges where the encoded length changes: U+07FF is the last with two
  // bytes, U+0800 the first with three, U+FFFF the last with three, U+10000 the first with four,
  // and U+10FFFF the highest code point.
  for (char32_t c :
       {U'a', U'\u00E9', U'\u07FF', U'\u0800', U'\u4E2D', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    // Four bytes hold the longest encoding. No terminator is needed, since the returned count sets
    // the length of the string.
    char buf[4];
    const std::string encoded(buf, utf8::encode_to(c, buf));
    EXPECT_EQ(utf8::sequence_length(encoded), encoded.size()) << static_cast<unsigned>(c);
    EXPECT_EQ(utf8::decode(encoded), std::vector<char32_t>{c}) << static_cast<unsigned>(c);
  }
}

TEST(Utf8, TrimAndPrefix) {
  EXPECT_EQ(utf8::trim(" \t\xE3\x80\x80x y\n\xC2\xA0"), "x y");
  // U+2003 and U+2028 are both white space, so trimming from either end leaves nothing.
  EXPECT_EQ(utf8::trim("\xE2\x80\x83\xE2\x80\xA8"), "");
  EXPECT_EQ(utf8::trim("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  // U+200B (zero width space) is not white space.
  EXPECT_EQ(utf8::trim("\xE2\x80\x8B" "a "), "\xE2\x80\x8B" "a");
  // The count is in characters, not bytes: two characters here are four bytes. A count beyond the
  // end, as in the next check, gives the whole text.
  EXPECT_EQ(utf8::prefix_chars("\xE4\xB8\xAD" "ab", 2), "\xE4\xB8\xAD" "a");
  EXPECT_EQ(utf8::prefix_chars("ab", 5), "ab");
}

// Child output and user text may hold any bytes: truncated, overlong and invalid sequences
// are replaced (lossy_utf8) or kept as they are (trim, prefix_chars), never read past their
// end and never a reason to throw.
TEST(Utf8, MalformedSequencesAreNeverReadPast) {
  const std::string r = "\xEF\xBF\xBD";
  struct Lossy {
    std::string in, out;
  };
  // F8, FE and FF can't start a sequence, so each is replaced alone, as is each continuation byte
  // left behind it.
  const Lossy lossy[] = {
      {"\xE4\xB8", r},                       // truncated at the end
      {"\xE4\xB8" "a", r + "a"},             // truncated before ASCII
      {"\xF0\x9F\x98", r},                  // truncated four-byte sequence
      {"\xC0\xAF", r + r},                   // overlong "/"
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", r + r + r + r}, // overlong, four bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
      {"\x80\xBF", r + r},                   // stray continuation bytes
      {"\xFE\xFF", r + r},
      {"a\xE4\xB8\xAD" "b", "a\xE4\xB8\xAD" "b"},
  };
  for (const auto& c : lossy) EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;

  struct Trim {
    std::string in, out;
  };
  // Only well-formed white space is removed. C0 A0 would come out as a space in a decoder that
  // accepts overlong forms, but here it has to stay.
  const Trim trims[] = {
      {"\xE3\x80", "\xE3\x80"},              // a truncated U+3000 is no space
      {" \xE3\x80", "\xE3\x80"},
      {"x \xE3\x80", "x \xE3\x80"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},   // U+3000 at both ends
      {"\xC2\x85x\xC2\x85", "x"},            // U+0085
      {"\x85", "\x85"},                        // the byte 0x85 alone
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {" \x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
      {"\xED\xA0\x80 ", "\xED\xA0\x80"},
      {"\xFF \xFE", "\xFF \xFE"},
  };
  for (const auto& c : trims) {
    // Declared outside the macro, whose statement runs in a block of its own, so that the
    // comparison below can use the result.
    std::string_view out;
    EXPECT_NO_THROW(out = utf8::trim(c.in)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }

  // Malformed bytes count as the lossy conversion would count them: the cut-off E4 B8 is one
  // character and "a" the second, while C0 and AF below are one each, which leaves no room for
  // "x".
  EXPECT_EQ(utf8::prefix_chars("\xE4\xB8" "ab", 2), "\xE4\xB8" "a");
  EXPECT_EQ(utf8::prefix_chars("\xF0\x9F", 5), "\xF0\x9F");
  EXPECT_EQ(utf8::prefix_chars("\xC0\xAF" "x", 2), "\xC0\xAF");
}

TEST(Utf8, CharacterClasses) {
  for (char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u0085', U'\u00A0', U'\u2000', U'\u200A', U'\u3000'}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF'}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Controls come in two ranges, up to U+001F and from U+007F to U+009F; U+00A0, just past the
  // second, is white space but no control.
  for (char32_t c : {U'\0', U'\x1F', U'\x7F', U'\u009F'}) EXPECT_TRUE(utf8::is_control(c));
  for (char32_t c : {U' ', U'~', U'\u00A0'}) EXPECT_FALSE(utf8::is_control(c));
}

// F_GETFD fails on a closed number. The system reuses the lowest free number, so a check for
// closure must come before anything else is opened.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The bare number is kept so that it can still be checked after its owners are gone.
  const int read_end = fds[0];
  {
    common::Fd owner(read_end);
    common::Fd write_end(fds[1]);
    common::Fd moved(std::move(owner));
    // Reading the moved-from object is intended: if it still held the number, both objects would
    // close it.
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), read_end);

    auto copy = moved.duplicate();
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_NE(copy->get(), read_end);
    EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(write_end.close(), 0);
    EXPECT_FALSE(write_end);
    EXPECT_EQ(write_end.close(), 0);  // holding none

    // After release the object no longer closes the descriptor, so the test has to do it by hand.
    const int taken = copy->release();
    EXPECT_FALSE(*copy);
    EXPECT_TRUE(is_open(taken));
    ::close(taken);
  }
  // Leaving the block destroyed the object that took over the read end, and that closed it.
  EXPECT_FALSE(is_open(read_end));
  EXPECT_FALSE(common::Fd().duplicate().has_value());
}

TEST(Fd, ResetClosesTheOldDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  common::Fd fd(fds[0]);
  fd.reset(fds[1]);
  EXPECT_FALSE(is_open(fds[0]));
  EXPECT_EQ(fd.get(), fds[1]);
  // Assigning an empty object closes the descriptor held until then.
  fd = common::Fd();
  EXPECT_FALSE(is_open(fds[1]));
}

TEST(Fd, CloseOnExecIsSet) {
  int fds[2];
  // Plain pipe leaves close-on-exec clear on both ends, so the flag seen below can only come from
  // the call under test. It belongs to each descriptor, so the write end stays without it.
  ASSERT_EQ(::pipe(fds), 0);
  common::Fd read_end(fds[0]), write_end(fds[1]);
  common::set_close_on_exec(read_end.get());
  EXPECT_TRUE(::fcntl(read_end.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(::fcntl(write_end.get(), F_GETFD) & FD_CLOEXEC);
}

// A regular file (in memory) holding `bytes`, its position at `position`.
common::Fd regular_file(const std::string& bytes, off_t position = 0) {
  common::Fd fd(::memfd_create("read_all", MFD_CLOEXEC));
  // The ASSERT macros return without a value and can't be used in a function that returns one.
  EXPECT_TRUE(fd) << common::last_os_error();
  EXPECT_TRUE(common::write_all(fd.get(), bytes).has_value());
  // Writing left the position at the end of the file, where a read would find nothing.
  EXPECT_EQ(::lseek(fd.get(), position, SEEK_SET), position);
  return fd;
}

// More than one read's worth, so that the text is put together from several reads.
std::string long_text() {
  std::string text(200'000, 'x');
  // Marks that depend on their position make a lost, repeated or swapped piece visible: index 0
  // holds 'a', index 997 holds 'j' (997 % 26 is 9).
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

TEST(ReadAll, ReadsFromThePositionToTheEndWithinTheLimit) {
  const std::string efbig = common::os_error(EFBIG);
  const std::string text = long_text();
  // The limit applies to the bytes from the position on, not to the file's size: 199,000 is enough
  // from position 1000. Reaching it exactly succeeds, and a limit of 0 is fine when nothing is
  // left. An empty over_limit selects the system's EFBIG text.
  const struct Case {
    const char* name;
    off_t position;
    std::size_t limit;
    std::string_view over_limit;
    common::Result<std::string> expected;
  } cases[] = {
      {"whole", 0, common::kNoReadLimit, {}, text},
      {"from the position", 1000, common::kNoReadLimit, {}, text.substr(1000)},
      {"exactly the limit", 0, text.size(), {}, text},
      {"the rest within the limit", 1000, text.size() - 1000, {}, text.substr(1000)},
      {"one byte over", 0, text.size() - 1, {}, common::fail(efbig)},
      {"own text", 0, 10, "太大", common::fail("太大")},
      {"at the end", static_cast<off_t>(text.size()), 0, {}, std::string()},
  };
  for (const Case& c : cases) {
    // Each case gets a new file because reading moves the position.
    const common::Fd fd = regular_file(text, c.position);
    EXPECT_EQ(common::read_all(fd.get(), c.limit, c.over_limit), c.expected) << c.name;
  }
}

TEST(ReadAll, ReadsAPipeToItsEndAndStopsAtTheLimit) {
  const std::string text = long_text();
  for (const std::size_t limit : {common::kNoReadLimit, text.size() - 1}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    common::Fd read_end(fds[0]);
    // The text is larger than a pipe's usual buffer, so writing it from this thread would block
    // before the read began. The thread owns the write end, and its closing there is what lets the
    // reader see the end.
    std::thread writer([fd = common::Fd(fds[1]), &text]() mutable {
      (void)common::write_all(fd.get(), text);
    });
    const auto got = common::read_all(read_end.get(), limit, "too long");
    read_end.reset();  // a writer left with bytes to write gets EPIPE instead of waiting
    writer.join();
    if (limit == common::kNoReadLimit) {
      EXPECT_EQ(got, text);
    } else {
      EXPECT_EQ(got, common::fail("too long"));
    }
  }
}

TEST(ReadAll, AtAnOffsetLeavesThePositionAlone) {
  const std::string text = long_text();
  const common::Fd fd = regular_file(text, 5);
  EXPECT_EQ(common::read_all_at(fd.get(), 0), text);
  EXPECT_EQ(common::read_all_at(fd.get(), 70'000), text.substr(70'000));
  // From 70,000 on there are 130,000 bytes, one more than this limit allows.
  EXPECT_EQ(common::read_all_at(fd.get(), 70'000, text.size() - 70'001, "big"), common::fail("big"));
  // Seeking by 0 from the current place reports the position without changing it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 5);
  EXPECT_EQ(common::read_all(fd.get()), text.substr(5));
}

TEST(ReadAll, FailsWithTheSystemsText) {
  const common::Fd file = regular_file("abc");
  // Opening through /proc gives the same file a second, write-only open. A duplicate would share
  // the first one's read-write mode, and reading would succeed.
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  common::Fd write_only(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(write_only) << common::last_os_error();
  EXPECT_EQ(common::read_all(write_only.get()), common::fail(common::os_error(EBADF)));
  EXPECT_EQ(common::read_all_at(write_only.get(), 0), common::fail(common::os_error(EBADF)));
  EXPECT_EQ(common::read_all(-1), common::fail(common::os_error(EBADF)));
}

}  // namespace
