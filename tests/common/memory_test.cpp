#include "common/memory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../support/memory.hpp"
#include "../support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::kMiB;

// Blocks of `size` bytes, each written to (so resident), freed with the value.
struct Blocks {
  std::vector<std::unique_ptr<char[]>> blocks;
  Blocks(std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      blocks.emplace_back(new char[size]);
      std::memset(blocks.back().get(), 1, size);
    }
  }
};

// A large frame, then a smaller one: with the allocator's dynamic thresholds the first raises
// them to its size, so the second comes from the heap and stays resident after its free. With
// the thresholds fixed, both are mapped on their own and go back as they are freed.
TEST(Allocator, AFreedLargeFrameGoesBackAtOnce) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  common::memory::tune_allocator();
  { Blocks first(1, 24 * kMiB); }
  const auto before = test_support::resident_bytes();
  Blocks second(1, 16 * kMiB);
  second.blocks.clear();
  EXPECT_LE(test_support::resident_bytes(), before + 8 * kMiB)
      << (test_support::resident_bytes() - before) / kMiB << " MiB kept after the frame was freed";
}

// Threads leave 256 MiB free in the middle of their arenas (the last block of each stays, so
// no arena can shrink from its top): once GiveBack sees the process grown past its slack, the
// free pages go back to the system while the blocks still in use stay intact.
TEST(Allocator, FreeMemoryThreadsLeftGoesBackOnceTheirWorkEnds) {
  if (!test_support::kResidentSizeIsOurs) {
    GTEST_SKIP() << "under a sanitizer the resident size is not the program's own";
  }
  // The watch starts before the work, and after it: memory left free before its first look goes
  // back too (a busy machine can delay that look past the work).
  for (const bool watch_first : {true, false}) {
    SCOPED_TRACE(watch_first ? "watch started first" : "watch started after the work");
    common::runtime::Runtime rt(2, 2);
    std::optional<common::memory::GiveBack> give_back;
    if (watch_first)
      give_back.emplace(rt, common::memory::GiveBack::Settings{.period = 20ms, .slack = 32 * kMiB});
    const auto before = test_support::resident_bytes();

    constexpr int kThreads = 4;
    constexpr std::size_t kBlock = 64 << 10;  // below every mapping threshold
    std::vector<std::unique_ptr<char[]>> kept;
    std::mutex kept_mutex;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        Blocks work(64 * kMiB / kBlock, kBlock);
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::move(work.blocks.back()));
        work.blocks.pop_back();
      });
    }
    for (auto& thread : threads) thread.join();
    if (!watch_first)
      give_back.emplace(rt, common::memory::GiveBack::Settings{.period = 20ms, .slack = 32 * kMiB});

    const bool back = test_support::poll_within(test_support::scaled(30s), [&] {
      return give_back->rounds() >= 1 && test_support::resident_bytes() <= before + 48 * kMiB;
    });
    EXPECT_TRUE(back) << (test_support::resident_bytes() - before) / kMiB
                      << " MiB more than before the threads' work";
    EXPECT_GE(give_back->rounds(), 1u);
    for (const auto& block : kept) {
      EXPECT_EQ(block[0], 1);
      EXPECT_EQ(block[kBlock - 1], 1);
    }
  }
}

}  // namespace
