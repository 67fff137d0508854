// The JSON readers (json.hpp, json_request.hpp): strict and ordinary text, request frames.
#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "common/json_as_sent.hpp"
#include "common/json_request.hpp"
#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace common::json {
namespace {

// Texts this long are first measured (shape()), so that every list and object is made with
// room for exactly its members: grown element by element, a list of small numbers held up to
// one and a half times its room at each step, and both blocks while it moved.
constexpr std::size_t kMeasuredText = 64 * 1024;

// Whether the key whose text between its quotes is `raw` reads as "id".
bool id_key(std::string_view raw) {
  if (raw == "id") return true;
  if (raw.size() > 12 || raw.find('\\') == std::string_view::npos) return false;  // "\u0069\u0064"
  char decoded[12];
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < raw.size() && n + 4 <= sizeof decoded;) {
    if (raw[pos] != '\\') {
      decoded[n++] = raw[pos++];
      continue;
    }
    ++pos;
    unsigned cp;
    if (scan::escape(raw, pos, cp, true) != nullptr) return false;
    n += utf8::encode_to(cp, decoded + n);
  }
  return std::string_view(decoded, n) == "id";
}

// What a structural pass over `text` finds, without allocating anything but `sizes`: the
// member count of every list and object a parse builds, in the order they open (when `sizes`
// is given), and an estimate of the bytes a parse allocates, never below it. The pass keeps a
// fixed amount of state: the lists and objects a parse builds (a value inside at most
// kMaxDepth of them) are measured on a stack of kMaxDepth + 1 entries, and those inside more,
// which a parse checks without building them, are only counted. Malformed text gives figures
// that are only hints; the reader reports its errors.
std::size_t shape(std::string_view text, std::vector<std::uint32_t>* sizes) {
  // What the values of a parse cost: each a 16-byte slot, a member of an object its entry and
  // key, a string or key its bytes and a header, a list or object its header (one nested too
  // deep, a byte of the reader's stack of closing brackets).
  constexpr std::size_t kSlot = sizeof(boost::json::value);
  constexpr std::size_t kMember = sizeof(boost::json::key_value_pair) + 16;
  constexpr std::size_t kHeader = 32;
  struct Open {
    std::size_t index;
    std::size_t commas;
    bool any;
    bool object;
  };
  std::array<Open, kMaxDepth + 1> open;
  std::size_t depth = 0;   // entries of `open` in use
  std::size_t deeper = 0;  // lists and objects open inside the innermost of them
  std::size_t cost = kSlot;
  // A member "id" of the top-level object: its text as a reply writes it back (as_sent_cost),
  // and room for one more copy of it, text and value, that the request's holder may make.
  bool key_next = false;  // the top-level object's next string is a key
  bool id_next = false;   // the next value is an "id"
  bool in_id = false;
  std::size_t id_begin = 0;
  std::size_t id_tree = 0;  // `cost` when the id began
  std::size_t id_objects = 0;
  std::size_t id_members = 0;
  std::size_t ids = 0;  // the cost of the ids read
  const auto top_level = [&] { return depth == 1 && open[0].object; };
  const auto end_id = [&](std::size_t end) {
    const std::size_t bytes = end - id_begin;
    ids += as_sent_cost(bytes, id_objects, id_members) + bytes + (cost - id_tree);
    in_id = false;
  };
  const auto note_value = [&](std::size_t at) {
    if (deeper == 0 && depth > 0) open[depth - 1].any = true;
    if (id_next) {
      id_next = false;
      in_id = true;
      id_begin = at;
      id_tree = cost;
      id_objects = 0;
      id_members = 0;
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"': {
        std::size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        if (key_next && top_level()) {
          key_next = false;
          open[0].any = true;
          id_next = id_key(text.substr(i + 1, std::min(j, text.size()) - i - 1));
        } else {
          note_value(i);
        }
        cost += (j - i) + kHeader;
        i = j;
        break;
      }
      case '[':
      case '{':
        note_value(i);
        cost += kHeader;
        if (text[i] == '{' && in_id) ++id_objects;
        if (deeper > 0 || depth == open.size()) {
          ++deeper;
          break;
        }
        if (sizes != nullptr) sizes->push_back(0);
        open[depth++] = Open{sizes != nullptr ? sizes->size() - 1 : 0, 0, false, text[i] == '{'};
        key_next = top_level();
        break;
      case ']':
      case '}':
        if (deeper > 0) {
          --deeper;
        } else if (depth > 0) {
          if (in_id && top_level()) end_id(i);
          const Open o = open[--depth];
          const std::size_t n = o.any ? o.commas + 1 : 0;
          cost += n * (o.object ? kMember : kSlot);
          if (o.object && in_id) id_members += n;
          if (sizes != nullptr) (*sizes)[o.index] = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
        }
        break;
      case ',':
        if (deeper == 0 && depth > 0) {
          ++open[depth - 1].commas;
          if (top_level()) {
            if (in_id) end_id(i);
            key_next = true;
          }
        }
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        break;
      default:
        note_value(i);
    }
  }
  // Lists and objects never closed: count what they hold so far.
  for (std::size_t d = 0; d < depth; ++d) {
    cost += (open[d].commas + 1) * (open[d].object ? kMember : kSlot);
  }
  if (in_id) end_id(text.size());
  return cost + ids;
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
        if (closers.empty()) return {};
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
    write_as_sent(request.id, *id);
  }
  return request;
}

std::size_t parse_cost(std::string_view text) { return shape(text, nullptr); }

}  // namespace common::json
