// A request's "id" as a reply writes it back (json_request.hpp).
#include "common/json_as_sent.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace common::json {
namespace {

// Writes one valid JSON value (`text`, accepted by the ordinary reader, with no value nested
// too deep) in the compact form with sorted keys, its strings, numbers and literals as they
// stand in `text`.
//
// The objects of the value and their members are found first, as offsets into the text (two
// passes that count, one that records), each object's members are sorted there, and then the
// value is written in one pass that follows them: whatever the size or nesting of the value,
// each byte of it is read a fixed number of times, and the records (`Offset`s, three an object
// and two a member) are all that is held besides the text written.
template <class Offset>
class AsSent {
 public:
  explicit AsSent(std::string_view text) : text_(text) {}

  void write(std::string& out) {
    Count counted;
    walk(counted);
    if (counted.objects > 0) {
      objects_.resize(counted.objects);
      Measure measured{*this};
      restart(measured);
      // Each object's members are the block from its first to the next object's first.
      std::size_t first = 0;
      for (Object& o : objects_) {
        const std::size_t count = o.first;
        o.first = static_cast<Offset>(first);
        first += count;
      }
      members_.resize(first);
      Record recorded{*this};
      restart(recorded);
      for (std::size_t k = 0; k < objects_.size(); ++k) {
        const auto begin = members_.begin() + objects_[k].first;
        const auto end = members_.begin() + block_end(k);
        std::sort(begin, end, [this](const Member& a, const Member& b) { return before(a, b); });
      }
    }
    pos_ = 0;
    value(out);
  }

 private:
  struct Object {
    Offset at;     // its '{'
    Offset end;    // just past its '}'
    Offset first;  // its first member in members_ (while measured: its member count)
  };
  struct Member {
    Offset key;    // the key's opening quote
    Offset value;  // the first byte of its value
  };

  // ---- the passes that find objects and members ------------------------------------------

  // Goes over the value at pos_: each object opens with `visit.open(at)`, whose result is
  // handed to `visit.member` for each of its members and to `visit.close` at its end.
  template <class Visitor>
  void walk(Visitor& visit) {
    skip_ws();
    switch (text_[pos_]) {
      case '{': {
        auto object = visit.open(pos_);
        ++pos_;
        skip_ws();
        if (text_[pos_] == '}') {
          ++pos_;
        } else {
          do {
            const std::size_t key = pos_;
            skip_string();
            skip_ws();
            ++pos_;  // the colon
            skip_ws();
            visit.member(object, key, pos_);
            walk(visit);
          } while (!next('}'));
        }
        visit.close(object, pos_);
        return;
      }
      case '[':
        ++pos_;
        skip_ws();
        if (text_[pos_] == ']') {
          ++pos_;
          return;
        }
        do {
          walk(visit);
        } while (!next(']'));
        return;
      default:
        skip_scalar();
    }
  }

  template <class Visitor>
  void restart(Visitor& visit) {
    pos_ = 0;
    walk(visit);
  }

  // The number of objects.
  struct Count {
    std::size_t objects = 0;
    int open(std::size_t) {
      ++objects;
      return 0;
    }
    void member(int, std::size_t, std::size_t) {}
    void close(int, std::size_t) {}
  };

  // Each object's place and member count, in the order the objects open (their text's order).
  struct Measure {
    AsSent& self;
    std::size_t next = 0;
    std::size_t open(std::size_t at) {
      self.objects_[next] = Object{static_cast<Offset>(at), 0, 0};
      return next++;
    }
    void member(std::size_t k, std::size_t, std::size_t) { ++self.objects_[k].first; }
    void close(std::size_t k, std::size_t end) { self.objects_[k].end = static_cast<Offset>(end); }
  };

  // Each member in its object's block.
  struct Record {
    AsSent& self;
    std::size_t next = 0;
    std::size_t open(std::size_t) { return self.objects_[next++].first; }
    void member(std::size_t& slot, std::size_t key, std::size_t value) {
      self.members_[slot++] = Member{static_cast<Offset>(key), static_cast<Offset>(value)};
    }
    void close(std::size_t, std::size_t) {}
  };

  std::size_t block_end(std::size_t k) const {
    return k + 1 < objects_.size() ? objects_[k + 1].first : members_.size();
  }

  // ---- the order of keys -----------------------------------------------------------------

  // The bytes of the key whose opening quote stands at `at`, decoded as the Reader decodes
  // them (a lone surrogate escape as U+FFFD), one at a time.
  class KeyBytes {
   public:
    KeyBytes(std::string_view text, std::size_t pos) : text_(text), pos_(pos) {}
    // The next byte, or -1 at the end of the key.
    int next() {
      if (held_ < count_) return static_cast<unsigned char>(buffer_[held_++]);
      const char c = text_[pos_];
      if (c == '"') return -1;
      ++pos_;
      if (c != '\\') return static_cast<unsigned char>(c);
      unsigned cp;
      scan::escape(text_, pos_, cp, true);
      count_ = utf8::encode_to(cp, buffer_);
      held_ = 1;
      return static_cast<unsigned char>(buffer_[0]);
    }

   private:
    std::string_view text_;
    std::size_t pos_;
    char buffer_[4] = {};
    std::size_t count_ = 0;
    std::size_t held_ = 0;
  };

  // Compares the decoded keys of `a` and `b` in byte order: <0, 0 or >0.
  int compare_keys(const Member& a, const Member& b) const {
    // Byte for byte while neither has an escape.
    const char* p = text_.data() + a.key + 1;
    const char* q = text_.data() + b.key + 1;
    while (*p == *q && *p != '"' && *p != '\\') {
      ++p;
      ++q;
    }
    if (*p != '\\' && *q != '\\') {
      if (*p == *q) return 0;  // both ended
      if (*p == '"') return -1;
      if (*q == '"') return 1;
      return static_cast<unsigned char>(*p) < static_cast<unsigned char>(*q) ? -1 : 1;
    }
    KeyBytes x(text_, static_cast<std::size_t>(p - text_.data()));
    KeyBytes y(text_, static_cast<std::size_t>(q - text_.data()));
    for (;;) {
      const int p = x.next();
      const int q = y.next();
      if (p != q) return p < q ? -1 : 1;
      if (p < 0) return 0;
    }
  }

  // Ascending keys; of equal keys, the one written later comes later.
  bool before(const Member& a, const Member& b) const {
    const int c = compare_keys(a, b);
    return c != 0 ? c < 0 : a.key < b.key;
  }

  // ---- the writing -----------------------------------------------------------------------

  void value(std::string& out) {
    skip_ws();
    const std::size_t begin = pos_;
    switch (text_[pos_]) {
      case '[':
        return list(out);
      case '{':
        return object(out);
      default:
        skip_scalar();
        out.append(text_.substr(begin, pos_ - begin));
    }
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

  // The object at pos_, its members in the order sorted; pos_ ends past it.
  void object(std::string& out) {
    const auto found = std::lower_bound(
        objects_.begin(), objects_.end(), pos_,
        [](const Object& o, std::size_t at) { return o.at < at; });
    const std::size_t k = static_cast<std::size_t>(found - objects_.begin());
    const std::size_t end = block_end(k);
    out.push_back('{');
    bool first = true;
    for (std::size_t i = objects_[k].first; i < end; ++i) {
      const Member& m = members_[i];
      // Of a key given twice the last value stays, as in the Reader.
      if (i + 1 < end && compare_keys(m, members_[i + 1]) == 0) continue;
      if (!first) out.push_back(',');
      first = false;
      pos_ = m.key;
      skip_string();
      out.append(text_.substr(m.key, pos_ - m.key));
      out.push_back(':');
      pos_ = m.value;
      value(out);
    }
    out.push_back('}');
    pos_ = objects_[k].end;
  }

  // ---- small steps -----------------------------------------------------------------------

  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
      ++pos_;
    }
  }

  // Advances over the string at pos_.
  void skip_string() {
    ++pos_;
    for (;;) {
      scan::string_run(text_, pos_);
      if (text_[pos_] == '"') {
        ++pos_;
        return;
      }
      ++pos_;  // the backslash
      unsigned cp;
      scan::escape(text_, pos_, cp, true);
    }
  }

  // Advances over the string, number or literal at pos_.
  void skip_scalar() {
    switch (text_[pos_]) {
      case '"':
        skip_string();
        return;
      case 'n':
      case 't':
      case 'f':
        while (pos_ < text_.size() && text_[pos_] >= 'a' && text_[pos_] <= 'z') ++pos_;
        return;
      default: {
        bool is_float;
        scan::number(text_, pos_, is_float);
      }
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

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Object> objects_;  // in the order they open
  std::vector<Member> members_;  // each object's members together, in the objects' order
};

bool small_offsets(std::size_t bytes) { return bytes <= UINT32_MAX; }

}  // namespace

void write_as_sent(std::string& out, std::string_view value) {
  out.reserve(out.size() + value.size());
  if (small_offsets(value.size())) {
    AsSent<std::uint32_t>(value).write(out);
  } else {
    AsSent<std::size_t>(value).write(out);
  }
}

std::size_t as_sent_cost(std::size_t bytes, std::size_t objects, std::size_t members) {
  const std::size_t offset = small_offsets(bytes) ? sizeof(std::uint32_t) : sizeof(std::size_t);
  return bytes + offset * (3 * objects + 2 * members);
}

}  // namespace common::json
