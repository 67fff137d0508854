// An event for a client: a JSON object one of whose members may be a list of byte values kept
// as the bytes themselves.
//
// Terminal output travels as {"bytes": [104, 105, ...], ...}: as a tree that is one JSON value
// (16 bytes, built and destroyed one by one) per byte, several times the cost of reading the
// bytes from the terminal. An Event keeps those bytes as they are; a sink that writes text
// writes the list straight from them (write_to() gives the text that write() gives for the
// same tree), and a sink that wants the tree gets it from object() or by conversion, built
// only there.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value_ref.hpp>

namespace common::json {

class Event {
 public:
  Event() = default;
  // An event that is only a tree (implicit: every object is an event).
  Event(boost::json::object members) : members_(std::move(members)) {}  // NOLINT(google-explicit-constructor)
  Event(std::initializer_list<std::pair<boost::json::string_view, boost::json::value_ref>> members) : members_(members) {}
  // `members` and the member `key` holding the list of the byte values of `bytes` (a member
  // of that name in `members` is replaced).
  Event(boost::json::object members, std::string key, std::string bytes);

  // The members other than the byte list.
  const boost::json::object& members() const { return members_; }
  // Whether a byte list is kept as bytes; its name and bytes.
  bool has_bytes() const { return has_bytes_; }
  const std::string& bytes_key() const { return bytes_key_; }
  const std::string& bytes() const { return bytes_; }

  // The event as a tree, the byte list as one integer from 0 to 255 per byte.
  boost::json::object object() const&;
  boost::json::object object() &&;
  // Sinks that take a tree take an event as they took the object before.
  operator boost::json::object() && { return std::move(*this).object(); }  // NOLINT(google-explicit-constructor)

  // Appends the event's JSON text: the same bytes as common::json::write(object()).
  void write_to(std::string& out) const;
  // An upper bound of what write_to() appends for the byte list (0 without one): room to
  // reserve before writing.
  std::size_t bytes_text_bound() const;

 private:
  boost::json::object members_;
  bool has_bytes_ = false;
  std::string bytes_key_;
  std::string bytes_;
};

}  // namespace common::json
