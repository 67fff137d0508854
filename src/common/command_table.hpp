// One style for the three command tables of the host: IPC commands, bridge methods and runtime
// actions. A table is a constant array of entries sorted by name, each a name and what handles
// it; `Handler` is the user's own (how the command runs, the parser of its parameters and the
// handler that takes the parsed request). Every user supplies its own answer for a name the
// table does not hold, and keeps its own texts.
//
// A parser reads the raw parameters once, at the edge, into the command's typed request; a
// failure is the text the command answers. The handler gets the request, never the raw value.
//
// Lookups are exact and case-sensitive byte comparisons; any thread may look up.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace common::commands {

template <class Handler>
struct Entry {
  std::string_view name;
  Handler handler;
};

// True when the names rise strictly in byte order: sorted, and no name twice.
template <class Handler>
constexpr bool well_formed(std::span<const Entry<Handler>> entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].name < entries[i].name)) return false;
  }
  return true;
}

template <class Handler, std::size_t N>
class Table {
 public:
  // `entries` must be well_formed; a table built in a constant expression fails to compile
  // otherwise. `unknown` handles every other name, the empty one included.
  constexpr Table(const std::array<Entry<Handler>, N>& entries, const Handler& unknown)
      : entries_(entries), unknown_(unknown) {
    if (!well_formed(std::span<const Entry<Handler>>(entries_))) {
      throw "command table: names must rise strictly in byte order";
    }
  }

  // The entry named `name`; null when the table has none.
  constexpr const Entry<Handler>* find(std::string_view name) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                     [](const Entry<Handler>& e, std::string_view n) { return e.name < n; });
    return it != entries_.end() && it->name == name ? &*it : nullptr;
  }

  // The handler of `name`, or the unknown-name handler.
  constexpr const Handler& handler(std::string_view name) const {
    const auto* entry = find(name);
    return entry != nullptr ? entry->handler : unknown_;
  }

  constexpr std::span<const Entry<Handler>> entries() const { return entries_; }
  constexpr const Handler& unknown() const { return unknown_; }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<Entry<Handler>, N> entries_;
  Handler unknown_;
};

}  // namespace common::commands
