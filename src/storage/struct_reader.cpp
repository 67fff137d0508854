/*
 * Checks a JSON text in one forward pass and notes where the wanted fields lie, leaving their
 * values unbuilt until asked for. read() drives recursive skip functions that advance pos_ and
 * stop at the first error; for the top-level container they also store begin and end offsets in
 * spans_, indexed like names_. raw() cuts a field out of the text with those offsets, and parse()
 * hands the cut to Builder. The text is viewed, not copied, so it must outlive the reader and the
 * views raw() returns.
 */
#include "storage/struct_reader.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/json_scan.hpp"

namespace storage {
namespace {

namespace scan = common::json::scan;

// A value's depth is the number of containers around it: one inside 128 is accepted, one inside
// 129 is refused. This bounds the recursion here and in Builder, which has no limit of its own.
constexpr int kMaxDepth = 128;

// Builds the value of a JSON text that has already passed the reader's checks, with the
// same result as common::json::parse (a repeated key keeps its first place and last value).
// Strings are copied run by run; numbers go through common::json::parse for identical
// number handling.
class Builder {
 public:
  explicit Builder(std::string_view text) : t_(text) {}

  // Reads t_[p_] without a bounds check and steps over literals by their length, which works only
  // on text that read() has accepted.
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
      // The right side is evaluated first, so the nested value is complete before the slot for key
      // is looked up or created.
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
    // The size check matters because a field's text may be just a number, with no delimiter after
    // it.
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
      ++p_;
    }
    auto v = common::json::parse(t_.substr(start, p_ - start));
    return v ? std::move(*v) : boost::json::value();
  }

  void string(boost::json::string& out) {
    ++p_;
    // One allocation: the decoded text is never longer than the literal.
    std::size_t end = p_;
    for (;;) {
      end += scan::plain_ascii_run(t_.substr(end));
      while (t_[end] != '"' && t_[end] != '\\') ++end;
      if (t_[end] == '"') break;
      end += 2;
    }
    out.reserve(end - p_);
    for (;;) {
      // Finds the next quote or backslash; what lies before it is copied unchanged, then one
      // escape is decoded and the loop goes round. The literal "a\nb" adds a, a line feed, then b.
      std::size_t run = p_ + scan::plain_ascii_run(t_.substr(p_));
      while (t_[run] != '"' && t_[run] != '\\') ++run;
      out.append(t_.substr(p_, run - p_));
      p_ = run + 1;
      if (t_[run] == '"') return;
      unsigned cp = 0;
      scan::escape(t_, p_, cp);  // the reader checked it
      scan::append_utf8(out, cp);
    }
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

StructReader::StructReader(std::string_view text, std::string_view struct_name,
                           std::initializer_list<std::string_view> fields)
    : text_(text), struct_name_(struct_name), names_(fields), spans_(fields.size()) {}

// Finds the line by counting line feeds from the start of the text. In [1,2], offset 3 gives
// column 4, while offset 5, the end, gives column 5. Empty text gives column 0.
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
  // The scan functions move pos_ themselves and return null on success, so after a failure pos_ is
  // already where the error is reported.
  if (const char* bad = scan::literal(text_, pos_, word)) return error_at(pos_, bad);
  return {};
}

common::Status StructReader::skip_number() {
  bool is_float;
  if (const char* bad = scan::number(text_, pos_, is_float)) return error_at(pos_, bad);
  return {};
}

common::Status StructReader::skip_string(std::string* decoded_key) {
  const std::size_t start = pos_;
  bool escaped = false;
  ++pos_;
  for (;;) {
    if (const char* bad = scan::string_run(text_, pos_)) return error_at(pos_, bad);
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
    unsigned cp;
    if (const char* bad = scan::escape(text_, pos_, cp)) return error_at(pos_, bad);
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
    case '[': return skip_array(depth, nullptr);
    // Nested objects record nothing, so an inner member that shares a field's name is not taken
    // for the field.
    case '{': return skip_object(depth, false);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return skip_number();
      return error_at(pos_, "expected value");
  }
}

// On entry pos_ is on the opening bracket, on success just past the closing one. item is called
// with pos_ on a character that is not white space, and must leave it just after what it read.
template <class Item>
common::Status StructReader::skip_sequence(char close, std::string_view eof, Item item) {
  ++pos_;
  skip_ws();
  if (at_end()) return error_at(pos_, eof);
  if (peek() == close) {
    ++pos_;
    return {};
  }
  for (;;) {
    skip_ws();
    if (at_end()) return error_at(pos_, eof);
    if (auto s = item(); !s) return s;
    skip_ws();
    if (at_end()) return error_at(pos_, eof);
    if (peek() == ',') {
      ++pos_;
      skip_ws();
      // Without this test, [1,] would reach item() and fail as a bad value rather than as a
      // trailing comma.
      if (!at_end() && peek() == close) return error_at(pos_, "trailing comma");
      continue;
    }
    if (peek() == close) {
      ++pos_;
      return {};
    }
    return error_at(pos_, close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
  }
}

common::Status StructReader::skip_array(int depth, std::size_t* count) {
  return skip_sequence(']', "EOF while parsing a list", [&]() -> common::Status {
    const std::size_t begin = pos_;
    if (auto s = skip_value(depth + 1); !s) return s;
    if (count != nullptr) {
      // Extra elements are counted but not stored: with two fields, [1,2,3] fills two spans and
      // leaves *count at 3 for the length error.
      if (*count < spans_.size()) spans_[*count] = Span{begin, pos_, true};
      ++*count;
    }
    return {};
  });
}

common::Status StructReader::skip_object(int depth, bool fields) {
  std::string key;
  return skip_sequence('}', "EOF while parsing an object", [&]() -> common::Status {
    if (peek() != '"') return error_at(pos_, "key must be a string");
    if (auto s = skip_string(fields ? &key : nullptr); !s) return s;
    Span* span = nullptr;
    if (fields) {
      const auto found = std::find(names_.begin(), names_.end(), key);
      if (found != names_.end()) span = &spans_[found - names_.begin()];
      // Checked before the value is read, so the error points just after the repeated key:
      // {"id":1,"id":2} fails at column 13.
      if (span != nullptr && span->present) {
        return error_at(pos_, "duplicate field `" + key + "`");
      }
    }
    skip_ws();
    if (at_end()) return error_at(pos_, "EOF while parsing an object");
    if (peek() != ':') return error_at(pos_, "expected `:`");
    ++pos_;
    skip_ws();
    const std::size_t begin = pos_;
    if (auto s = skip_value(depth + 1); !s) return s;
    if (span != nullptr) *span = Span{begin, pos_, true};
    return {};
  });
}

common::Status StructReader::read_object() {
  if (auto s = skip_object(0, true); !s) return s;
  object_end_ = pos_;
  return {};
}

common::Status StructReader::read_array() {
  std::size_t count = 0;
  if (auto s = skip_array(0, &count); !s) return s;
  object_end_ = pos_;
  // This runs before read() looks for trailing characters, so a wrong length is reported in
  // preference to them.
  if (count != spans_.size()) {
    const std::size_t n = spans_.size();
    return error_at(pos_, "invalid length " + std::to_string(count) + ", expected struct " +
                              std::string(struct_name_) + " with " + std::to_string(n) +
                              (n == 1 ? " element" : " elements"));
  }
  return {};
}

// Success does not mean that an object had every field; callers find an absent one with raw() and
// can report it with missing(). Clearing the spans lets read() run again without seeing its
// earlier finds as duplicates.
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
    // Objects and arrays were handled above, so this builds just a scalar for the message.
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

// Nothing is cached: each call builds the value anew from the field's slice of the text.
boost::json::value StructReader::parse(std::size_t i) const { return Builder(*raw(i)).value(); }

std::string StructReader::missing(std::size_t i) const {
  return "missing field `" + std::string(names_[i]) + "`" + position(object_end_);
}

std::string StructReader::invalid_type(std::size_t i, std::string_view expected) const {
  // The span's end is one past the value, so its last byte is at end - 1: for {"id":5} that is
  // offset 6, column 7.
  return "invalid type: " + describe(parse(i)) + ", expected " + std::string(expected) +
         position(spans_[i].end - 1);
}

std::string StructReader::describe(const boost::json::value& value) {
  // Numbers, booleans and strings show their content, while arrays and objects show just their
  // kind, so a large container cannot swell the message.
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
