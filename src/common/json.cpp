#include "common/json.hpp"

#include <iterator>
#include <optional>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include <emmintrin.h>

#include <boost/json.hpp>

#include "common/json_request.hpp"
#include "common/json_scan.hpp"

namespace common::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The decimal text of every byte value, for lists of bytes (terminal output, file contents).
struct ByteText {
  char digits[3];
  unsigned char size;
};
constexpr auto kByteText = [] {
  std::array<ByteText, 256> table{};
  for (int b = 0; b < 256; ++b) {
    auto& t = table[static_cast<std::size_t>(b)];
    if (b >= 100) t.digits[t.size++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.digits[t.size++] = static_cast<char>('0' + b / 10 % 10);
    t.digits[t.size++] = static_cast<char>('0' + b % 10);
  }
  return table;
}();

// An append-only view of a std::string that grows it in large steps and keeps the write
// position in a register; the string gets its final length in finish().
class Out {
 public:
  explicit Out(std::string& s) : s_(s), used_(s.size()) {}
  ~Out() { s_.resize(used_); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  [[gnu::always_inline]] void push_back(char c) {
    reserve(1);
    s_[used_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    reserve(n);
    std::memcpy(s_.data() + used_, p, n);
    used_ += n;
  }
  void append(std::string_view v) { append(v.data(), v.size()); }
  void append(const char* p, const char* end) { append(p, static_cast<std::size_t>(end - p)); }
  void append(std::size_t n, char c) {
    reserve(n);
    std::memset(s_.data() + used_, c, n);
    used_ += n;
  }
  void append(const std::string& v, std::size_t pos, std::size_t n = std::string::npos) {
    append(std::string_view(v).substr(pos, n));
  }

  // Room for at least n more bytes at cursor(); advance() then claims what was written.
  [[gnu::always_inline]] void reserve(std::size_t n) {
    if (s_.size() - used_ < n) [[unlikely]] grow(n);
  }
  char* cursor() { return s_.data() + used_; }
  void advance(std::size_t n) { used_ += n; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) {
    // Room the string already has is used first: a caller that reserved for a whole text
    // and writes it in several calls does not have it moved to a larger block at each one.
    const std::size_t size = s_.capacity() >= used_ + n
                                 ? s_.capacity()
                                 : std::max<std::size_t>(s_.size() * 2, used_ + n + 4096);
    // The new room is written before it is read: no need to clear it, as resize() would.
    // reserve() first so that resize_and_overwrite never grows a short string (g++ 12's
    // library then gives the string its capacity as length instead of the size asked for).
    s_.reserve(size);
    s_.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  }
  std::string& s_;
  std::size_t used_;
};

void write_string_to(Out& out, std::string_view s);
void write_double_to(Out& out, double d);

void write_sorted(Out& out, const boost::json::value& v);

// The first eight bytes of `key`, zero-padded, as a big-endian number: ordering these orders
// the keys by their first eight bytes (a shorter key that is a prefix compares equal here).
std::uint64_t key_prefix(std::string_view key) {
  if (key.size() >= 8) {
    std::uint64_t x;
    std::memcpy(&x, key.data(), 8);
    return __builtin_bswap64(x);
  }
  std::uint64_t x = 0;
  for (const char c : key) x = x << 8 | static_cast<unsigned char>(c);
  return key.empty() ? 0 : x << (8 * (8 - key.size()));
}

void write_object_members(Out& out, const boost::json::object& o, bool sorted) {
  out.push_back('{');
  if (!sorted || o.size() < 2) {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      write_string_to(out, kv.key());
      out.push_back(':');
      write_sorted(out, kv.value());
    }
  } else {
    // Small objects are the rule: sort (prefix, pointer) pairs on the stack; each key's
    // prefix is computed once and decides most comparisons.
    struct Member {
      std::uint64_t prefix;
      const boost::json::key_value_pair* kv;
    };
    Member stack[16];
    std::vector<Member> heap;
    Member* members = stack;
    if (o.size() > std::size(stack)) {
      heap.resize(o.size());
      members = heap.data();
    }
    std::size_t n = 0;
    for (const auto& kv : o) members[n++] = Member{key_prefix(kv.key()), &kv};
    const auto less = [](const Member& a, const Member& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      // Byte order: memcmp compares as unsigned chars.
      const auto ka = a.kv->key(), kb = b.kv->key();
      const int c = std::memcmp(ka.data(), kb.data(), std::min(ka.size(), kb.size()));
      return c != 0 ? c < 0 : ka.size() < kb.size();
    };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        const Member m = members[i];
        std::size_t j = i;
        for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
        members[j] = m;
      }
    } else {
      std::sort(members, members + n, less);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) out.push_back(',');
      write_string_to(out, members[i].kv->key());
      out.push_back(':');
      write_sorted(out, members[i].kv->value());
    }
  }
  out.push_back('}');
}

void write_sorted(Out& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_:
      write_double_to(out, v.get_double());
      break;
    case boost::json::kind::string:
      write_string_to(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        // Lists of byte values (terminal output, file contents) are the long lists: their
        // numbers come from a table.
        if (e.is_int64() && static_cast<std::uint64_t>(e.get_int64()) < kByteText.size()) {
          const auto& t = kByteText[static_cast<std::size_t>(e.get_int64())];
          out.reserve(3);
          char* p = out.cursor();
          p[0] = t.digits[0];
          p[1] = t.digits[1];
          p[2] = t.digits[2];
          out.advance(t.size);
          continue;
        }
        write_sorted(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      write_object_members(out, v.get_object(), true);
      break;
  }
}

}  // namespace

namespace {
// 1 where a byte must be escaped inside a string literal.
constexpr auto kNeedsEscape = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 1;
  table['"'] = 1;
  table['\\'] = 1;
  return table;
}();
}  // namespace


namespace {
void write_escape(char* at, std::size_t& n, unsigned char c) {
  switch (c) {
    case '"': at[0] = '\\'; at[1] = '"'; n = 2; return;
    case '\\': at[0] = '\\'; at[1] = '\\'; n = 2; return;
    case '\n': at[0] = '\\'; at[1] = 'n'; n = 2; return;
    case '\r': at[0] = '\\'; at[1] = 'r'; n = 2; return;
    case '\t': at[0] = '\\'; at[1] = 't'; n = 2; return;
    case '\b': at[0] = '\\'; at[1] = 'b'; n = 2; return;
    case '\f': at[0] = '\\'; at[1] = 'f'; n = 2; return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      std::memcpy(at, esc, 6);
      n = 6;
    }
  }
}

// Escapes in pieces of at most kPiece input bytes, each written straight into room for its
// worst case (every byte a six-byte escape): sixteen bytes are stored at a time and the write
// position moves past the plain ones.
void write_string_to(Out& out, std::string_view s) {
  constexpr std::size_t kPiece = 4096;
  const char* p = s.data();
  std::size_t rest = s.size();
  // Room for the quotes and the first piece's worst case: the one check for short strings.
  out.reserve(std::min(rest, kPiece) * 6 + 18);
  *out.cursor() = '"';
  out.advance(1);
  const __m128i limit = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  while (rest != 0) {
    const std::size_t piece = std::min(rest, kPiece);
    out.reserve(piece * 6 + 17);
    char* const start = out.cursor();
    char* w = start;
    const char* const end = p + piece;
    while (end - p >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
      const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, limit), limit);
      const __m128i special =
          _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, slash)));
      const int mask = _mm_movemask_epi8(special);
      if (mask == 0) {
        p += 16;
        w += 16;
        continue;
      }
      const auto plain = static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
      p += plain;
      w += plain;
      std::size_t n = 0;
      write_escape(w, n, static_cast<unsigned char>(*p++));
      w += n;
    }
    while (p != end) {
      const auto c = static_cast<unsigned char>(*p++);
      if (kNeedsEscape[c]) {
        std::size_t n = 0;
        write_escape(w, n, c);
        w += n;
      } else {
        *w++ = static_cast<char>(c);
      }
    }
    out.advance(static_cast<std::size_t>(w - start));
    rest -= piece;
  }
  out.reserve(1);
  *out.cursor() = '"';
  out.advance(1);
}

void write_double_to(Out& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view text(sci, r.ptr - sci);
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int length = static_cast<int>(digits.size());
  // Position of the decimal point relative to the first digit.
  const int point = exponent + 1;
  if (negative) out.push_back('-');
  if (0 <= exponent && point <= 21) {
    if (length <= point) {
      out.append(digits);
      out.append(static_cast<std::size_t>(point - length), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(point));
    }
  } else if (-5 < point && point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    char buf[8];
    auto er = std::to_chars(buf, buf + sizeof buf, exponent);
    out.append(buf, er.ptr);
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  Out o(out);
  write_string_to(o, s);
}

void write_double(std::string& out, double d) {
  Out o(out);
  write_double_to(o, d);
}

void write_to(std::string& out, const boost::json::value& value) {
  Out o(out);
  write_sorted(o, value);
}

std::string write(const boost::json::value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

void write_record_to(std::string& out, const boost::json::object& record) {
  Out o(out);
  write_object_members(o, record, false);
}

std::string write_record(const boost::json::object& record) {
  std::string out;
  write_record_to(out, record);
  return out;
}


namespace {

// Bytes as JSON numbers, so that a list is built with one allocation.
struct ByteNumbers {
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::int64_t;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::int64_t*;
  using reference = std::int64_t;

  const unsigned char* at = nullptr;
  std::int64_t operator*() const { return *at; }
  ByteNumbers& operator++() {
    ++at;
    return *this;
  }
  ByteNumbers operator++(int) {
    ByteNumbers before = *this;
    ++at;
    return before;
  }
  friend bool operator==(ByteNumbers a, ByteNumbers b) { return a.at == b.at; }
  friend difference_type operator-(ByteNumbers a, ByteNumbers b) { return a.at - b.at; }
};

}  // namespace

boost::json::array byte_array(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  return boost::json::array(ByteNumbers{data}, ByteNumbers{data + bytes.size()});
}

namespace {

// Every byte value's text followed by a comma ("7,", "42,", "255,"): a list is written four
// bytes at a time, with no branch on the number of digits.
struct ByteItem {
  char text[4];
  unsigned char size;
};
constexpr auto kByteItem = [] {
  std::array<ByteItem, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) {
    auto& item = table[b];
    for (unsigned char i = 0; i < kByteText[b].size; ++i) item.text[i] = kByteText[b].digits[i];
    item.text[kByteText[b].size] = ',';
    item.size = static_cast<unsigned char>(kByteText[b].size + 1);
  }
  return table;
}();

// Writes the list at `p`, which has room for its text and three bytes more; returns its end.
char* fill_byte_list(char* p, std::string_view bytes) {
  *p++ = '[';
  for (const unsigned char b : bytes) {
    std::memcpy(p, kByteItem[b].text, 4);
    p += kByteItem[b].size;
  }
  if (!bytes.empty()) --p;  // the comma after the last value
  *p++ = ']';
  return p;
}

// Lets `fill` write into `out` up to a length of `room` (the room is not cleared first);
// `fill` returns the end of what it wrote, the string's new end. reserve() first, so that
// resize_and_overwrite() never grows a short string (g++ 12's library then gives the string
// its capacity as length instead of the size asked for).
template <class Fill>
void append_written(std::string& out, std::size_t room, Fill fill) {
  if (out.capacity() < room) out.reserve(room);
  out.resize_and_overwrite(room, [&](char* data, std::size_t) { return static_cast<std::size_t>(fill(data) - data); });
}

}  // namespace

void write_byte_list(std::string& out, std::string_view bytes) {
  // Room for the longest text (every value three digits), without measuring it first; a
  // string that grows at least doubles.
  const std::size_t start = out.size();
  const std::size_t room = start + bytes.size() * 4 + 2;
  if (out.capacity() < room) out.reserve(std::max(room, out.capacity() * 2));
  append_written(out, room, [&](char* data) { return fill_byte_list(data + start, bytes); });
}

Written byte_list(std::string_view bytes) {
  // Exactly the room of its text (answers can be large), and three bytes for the last store.
  std::size_t size = 2 + (bytes.empty() ? 0 : bytes.size() - 1);
  for (const unsigned char b : bytes) size += kByteText[b].size;
  Written out;
  append_written(out.text, size + 3, [&](char* data) { return fill_byte_list(data, bytes); });
  return out;
}

// ---------------------------------------------------------------------------------------
// Reader

namespace {

// Texts this long are first measured (shape()), so that every list and object is made with
// room for exactly its members: grown element by element, a list of small numbers held up to
// one and a half times its room at each step, and both blocks while it moved.
constexpr std::size_t kMeasuredText = 64 * 1024;

// What a structural pass over `text` finds, without allocating anything but `sizes`: the
// member count of every list and object in the order they open (when `sizes` is given), and an
// estimate of the bytes a parse allocates, never below it. Malformed text gives figures that
// are only hints; the reader reports its errors.
std::size_t shape(std::string_view text, std::vector<std::uint32_t>* sizes) {
  // What the values of a parse cost: each a 16-byte slot, a member of an object its entry and
  // key, a string or key its bytes and a header, a list or object its header.
  constexpr std::size_t kSlot = sizeof(boost::json::value);
  constexpr std::size_t kMember = sizeof(boost::json::key_value_pair) + 16;
  constexpr std::size_t kHeader = 32;
  struct Open {
    std::size_t index;
    std::size_t commas;
    bool any;
    bool object;
  };
  std::vector<Open> open;
  std::size_t cost = kSlot;
  const auto note_value = [&] {
    if (!open.empty()) open.back().any = true;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        cost += (j - i) + kHeader;
        note_value();
        i = j;
        break;
      }
      case '[':
      case '{':
        note_value();
        cost += kHeader;
        if (sizes != nullptr) sizes->push_back(0);
        open.push_back(Open{sizes != nullptr ? sizes->size() - 1 : 0, 0, false, text[i] == '{'});
        break;
      case ']':
      case '}':
        if (!open.empty()) {
          const Open o = open.back();
          open.pop_back();
          const std::size_t n = o.any ? o.commas + 1 : 0;
          cost += n * (o.object ? kMember : kSlot);
          if (sizes != nullptr) (*sizes)[o.index] = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
        }
        break;
      case ',':
        if (!open.empty()) ++open.back().commas;
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        break;
      default:
        note_value();
    }
  }
  // Lists and objects never closed: count what they hold so far.
  for (const Open& o : open) cost += (o.commas + 1) * (o.object ? kMember : kSlot);
  return cost;
}

// Whether the number `text` (of the number grammar, its value beyond a double's range) is
// too small rather than too large: the power of ten of its first significant digit, with its
// exponent, is negative.
bool below_range(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::int64_t power = -1;  // of the first significant digit, once found
  bool found = false;
  std::int64_t integer_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++integer_digits) {
    if (!found && text[i] != '0') {
      found = true;
      power = integer_digits;  // made relative to the point below
    }
  }
  if (found) power = integer_digits - power - 1;
  if (i < text.size() && text[i] == '.') {
    std::int64_t place = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      --place;
      if (!found && text[i] != '0') {
        found = true;
        power = place;
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool negative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    for (; i < text.size(); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  return power + exponent < 0;
}

class Reader {
 public:
  // `strict`: duplicate keys are refused and lone surrogate escapes too (else they read as
  // U+FFFD). With `request`, a number beyond a double's range and a value nested too deep
  // read as null and the first one's error text is kept there, instead of ending the reading
  // (json_request.hpp), and the span of the top-level object's "id" is kept (id()).
  Reader(std::string_view text, bool strict, Request* request = nullptr)
      : text_(text), strict_(strict), request_(request) {
    if (text.size() >= kMeasuredText) shape(text, &sizes_);
  }

  // The text of the last "id" member of the top-level object, after run(); none when there is
  // no such member or it holds a value nested too deep. Kept only with `request`.
  std::optional<std::string_view> id() const {
    if (id_begin_ == kNone || id_too_deep_) return std::nullopt;
    return text_.substr(id_begin_, id_end_ - id_begin_);
  }

  Result<boost::json::value> run() {
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    boost::json::value v;
    if (auto s = value(v, 0); !s) return fail(s.error());
    skip_ws();
    if (!at_end()) return error("trailing characters");
    return v;
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else {
        break;
      }
    }
  }

  // Columns count the bytes read on the line, the byte looked at included (`peeked`).
  std::unexpected<std::string> error(std::string_view what, bool peeked = true) const {
    const std::size_t column = pos_ - line_start_ + (peeked && !at_end() ? 1 : 0);
    return fail(std::string(what) + " at line " + std::to_string(line_) + " column " +
                std::to_string(column));
  }

  Status expect_literal(std::string_view word) {
    if (const char* bad = scan::literal(text_, pos_, word)) return error(bad);
    return {};
  }

  Status value(boost::json::value& out, int depth) {
    if (depth > kMaxDepth) {
      if (request_ == nullptr) return error("recursion limit exceeded");
      return too_deep(out);
    }
    switch (peek()) {
      case 'n':
        if (auto s = expect_literal("null"); !s) return s;
        out = nullptr;
        return {};
      case 't':
        if (auto s = expect_literal("true"); !s) return s;
        out = true;
        return {};
      case 'f':
        if (auto s = expect_literal("false"); !s) return s;
        out = false;
        return {};
      case '"': {
        // Straight into the value: a long text is not held twice.
        boost::json::string s;
        if (auto st = string(s); !st) return st;
        out = std::move(s);
        return {};
      }
      case '[':
        return array(out, depth);
      case '{':
        return object(out, depth);
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
        return error("expected value");
    }
  }

  // The measured member count of the next list or object to open, 0 when not measured.
  std::size_t next_size() {
    return next_size_ < sizes_.size() ? sizes_[next_size_++] : 0;
  }

  Status array(boost::json::value& out, int depth) {
    ++pos_;
    boost::json::array a;
    if (const auto n = next_size(); n != 0) a.reserve(n);
    skip_ws();
    if (at_end()) return error("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      out = std::move(a);
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      boost::json::value element;
      if (auto s = value(element, depth + 1); !s) return s;
      a.push_back(std::move(element));
      skip_ws();
      if (at_end()) return error("EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return error("trailing comma");
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        out = std::move(a);
        return {};
      }
      return error("expected `,` or `]`");
    }
  }

  Status object(boost::json::value& out, int depth) {
    ++pos_;
    boost::json::object o;
    if (const auto n = next_size(); n != 0) o.reserve(n);
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      out = std::move(o);
      return {};
    }
    for (;;) {
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != '"') return error("key must be a string");
      std::string key;
      if (auto s = string(key); !s) return s;
      if (strict_ && o.contains(key)) return error("duplicate field `" + key + "`", false);
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() != ':') return error("expected `:`");
      ++pos_;
      skip_ws();
      if (at_end()) return error("EOF while parsing a value");
      boost::json::value member;
      const bool id = request_ != nullptr && depth == 0 && key == "id";
      const std::size_t begin = pos_;
      if (id) {
        reading_id_ = true;
        id_too_deep_ = false;
      }
      if (auto s = value(member, depth + 1); !s) return s;
      if (id) {
        reading_id_ = false;
        id_begin_ = begin;
        id_end_ = pos_;
      }
      o[key] = std::move(member);
      skip_ws();
      if (at_end()) return error("EOF while parsing an object");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == '}') return error("trailing comma");
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        out = std::move(o);
        return {};
      }
      return error("expected `,` or `}`");
    }
  }

  template <class String>
  Status string(String& out) {
    ++pos_;  // opening quote
    for (;;) {
      // Copy the run of plain bytes in one go.
      std::size_t run = pos_;
      const char* bad = scan::string_run(text_, run);
      out.append(std::string_view(text_.data() + pos_, run - pos_));
      pos_ = run;
      if (bad != nullptr) return error(bad);
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      unsigned cp;
      if (const char* bad_escape = scan::escape(text_, pos_, cp, !strict_))
        return error(bad_escape);
      scan::append_utf8(out, cp);
    }
  }

  Status number(boost::json::value& out) {
    const std::size_t start = pos_;
    bool is_float;
    if (const char* bad = scan::number(text_, pos_, is_float)) return error(bad);
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      if (*first == '-') {
        std::int64_t i;
        if (std::from_chars(first, last, i).ec == std::errc()) {
          out = i;
          return {};
        }
      } else {
        std::uint64_t u;
        if (std::from_chars(first, last, u).ec == std::errc()) {
          if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
            out = static_cast<std::int64_t>(u);
          } else {
            out = u;
          }
          return {};
        }
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is an error.
      if (below_range(std::string_view(first, last))) {
        out = (*first == '-') ? -0.0 : 0.0;
        return {};
      }
      if (request_ == nullptr) return error("number out of range");
      if (request_->number_error.empty()) {
        request_->number_error = error("number out of range").error();
      }
      out = nullptr;
      return {};
    }
    if (r.ec != std::errc()) return error("invalid number");
    out = d;
    return {};
  }

  // A value of a request beyond kMaxDepth: checked to its end, without going deeper, and read
  // as null.
  Status too_deep(boost::json::value& out) {
    if (request_->depth_error.empty()) {
      request_->depth_error = error("recursion limit exceeded").error();
    }
    if (reading_id_) id_too_deep_ = true;
    out = nullptr;
    return skip_value();
  }

  // Advances over one value with the grammar and the errors of value(), building nothing; the
  // lists and objects it is in are counted on a stack of their closing brackets, not by
  // recursion.
  Status skip_value() {
    std::string closers;  // of the open lists and objects, the innermost last
    std::size_t opened = 0;
    const auto eof_inside = [&] {
      return error(closers.back() == ']' ? "EOF while parsing a list"
                                         : "EOF while parsing an object");
    };
    for (;;) {
      // At the start of a value.
      skip_ws();
      if (at_end()) return error("EOF while parsing a value");
      const char c = peek();
      bool ended = true;  // the value ended here (a scalar or an empty list or object)
      if (c == '[' || c == '{') {
        ++pos_;
        ++opened;
        closers.push_back(c == '[' ? ']' : '}');
        skip_ws();
        if (at_end()) return eof_inside();
        if (peek() == closers.back()) {
          ++pos_;
          closers.pop_back();
        } else {
          ended = false;
          if (c == '{') {
            if (auto s = skip_key(); !s) return s;
          }
        }
      } else if (auto s = skip_scalar(); !s) {
        return s;
      }
      if (!ended) continue;
      // After a value: the lists and objects that end here, then a comma before the next one.
      for (;;) {
        if (closers.empty()) {
          next_size_ += opened;  // the measured sizes of the skipped lists and objects
          return {};
        }
        skip_ws();
        if (at_end()) return eof_inside();
        if (peek() == closers.back()) {
          ++pos_;
          closers.pop_back();
          continue;
        }
        if (peek() != ',') {
          return error(closers.back() == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == closers.back()) return error("trailing comma");
        if (closers.back() == '}') {
          if (auto s = skip_key(); !s) return s;
        }
        break;
      }
    }
  }

  // Advances over an object's key and its colon, up to its value.
  Status skip_key() {
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != '"') return error("key must be a string");
    if (auto s = skip_string(); !s) return s;
    skip_ws();
    if (at_end()) return error("EOF while parsing an object");
    if (peek() != ':') return error("expected `:`");
    ++pos_;
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    return {};
  }

  Status skip_scalar() {
    switch (peek()) {
      case 'n':
        return expect_literal("null");
      case 't':
        return expect_literal("true");
      case 'f':
        return expect_literal("false");
      case '"':
        return skip_string();
      default: {
        if (peek() != '-' && (peek() < '0' || peek() > '9')) return error("expected value");
        bool is_float;
        if (const char* bad = scan::number(text_, pos_, is_float)) return error(bad);
        return {};
      }
    }
  }

  // string() without keeping the text.
  Status skip_string() {
    ++pos_;  // opening quote
    for (;;) {
      if (const char* bad = scan::string_run(text_, pos_)) return error(bad);
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      ++pos_;
      unsigned cp;
      if (const char* bad = scan::escape(text_, pos_, cp, !strict_)) return error(bad);
    }
  }

  std::string_view text_;
  bool strict_;
  Request* request_;
  // The top-level "id" while it is read, and what was read of it.
  bool reading_id_ = false;
  bool id_too_deep_ = false;
  std::size_t id_begin_ = kNone;
  std::size_t id_end_ = kNone;
  std::vector<std::uint32_t> sizes_;
  std::size_t next_size_ = 0;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
};

// Writes one valid JSON value (`text`, read by Reader, with no value nested too deep) in the
// compact form with sorted keys, its strings, numbers and literals as they stand in `text`.
class AsSent {
 public:
  explicit AsSent(std::string_view text) : text_(text) {}

  void write(std::string& out) { value(out); }

 private:
  void value(std::string& out) {
    skip_ws();
    const std::size_t begin = pos_;
    switch (text_[pos_]) {
      case '[':
        return list(out);
      case '{':
        return object(out);
      case '"':
        string(nullptr);
        break;
      case 'n':
      case 't':
      case 'f':
        while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z') ++pos_;
        break;
      default: {
        bool is_float;
        scan::number(text_, pos_, is_float);
      }
    }
    out.append(text_.substr(begin, pos_ - begin));
  }

  void skip_ws() {
    constexpr std::string_view kSpace = " \t\r\n";
    while (pos_ < text_.size() && kSpace.find(text_[pos_]) != kSpace.npos) ++pos_;
  }

  // Advances over the string at pos_; its text, decoded as the Reader reads it, into
  // `decoded` when given.
  void string(std::string* decoded) {
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      scan::string_run(text_, pos_);
      if (decoded != nullptr) decoded->append(text_.substr(run, pos_ - run));
      if (text_[pos_] == '"') {
        ++pos_;
        return;
      }
      ++pos_;  // the backslash
      unsigned cp;
      scan::escape(text_, pos_, cp, true);
      if (decoded != nullptr) scan::append_utf8(*decoded, cp);
    }
  }

  // After a member or element: past the comma, if one follows; true when the list or object
  // ends here (`close`), which is then passed too.
  bool next(char close) {
    skip_ws();
    if (text_[pos_] == ',') ++pos_;
    skip_ws();
    if (text_[pos_] != close) return false;
    ++pos_;
    return true;
  }

  void list(std::string& out) {
    ++pos_;
    out.push_back('[');
    skip_ws();
    if (text_[pos_] == ']') {
      ++pos_;
    } else {
      do {
        value(out);
        out.push_back(',');
      } while (!next(']'));
      out.pop_back();
    }
    out.push_back(']');
  }

  void object(std::string& out) {
    struct Member {
      std::string key;           // decoded, for the order
      std::string_view written;  // as the client wrote it
      std::string value;
    };
    std::vector<Member> members;
    ++pos_;
    skip_ws();
    if (text_[pos_] == '}') {
      ++pos_;
    } else {
      do {
        Member m;
        const std::size_t begin = pos_;
        string(&m.key);
        m.written = text_.substr(begin, pos_ - begin);
        skip_ws();
        ++pos_;  // the colon
        value(m.value);
        members.push_back(std::move(m));
      } while (!next('}'));
    }
    // Byte order of the keys; of a key given twice the last value stays, as in the Reader.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    out.push_back('{');
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
      if (!first) out.push_back(',');
      first = false;
      out.append(members[i].written);
      out.push_back(':');
      out.append(members[i].value);
    }
    out.push_back('}');
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<boost::json::value> parse_strict(std::string_view text) { return Reader(text, true).run(); }

Result<boost::json::value> parse(std::string_view text) { return Reader(text, false).run(); }

Result<Request> parse_request(std::string_view text) {
  Request request;
  Reader reader(text, false, &request);
  auto value = reader.run();
  if (!value) return fail(std::move(value.error()));
  request.value = std::move(*value);
  if (const auto id = reader.id()) {
    request.id.clear();
    AsSent(*id).write(request.id);
  }
  return request;
}

std::size_t parse_cost(std::string_view text) { return shape(text, nullptr); }

const boost::json::value* member(const boost::json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

boost::json::value take_member(boost::json::value& value, std::string_view key) {
  auto* object = value.if_object();
  auto* found = object != nullptr ? object->if_contains(key) : nullptr;
  return found != nullptr ? std::move(*found) : boost::json::value(nullptr);
}

std::optional<std::string> string_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

bool true_member(const boost::json::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found != nullptr && found->is_bool() && found->get_bool();
}

std::optional<std::uint64_t> non_negative(const boost::json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

std::optional<std::uint64_t> count_member(const boost::json::value& value, std::string_view key) {
  return non_negative(member(value, key));
}

}  // namespace common::json
