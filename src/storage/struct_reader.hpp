// Reads a few named members out of a JSON text without building the rest.
//
// The text must be one JSON value, followed by nothing but white space, that is an object
// or an array with exactly one element per field. Every part of the text is checked for
// JSON syntax, but members other than the named fields are only skipped. A named field
// that occurs twice in the object is an error; other repeated members are not. Errors
// read like those of common::json::parse ("duplicate field `id` at line 1 column 18",
// "invalid type: integer `5`, expected struct Identity at line 1 column 1",
// "invalid length 3, expected struct Identity with 2 elements at line 1 column 11").
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "common/result.hpp"

namespace storage {

class StructReader {
 public:
  // `struct_name` names the expected shape in errors ("Identity"); `fields` are the member
  // names in the order an array form gives them.
  StructReader(std::string_view text, std::string_view struct_name,
               std::initializer_list<std::string_view> fields);

  // Checks the whole text and finds the fields. Fails with the reader's error text.
  common::Status read();

  // The raw JSON text of field i, or nullopt when the object has no such member.
  std::optional<std::string_view> raw(std::size_t i) const;
  // The parsed value of field i, as common::json::parse reads it (present fields only,
  // after read() succeeded).
  boost::json::value parse(std::size_t i) const;

  // "missing field `<name>`" with the position of the end of the object.
  std::string missing(std::size_t i) const;
  // "invalid type: <what the value is>, expected <expected>" with the position of the
  // end of field i's value.
  std::string invalid_type(std::size_t i, std::string_view expected) const;

  // How serde-style messages describe a value: `integer `5``, `string "x"`, `null`, ...
  static std::string describe(const boost::json::value& value);

 private:
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool present = false;
  };

  std::unexpected<std::string> error_at(std::size_t offset, std::string_view what) const;
  std::string position(std::size_t offset) const;

  common::Status skip_value(int depth);
  common::Status skip_string(std::string* decoded_key);
  common::Status skip_number();
  common::Status skip_literal(std::string_view word);
  // Skips the array or object at pos_ whose members are at `depth` + 1. At the top,
  // skip_array records element i as field i and counts the elements in *count, and
  // skip_object (with `fields`) records the named members.
  common::Status skip_array(int depth, std::size_t* count);
  common::Status skip_object(int depth, bool fields);
  // The list syntax shared by both: `item` reads one element or member.
  template <class Item>
  common::Status skip_sequence(char close, std::string_view eof, Item item);
  common::Status read_object();
  common::Status read_array();
  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  std::string_view text_;
  std::string_view struct_name_;
  std::vector<std::string_view> names_;
  std::vector<Span> spans_;
  std::size_t pos_ = 0;
  std::size_t object_end_ = 0;
};

}  // namespace storage
