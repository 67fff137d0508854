#include "storage/struct_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/json.hpp"

namespace storage {
namespace {

constexpr int kMaxDepth = 128;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at p, or 0.
std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  const unsigned char c = p[0];
  std::size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (avail < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Length of the run at the start of `s` made of printable ASCII other than '"' and '\\',
// counted eight bytes at a time; the caller handles the byte that ends it.
std::size_t plain_ascii_run(std::string_view s) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    auto has_zero = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (x - kOnes * 0x20) & ~x & kHigh;  // some byte < 0x20
    const std::uint64_t special = control | has_zero(x ^ (kOnes * '"')) |
                                  has_zero(x ^ (kOnes * '\\')) | (x & kHigh);
    if (special != 0) break;
    i += 8;
  }
  return i;
}

void append_utf8(boost::json::string& s, unsigned cp) {
  char buf[4];
  std::size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  s.append(std::string_view(buf, n));
}

// Builds the value of a JSON text that has already passed the reader's checks, with the
// same result as common::json::parse (a repeated key keeps its first place and last value).
// Strings are copied run by run; numbers go through common::json::parse for identical
// number handling.
class Builder {
 public:
  explicit Builder(std::string_view text) : t_(text) {}

  boost::json::value value() {
    ws();
    switch (t_[p_]) {
      case '{': return object();
      case '[': return array();
      case '"': {
        boost::json::string s;
        string(s);
        return s;
      }
      case 't': p_ += 4; return true;
      case 'f': p_ += 5; return false;
      case 'n': p_ += 4; return nullptr;
      default: return number();
    }
  }

 private:
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\r' || t_[p_] == '\n')) {
      ++p_;
    }
  }

  boost::json::value object() {
    ++p_;
    boost::json::object o;
    ws();
    if (t_[p_] == '}') {
      ++p_;
      return o;
    }
    for (;;) {
      ws();
      boost::json::string key;
      string(key);
      ws();
      ++p_;  // ':'
      o[key] = value();
      ws();
      if (t_[p_++] == '}') return o;
    }
  }

  boost::json::value array() {
    ++p_;
    boost::json::array a;
    ws();
    if (t_[p_] == ']') {
      ++p_;
      return a;
    }
    for (;;) {
      a.push_back(value());
      ws();
      if (t_[p_++] == ']') return a;
    }
  }

  boost::json::value number() {
    const std::size_t start = p_;
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
      ++p_;
    }
    auto v = common::json::parse(t_.substr(start, p_ - start));
    return v ? std::move(*v) : boost::json::value();
  }

  unsigned hex4() {
    unsigned out = 0;
    for (int i = 0; i < 4; ++i) out = out * 16 + static_cast<unsigned>(hex_digit(t_[p_++]));
    return out;
  }

  void string(boost::json::string& out) {
    ++p_;
    // One allocation: the decoded text is never longer than the literal.
    std::size_t end = p_;
    for (;;) {
      end += plain_ascii_run(t_.substr(end));
      while (t_[end] != '"' && t_[end] != '\\') ++end;
      if (t_[end] == '"') break;
      end += 2;
    }
    out.reserve(end - p_);
    for (;;) {
      std::size_t run = p_ + plain_ascii_run(t_.substr(p_));
      while (t_[run] != '"' && t_[run] != '\\') ++run;
      out.append(t_.substr(p_, run - p_));
      p_ = run + 1;
      if (t_[run] == '"') return;
      const char e = t_[p_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            p_ += 2;  // the reader checked that a low surrogate escape follows
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: out.push_back(e); break;  // '"', '\\', '/'
      }
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

StructReader::StructReader(std::string_view text, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields)
    : text_(text), struct_name_(struct_name), names_(fields), spans_(fields.size()) {}

std::string StructReader::position(std::size_t offset) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t limit = std::min(offset, text_.size());
  for (std::size_t i = 0; i < limit; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Columns count bytes from 1; at the very end they point at the last byte read.
  const std::size_t column = limit - line_start + (offset >= text_.size() ? 0 : 1);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::unexpected<std::string> StructReader::error_at(std::size_t offset,
                                                    std::string_view what) const {
  return common::fail(std::string(what) + position(offset));
}

void StructReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

common::Status StructReader::skip_literal(std::string_view word) {
  for (char c : word) {
    if (at_end()) return error_at(pos_, "EOF while parsing a value");
    if (peek() != c) return error_at(pos_, "expected value");
    ++pos_;
  }
  return {};
}

common::Status StructReader::skip_number() {
  auto digits = [&] {
    while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
  };
  if (peek() == '-') ++pos_;
  if (at_end()) return error_at(pos_, "EOF while parsing a value");
  if (peek() == '0') {
    ++pos_;
  } else if (peek() >= '1' && peek() <= '9') {
    digits();
  } else {
    return error_at(pos_, "invalid number");
  }
  if (!at_end() && peek() == '.') {
    ++pos_;
    if (at_end() || peek() < '0' || peek() > '9') return error_at(pos_, "invalid number");
    digits();
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    ++pos_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
    if (at_end() || peek() < '0' || peek() > '9') return error_at(pos_, "invalid number");
    digits();
  }
  return {};
}

common::Status StructReader::skip_string(std::string* decoded_key) {
  const std::size_t start = pos_;
  bool escaped = false;
  ++pos_;
  for (;;) {
    pos_ += plain_ascii_run(text_.substr(pos_));
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_length(
          reinterpret_cast<const unsigned char*>(text_.data()) + pos_, text_.size() - pos_);
      if (n == 0) return error_at(pos_, "invalid unicode code point");
      pos_ += n;
    }
    if (at_end()) return error_at(pos_, "EOF while parsing a string");
    const char c = peek();
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c != '\\') {
      return error_at(pos_, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    escaped = true;
    ++pos_;
    if (at_end()) return error_at(pos_, "EOF while parsing a string");
    const char e = peek();
    ++pos_;
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        auto hex4 = [&](unsigned& out) -> common::Status {
          out = 0;
          for (int i = 0; i < 4; ++i) {
            if (at_end()) return error_at(pos_, "EOF while parsing a string");
            const int d = hex_digit(peek());
            if (d < 0) return error_at(pos_, "invalid escape");
            out = out * 16 + static_cast<unsigned>(d);
            ++pos_;
          }
          return {};
        };
        unsigned cp;
        if (auto s = hex4(cp); !s) return s;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 < text_.size() && text_[pos_] == '\\' && text_[pos_ + 1] == 'u') {
            pos_ += 2;
            unsigned low;
            if (auto s = hex4(low); !s) return s;
            if (low < 0xDC00 || low > 0xDFFF) {
              return error_at(pos_, "lone leading surrogate in hex escape");
            }
          } else {
            return error_at(pos_, "lone leading surrogate in hex escape");
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return error_at(pos_, "lone leading surrogate in hex escape");
        }
        break;
      }
      default:
        return error_at(pos_, "invalid escape");
    }
  }
  if (decoded_key != nullptr) {
    const auto literal = text_.substr(start, pos_ - start);
    if (!escaped) {
      decoded_key->assign(literal.substr(1, literal.size() - 2));
    } else {
      auto v = common::json::parse(literal);
      decoded_key->assign(v ? std::string_view(v->get_string()) : std::string_view());
    }
  }
  return {};
}

common::Status StructReader::skip_value(int depth) {
  if (depth > kMaxDepth) return error_at(pos_, "recursion limit exceeded");
  if (at_end()) return error_at(pos_, "EOF while parsing a value");
  switch (peek()) {
    case 'n': return skip_literal("null");
    case 't': return skip_literal("true");
    case 'f': return skip_literal("false");
    case '"': return skip_string(nullptr);
    case '[': return skip_array(depth);
    case '{': return skip_object(depth);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return skip_number();
      return error_at(pos_, "expected value");
  }
}

common::Status StructReader::skip_array(int depth) {
  ++pos_;
  skip_ws();
  if (at_end()) return error_at(pos_, "EOF while parsing a list");
  if (peek() == ']') {
    ++pos_;
    return {};
  }
  for (;;) {
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing a list");
    if (auto s = skip_value(depth + 1); !s) return s;
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing a list");
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == ']') return error_at(pos_, "trailing comma");
      continue;
    }
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    return error_at(pos_, "expected `,` or `]`");
  }
}

common::Status StructReader::skip_object(int depth) {
  ++pos_;
  skip_ws();
  if (at_end()) return error_at(pos_, "EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    return {};
  }
  for (;;) {
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() != '"') return error_at(pos_, "key must be a string");
    if (auto s = skip_string(nullptr); !s) return s;
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() != ':') return error_at(pos_, "expected `:`");
    ++pos_;
    skip_ws();
    if (auto s = skip_value(depth + 1); !s) return s;
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') return error_at(pos_, "trailing comma");
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    return error_at(pos_, "expected `,` or `}`");
  }
}

common::Status StructReader::read_object() {
  ++pos_;
  skip_ws();
  if (at_end()) return error_at(pos_, "EOF while parsing an object");
  if (peek() == '}') {
    ++pos_;
    object_end_ = pos_;
    return {};
  }
  std::string key;
  for (;;) {
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() != '"') return error_at(pos_, "key must be a string");
    if (auto s = skip_string(&key); !s) return s;
    const auto found = std::find(names_.begin(), names_.end(), key);
    Span* span = found == names_.end() ? nullptr : &spans_[found - names_.begin()];
    if (span != nullptr && span->present) {
      return error_at(pos_, "duplicate field `" + key + "`");
    }
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() != ':') return error_at(pos_, "expected `:`");
    ++pos_;
    skip_ws();
    const std::size_t begin = pos_;
    if (auto s = skip_value(1); !s) return s;
    if (span != nullptr) *span = Span{begin, pos_, true};
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && peek() == '}') return error_at(pos_, "trailing comma");
      continue;
    }
    if (peek() == '}') {
      ++pos_;
      object_end_ = pos_;
      return {};
    }
    return error_at(pos_, "expected `,` or `}`");
  }
}

common::Status StructReader::read_array() {
  ++pos_;
  std::size_t count = 0;
  skip_ws();
  if (at_end()) return error_at(pos_, "EOF while parsing a list");
  if (peek() != ']') {
    for (;;) {
      skip_ws();
      if (at_end()) return error_at(pos_, "EOF while parsing a list");
      const std::size_t begin = pos_;
      if (auto s = skip_value(1); !s) return s;
      if (count < spans_.size()) spans_[count] = Span{begin, pos_, true};
      ++count;
      skip_ws();
      if (at_end()) return error_at(pos_, "EOF while parsing a list");
      if (peek() == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && peek() == ']') return error_at(pos_, "trailing comma");
        continue;
      }
      if (peek() == ']') break;
      return error_at(pos_, "expected `,` or `]`");
    }
  }
  ++pos_;
  object_end_ = pos_;
  if (count != spans_.size()) {
    const std::size_t n = spans_.size();
    return error_at(pos_, "invalid length " + std::to_string(count) + ", expected struct " +
                              std::string(struct_name_) + " with " + std::to_string(n) +
                              (n == 1 ? " element" : " elements"));
  }
  return {};
}

common::Status StructReader::read() {
  pos_ = 0;
  std::fill(spans_.begin(), spans_.end(), Span{});
  skip_ws();
  if (at_end()) return error_at(pos_, "EOF while parsing a value");
  const std::size_t start = pos_;
  common::Status shape;
  if (peek() == '{') {
    shape = read_object();
  } else if (peek() == '[') {
    shape = read_array();
  } else {
    // Syntax errors come first; a well-formed value of another type is a type error.
    if (auto s = skip_value(0); !s) return s;
    auto v = common::json::parse(text_.substr(start, pos_ - start));
    return error_at(start, "invalid type: " + describe(v ? *v : boost::json::value()) +
                               ", expected struct " + std::string(struct_name_));
  }
  if (!shape) return shape;
  skip_ws();
  if (!at_end()) return error_at(pos_, "trailing characters");
  return {};
}

std::optional<std::string_view> StructReader::raw(std::size_t i) const {
  if (!spans_[i].present) return std::nullopt;
  return text_.substr(spans_[i].begin, spans_[i].end - spans_[i].begin);
}

boost::json::value StructReader::parse(std::size_t i) const { return Builder(*raw(i)).value(); }

std::string StructReader::missing(std::size_t i) const {
  return "missing field `" + std::string(names_[i]) + "`" + position(object_end_);
}

std::string StructReader::invalid_type(std::size_t i, std::string_view expected) const {
  return "invalid type: " + describe(parse(i)) + ", expected " + std::string(expected) +
         position(spans_[i].end - 1);
}

std::string StructReader::describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64:
      return "integer `" + std::to_string(value.get_int64()) + "`";
    case boost::json::kind::uint64:
      return "integer `" + std::to_string(value.get_uint64()) + "`";
    case boost::json::kind::double_: {
      std::string out = "floating point `";
      common::json::write_double(out, value.get_double());
      return out + "`";
    }
    case boost::json::kind::string: {
      std::string out = "string ";
      common::json::write_string(out, value.get_string());
      return out;
    }
    case boost::json::kind::array:
      return "sequence";
    case boost::json::kind::object:
      return "map";
  }
  return "value";
}

}  // namespace storage
