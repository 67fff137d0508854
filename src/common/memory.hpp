// Memory the allocator holds for the process, and giving it back to the system once work that
// needed it has ended.
//
// glibc's malloc keeps what the program frees: an arena per thread that allocated (up to eight
// per processor), whose free pages stay resident until reused, and a threshold above which a
// block is mapped on its own that rises, by default, to the size of the largest such block
// freed so far (up to 32 MiB), so that after one large frame every later frame of that size
// comes from, and stays in, an arena. A host that serves frames of megabytes from many threads
// thus keeps its peak for good. tune_allocator() fixes the thresholds; GiveBack returns free
// pages in the middle of the arenas, which no threshold reaches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/runtime.hpp"

namespace common::memory {

// Blocks of this size or more are mapped on their own and unmapped when freed. Lower, every
// megabyte-sized string would be mapped and faulted in afresh each time it is made (a 256 KiB
// threshold made the JSON writer's 1 MiB document fourteen times slower).
inline constexpr std::size_t kMapThreshold = std::size_t{4} << 20;
// Free memory at the top of an arena beyond this goes back to the system when a block is freed.
inline constexpr std::size_t kTrimThreshold = std::size_t{8} << 20;

// Fixes the allocator's thresholds (kMapThreshold, kTrimThreshold) instead of its dynamic
// ones. Call it first in main(), while the process has one thread. A setting the allocator
// refuses is left as it was.
void tune_allocator();

// The process's resident size in bytes (/proc/self/statm); 0 when it cannot be read.
std::uint64_t resident_bytes();

// Gives the pages of every free block of every arena back to the system (malloc_trim).
// Blocking (it walks every arena under its lock): call it on the blocking pool, never on an io
// thread. Whether anything was given back.
bool give_back_now();

// Watches from a runtime what the allocator keeps: every `period` it compares the process's
// resident size with the bytes of its live blocks, and when the resident bytes not in use have
// grown by more than `slack` since the last time memory was given back (or since the watch
// began), give_back_now() runs. So once work ends, the free memory it left beyond `slack` goes
// back within about one period, while a steady load that reuses its memory costs one look per
// period (a read of /proc and of the arenas' statistics, on the runtime's blocking pool).
//
// The watch ends when the value is destroyed or the runtime stops. Construct and destroy it
// on any thread except the runtime's io threads.
class GiveBack {
 public:
  struct Settings {
    std::chrono::milliseconds period = std::chrono::seconds(5);
    std::uint64_t slack = std::uint64_t{32} << 20;
  };

  GiveBack(runtime::Runtime& rt, Settings settings);
  ~GiveBack();
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;

  // How often memory was given back so far.
  std::uint64_t rounds() const;

  // What the watch's task shares with the value.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace common::memory
