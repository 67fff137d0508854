#include "common/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace common::memory {

namespace asio = boost::asio;

void tune_allocator() {
  // Setting either one also turns the dynamic thresholds off.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapThreshold));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
}

std::uint64_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool give_back_now() { return ::malloc_trim(0) != 0; }

struct GiveBack::State {
  State(runtime::Runtime& runtime, Settings given)
      : rt(runtime), settings(given), strand(asio::make_strand(runtime.executor())), timer(strand) {}

  runtime::Runtime& rt;
  const Settings settings;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;  // used on the strand only
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> rounds{0};
};

namespace {

// The resident bytes not in use by any live block: free blocks the allocator keeps, plus what
// is no heap at all (code, stacks, mapped files), which changes little.
std::int64_t resident_not_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(resident_bytes()) -
         static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

asio::awaitable<void> watch(std::shared_ptr<GiveBack::State> state) {
  const auto slack = static_cast<std::int64_t>(state->settings.slack);
  std::optional<std::int64_t> mark;
  while (!state->stopped) {
    // One look at the allocator: it locks each arena in turn, so it runs on the blocking pool.
    auto look = [&state, &mark, slack] {
      // The first look gives back at once: what was left free before the watch began is no
      // mark to measure growth from.
      const std::int64_t idle = resident_not_in_use();
      if (mark && idle <= *mark + slack) {
        mark = std::min(*mark, idle);
        return;
      }
      give_back_now();
      mark = resident_not_in_use();
      ++state->rounds;
    };
    co_await runtime::blocking(state->rt, std::move(look));
    state->timer.expires_after(state->settings.period);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

GiveBack::GiveBack(runtime::Runtime& rt, Settings settings)
    : state_(std::make_shared<State>(rt, settings)) {
  asio::co_spawn(state_->strand, watch(state_), asio::detached);
}

GiveBack::~GiveBack() {
  state_->stopped = true;
  asio::post(state_->strand, [state = state_] { state->timer.cancel(); });
}

std::uint64_t GiveBack::rounds() const { return state_->rounds; }

}  // namespace common::memory
