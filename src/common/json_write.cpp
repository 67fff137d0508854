// The JSON writer (json.hpp): compact text with sorted keys, records in their field order,
// and the byte lists that carry file contents and terminal output.
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <vector>

#include <emmintrin.h>

#include <boost/json.hpp>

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

}  // namespace common::json
