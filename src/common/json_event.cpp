/*
 * Keeps a byte list apart from an event's other members and puts it back on output, either as a
 * JSON array in a tree or as text written straight from the bytes. Both forms rest on the
 * constructor dropping a member of the same key, so that key occurs once.
 */
#include "common/json_event.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "common/json.hpp"

namespace common::json {

Event::Event(boost::json::object members, std::string key, std::string bytes)
    : members_(std::move(members)), has_bytes_(true), bytes_key_(std::move(key)), bytes_(std::move(bytes)) {
  members_.erase(bytes_key_);
}

boost::json::object Event::object() const& {
  boost::json::object tree = members_;
  if (has_bytes_) tree[bytes_key_] = byte_array(bytes_);
  return tree;
}

// Moves the members out instead of copying them, so the event no longer holds them afterwards.
boost::json::object Event::object() && {
  boost::json::object tree = std::move(members_);
  if (has_bytes_) tree[bytes_key_] = byte_array(bytes_);
  return tree;
}

// Up to three digits and a comma per byte, plus two brackets: two bytes give 10, while "[104,105]"
// takes 9. The key is not counted.
std::size_t Event::bytes_text_bound() const { return has_bytes_ ? bytes_.size() * 4 + 2 : 0; }

void Event::write_to(std::string& out) const {
  // The members in ascending byte order of their keys, as write() puts them; the byte list
  // (no value) among them.
  struct Member {
    std::string_view key;
    const boost::json::value* value;
  };
  Member stack[16];
  std::vector<Member> heap;
  Member* order = stack;
  const std::size_t count = members_.size() + (has_bytes_ ? 1 : 0);
  // Up to 16 members are sorted without a heap allocation.
  if (count > std::size(stack)) {
    heap.resize(count);
    order = heap.data();
  }
  std::size_t n = 0;
  for (const auto& kv : members_) order[n++] = {kv.key(), &kv.value()};
  if (has_bytes_) order[n++] = {bytes_key_, nullptr};
  // string_view compares as unsigned bytes, a prefix first: the writer's order.
  std::sort(order, order + n, [](const Member& a, const Member& b) { return a.key < b.key; });
  out.push_back('{');
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(',');
    write_string(out, order[i].key);
    out.push_back(':');
    if (order[i].value != nullptr) {
      // Qualified because the member function write_to hides the namespace's one.
      common::json::write_to(out, *order[i].value);
    } else {
      write_byte_list(out, bytes_);
    }
  }
  out.push_back('}');
}

}  // namespace common::json
