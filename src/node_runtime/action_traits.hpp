// What the runtime's action table says of an action besides how it runs: the facts a caller
// of the runtime (the bridge, the page) acts on before or around the call. The table
// (dispatch.cpp) is the one place that gives them.
#pragma once

#include <cstdint>
#include <string_view>

namespace node_runtime {

// The most bytes of a file that an action answering bytes gives; a larger file is refused
// before a byte of it is read.
inline constexpr std::uint64_t kMaxAnswerBytes = std::uint64_t{256} << 20;

struct ActionTraits {
  // Ends the caller's client ("close"): its directory-access scope is cancelled when the call
  // is made, so that a write of that client waiting for a lock fails its scope check.
  bool closes = false;
  // Answers a file's bytes as a byte list of at most kMaxAnswerBytes bytes, as written text
  // (each byte at most four characters, "255,").
  bool answers_bytes = false;
  // Writes what it is given (a file's content, a folder): a client waits longer for it than
  // for a read.
  bool writes = false;

  friend constexpr bool operator==(const ActionTraits&, const ActionTraits&) = default;
};

// The traits of `action`; none for a name the table does not hold. Any thread; never blocks.
ActionTraits action_traits(std::string_view action);

}  // namespace node_runtime
