// A request's "id" as a reply writes it back (json_request.hpp).
#include "common/json_as_sent.hpp"

#include <algorithm>
#include <vector>

#include "common/json_scan.hpp"

namespace common::json {
namespace {

// Writes one valid JSON value (`text`, accepted by the ordinary reader, with no value nested
// too deep) in the compact form with sorted keys, its strings, numbers and literals as they stand in `text`.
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

void write_as_sent(std::string& out, std::string_view value) { AsSent(value).write(out); }

}  // namespace common::json
