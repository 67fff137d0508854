/*
 * Feeds terminal output to an OutputCleaner chunk by chunk and compares the bytes that come out.
 * The table cases use a new cleaner each, since escape state and a held carriage return carry over
 * from one chunk to the next, and end with finish(), which releases what is still held. They
 * expect escape sequences and most control bytes to vanish, backspaces to be applied and line ends
 * to become CR LF. A separate test looks at the state between chunks.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_runtime/process/output_cleaner.hpp"

namespace {

using node_runtime::process::OutputCleaner;

// The size is passed explicitly, so NUL bytes inside a chunk reach the cleaner too.
std::string clean(OutputCleaner& cleaner, const std::string& chunk) {
  const auto out = cleaner.clean({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
  return {out.begin(), out.end()};
}

// chunks and outputs run in parallel and must have the same length, because the test indexes
// outputs by chunk number.
struct CleanerCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> outputs;  // one per chunk
  std::string finish;                // what the end of the stream adds
};

class CleanerTable : public testing::TestWithParam<CleanerCase> {};

TEST_P(CleanerTable, CleansEachChunk) {
  const auto& c = GetParam();
  OutputCleaner cleaner;
  for (std::size_t i = 0; i < c.chunks.size(); ++i) {
    EXPECT_EQ(clean(cleaner, c.chunks[i]), c.outputs[i]) << "chunk " << i;
  }
  // A trailing CR shows up only here: "abc\r" gives "abc" from clean() and "\r\n" from finish().
  const auto tail = cleaner.finish();
  EXPECT_EQ(std::string(tail.begin(), tail.end()), c.finish);
  EXPECT_EQ(cleaner.escape(), OutputCleaner::Escape::Text);
  EXPECT_FALSE(cleaner.pending_cr());
}

using namespace std::string_literals;

// A CR is held until the next byte decides: "line\r" gives "line", then "\nnext" gives "\r\nnext".
// A backspace removes one byte, not one character, and only from the current chunk's output, never
// a line end: C3 A9 then backspace leaves C3, while "a" followed by "\bb" in a new chunk leaves
// the "a" alone. The s suffix keeps an embedded NUL from ending the literal, and "\x1b" stands
// apart from "cok" because c would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanerTable,
    testing::Values(
        CleanerCase{"colour", {"\x1b[31mred\x1b[0m"}, {"red"}, ""},
        CleanerCase{"osc_bel", {"\x1b]0;window title\x07text"}, {"text"}, ""},
        CleanerCase{"osc_st", {"\x1b]0;window title\x1b\\text"}, {"text"}, ""},
        CleanerCase{"osc_escape_other_stays_inside", {"\x1b]0;a\x1bxb\x07text"}, {"text"}, ""},
        CleanerCase{"escape_split", {"ab\x1b", "[0mcd"}, {"ab", "cd"}, ""},
        CleanerCase{"csi_split_in_parameters", {"\x1b[3", "8;5;12", "mX"}, {"", "", "X"}, ""},
        CleanerCase{"osc_split", {"\x1b]0;ti", "tle\x1b", "\\ok"}, {"", "", "ok"}, ""},
        CleanerCase{"backspace", {"a\bb"}, {"b"}, ""},
        CleanerCase{"backspace_at_chunk_start", {"a", "\bb"}, {"a", "b"}, ""},
        CleanerCase{"backspace_after_lf", {"a\n\bb"}, {"a\r\nb"}, ""},
        CleanerCase{"backspace_on_empty", {"\b\b"}, {""}, ""},
        CleanerCase{"backspace_after_utf8", {"\xc3\xa9\b"}, {"\xc3"}, ""},
        CleanerCase{"cr_lf_split", {"line\r", "\nnext"}, {"line", "\r\nnext"}, ""},
        CleanerCase{"cr_lf", {"a\r\nb\nc"}, {"a\r\nb\r\nc"}, ""},
        CleanerCase{"cr_cr_lf", {"a\r\r\n"}, {"a\r\n\r\n"}, ""},
        CleanerCase{"progress_redraw", {"10%\r50%\r100%\n"}, {"10%\r\n50%\r\n100%\r\n"}, ""},
        CleanerCase{"cr_then_text_next_chunk", {"x\r", "y"}, {"x", "\r\ny"}, ""},
        CleanerCase{"cr_at_end", {"abc\r"}, {"abc"}, "\r\n"},
        CleanerCase{"nul_and_controls", {"a\0b\x01\x07\x0b\x0c\x1f"s + "c"}, {"abc"}, ""},
        CleanerCase{"tab_and_del", {"a\tb\x7f"}, {"a\tb\x7f"}, ""},
        CleanerCase{"high_bytes", {"\x80\xff\xe4\xb8"s, "\xad"}, {"\x80\xff\xe4\xb8", "\xad"}, ""},
        CleanerCase{"charset_selection", {"\x1b(Bok"}, {"ok"}, ""},
        CleanerCase{"reset", {"\x1b" "cok"}, {"ok"}, ""},
        CleanerCase{"escapes_only", {"\x1b[2J\x1b[H\x1b]0;t\x07"}, {""}, ""},
        CleanerCase{"port_marker", {"a\x1b]777;desktop-port;80;open;127.0.0.1\x07z"}, {"az"}, ""},
        CleanerCase{"empty_chunk", {"a\r", "", "\n"}, {"a", "", "\r\n"}, ""}),
    [](const testing::TestParamInfo<CleanerCase>& info) { return std::string(info.param.name); });

TEST(Cleaner, EmptyChunkKeepsEscapeState) {
  OutputCleaner cleaner;
  EXPECT_EQ(clean(cleaner, "\x1b["), "");
  EXPECT_EQ(cleaner.escape(), OutputCleaner::Escape::Csi);
  // An empty chunk must neither finish nor reset the open sequence.
  EXPECT_EQ(clean(cleaner, ""), "");
  EXPECT_EQ(cleaner.escape(), OutputCleaner::Escape::Csi);
  // "1m" completes the sequence begun two calls earlier, so only "ok" is text; had the state been
  // lost, "1mok" would come out.
  EXPECT_EQ(clean(cleaner, "1mok"), "ok");
}

}  // namespace
