/*
 * Holds an application exit until chat data is flushed, or until the user agrees to lose it.
 * request_exit starts one attempt and hands it to the page, with a watchdog behind it, or finishes
 * directly when there is no loaded page. Attempts end in finish_exit, or in storage_cancel_exit,
 * which asks the user and may call the attempt off. The flags in StorageState are shared by all
 * these paths, and the generation number tells late callbacks that their attempt is over.
 */
#include "storage/exit.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/runtime.hpp"

namespace storage {
namespace asio = boost::asio;

namespace {

// Starting from a resolved promise means that a synchronous throw in either branch also reaches
// the catch and becomes a cancel call, not just a rejected promise.
constexpr std::string_view kExitScript =
    "Promise.resolve().then(() => {\n"
    "  if (typeof window.__QVX_SQLITE_FLUSH__ === 'function') {\n"
    "    return window.__QVX_SQLITE_FLUSH__(__EXIT_GENERATION__);\n"
    "  }\n"
    "  return window.__QVX_INTERNALS__.invoke('storage_finish_exit', "
    "{ generation: __EXIT_GENERATION__ });\n"
    "}).catch((error) => window.__QVX_INTERNALS__.invoke('storage_cancel_exit', "
    "{ message: String(error), generation: __EXIT_GENERATION__ }));\n";

using Answer = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Calls the answer channel once; a dropped callback answers false.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<Answer> channel) : channel_(std::move(channel)) {}
  // The moved-from object is left with a null channel, so its destructor sends nothing.
  AnswerOnce(AnswerOnce&& other) noexcept : channel_(std::move(other.channel_)) {}
  AnswerOnce(const AnswerOnce&) = delete;
  ~AnswerOnce() { give(false); }
  void give(bool confirmed) {
    // Emptying the member first makes the first answer win: after give(true), the destructor's
    // give(false) finds no channel.
    if (auto channel = std::exchange(channel_, nullptr)) {
      channel->try_send(boost::system::error_code(), confirmed);
    }
  }

 private:
  std::shared_ptr<Answer> channel_;
};

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> watchdog(std::shared_ptr<StorageState> state,
                               std::shared_ptr<ExitHost> host, std::uint64_t generation,
                               bool handed_over, ExitTimings timings) {
  // A page that never received the script cannot answer, so the user is asked at once. Nobody
  // needs to stop this coroutine: storage_cancel_exit returns by itself when the attempt is
  // finished or its generation has passed.
  if (handed_over) co_await sleep_for(timings.page);
  co_await storage_cancel_exit(state, host, std::string(kExitTimeoutMessage), generation,
                               timings);
}

// The attempt without a main window or a page loaded in it: finish directly; a failed flush asks
// the user instead of leaving the exit held for good.
asio::awaitable<void> finish_without_window(std::shared_ptr<StorageState> state,
                                            std::shared_ptr<ExitHost> host,
                                            std::uint64_t generation, ExitTimings timings) {
  common::Status finished = co_await storage_finish_exit(state, host, generation, timings);
  if (!finished) {
    co_await storage_cancel_exit(state, host, finished.error(), generation, timings);
  }
}

}  // namespace

std::string exit_script(std::uint64_t generation) {
  std::string script(kExitScript);
  const std::string number = std::to_string(generation);
  constexpr std::string_view kPlaceholder = "__EXIT_GENERATION__";
  // For generation 7 each of the three placeholders becomes "7", and the search resumes behind the
  // inserted digits.
  for (auto at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at + number.size())) {
    script.replace(at, kPlaceholder.size(), number);
  }
  return script;
}

bool request_exit(const std::shared_ptr<StorageState>& state,
                  const std::shared_ptr<ExitHost>& host, ExitTimings timings) {
  if (state->exit_done.load()) return false;
  // The exchange lets only the first of several simultaneous requests start an attempt; the others
  // just report that one is under way.
  if (state->exit_requested.exchange(true)) return true;
  // fetch_add returns the old value, so the first attempt, counting from 0, is generation 1.
  const std::uint64_t generation = state->exit_generation.fetch_add(1) + 1;
  auto ex = common::runtime::global().executor();
  if (!host->has_main_window() || !host->main_page_loaded()) {
    asio::co_spawn(ex, finish_without_window(state, host, generation, timings), asio::detached);
    return true;
  }
  const bool handed_over = host->evaluate_in_main(exit_script(generation)).has_value();
  asio::co_spawn(ex, watchdog(state, host, generation, handed_over, timings), asio::detached);
  return true;
}

void page_gone(const std::shared_ptr<StorageState>& state, const std::shared_ptr<ExitHost>& host,
               ExitTimings timings) {
  // The attempt under way is carried on with its current generation, not restarted. With the
  // question already on screen, the user's answer decides.
  if (!state->exit_requested.load() || state->exit_done.load() ||
      state->cancel_prompt_open.load()) {
    return;
  }
  asio::co_spawn(common::runtime::global().executor(),
                 finish_without_window(state, host, state->exit_generation.load(), timings),
                 asio::detached);
}

asio::awaitable<common::Status> storage_finish_exit(std::shared_ptr<StorageState> state,
                                                    std::shared_ptr<ExitHost> host,
                                                    std::optional<std::uint64_t> generation,
                                                    ExitTimings timings) {
  Batch flush = flush_batch();
  BatchResult answer = co_await state->submit(std::move(flush));
  if (!answer) co_return common::fail(answer.error());
  for (const auto& reply : *answer) {
    if (!reply.ok) co_return common::fail(reply.error.value_or("退出前保存失败"));
  }
  // Checked after the flush because the attempt may have been called off while this coroutine
  // waited. A caller that passes no generation skips the check.
  if (generation && *generation != state->exit_generation.load()) {
    co_return common::fail(std::string("本次退出已取消"));
  }
  co_await finish_exit(state, host, timings);
  co_return common::Status();
}

asio::awaitable<void> storage_cancel_exit(std::shared_ptr<StorageState> state,
                                          std::shared_ptr<ExitHost> host,
                                          std::optional<std::string> message,
                                          std::optional<std::uint64_t> generation,
                                          ExitTimings timings) {
  if (!state->exit_requested.load() || state->exit_done.load()) co_return;
  if (generation && *generation != state->exit_generation.load()) co_return;
  // The watchdog and a failed flush can arrive together; the exchange lets one of them ask.
  if (state->cancel_prompt_open.exchange(true)) co_return;

  const bool has_main = host->has_main_window();
  if (has_main) host->present_main();
  ExitQuestion question{
      "退出前保存未完成",
      "聊天数据未能确认保存完成：" + message.value_or("未能完成聊天数据保存") +
          "\n退出可能丢失尚未保存的记录。是否仍然退出？",
      "仍然退出", "返回并保留记录"};
  // Room for one message, so an answer given before the receive below has started is kept.
  auto channel = std::make_shared<Answer>(co_await asio::this_coro::executor, 1);
  auto once = std::make_shared<AnswerOnce>(channel);
  host->ask(question, [once](bool confirmed) { once->give(confirmed); });
  // Leaves the callback as the only holder. If the host drops it unanswered, the destructor sends
  // false; with this reference kept, the wait would never end.
  once.reset();
  boost::system::error_code ec;
  const bool confirmed =
      co_await channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));

  if (!ec && confirmed) {
    co_await finish_exit(state, host, timings);
    co_return;
  }
  // Raised before the request flag is cleared, so that late calls from this attempt no longer
  // match when a new one can start. If it was 3, it becomes 4 and the next attempt gets 5.
  state->exit_generation.fetch_add(1);
  state->exit_requested.store(false);
  state->cancel_prompt_open.store(false);
  if (host->has_main_window()) (void)host->evaluate_in_main(std::string(kExitCancelledScript));
}

asio::awaitable<void> finish_exit(std::shared_ptr<StorageState> state,
                                  std::shared_ptr<ExitHost> host, ExitTimings timings) {
  // Makes a watchdog still sleeping for this attempt return without asking.
  state->exit_generation.fetch_add(1);
  // Shared, because the clean-up task may outlive this coroutine after a time-out.
  auto done = std::make_shared<std::atomic<bool>>(false);
  asio::post(common::runtime::global().blocking_pool(), [host, done] {
    // An exception must neither leave the pool's thread nor skip the store below, which would cost
    // the full waiting time.
    try {
      host->shutdown_sessions();
    } catch (...) {
    }
    done->store(true);
  });
  constexpr auto kStep = std::chrono::milliseconds(20);
  auto waited = std::chrono::milliseconds(0);
  // Counts steps rather than reading a clock: a limit of 50 ms allows three sleeps, at 0, 20 and
  // 40.
  while (!done->load() && waited < timings.sessions) {
    co_await sleep_for(kStep);
    waited += kStep;
  }
  if (!done->load()) std::fputs("项目进程清理超时，继续退出客户端\n", stderr);
  // Set before the host is told to exit, so that a request_exit triggered by that call returns
  // false instead of holding the exit again.
  state->exit_done.store(true);
  host->exit_application(0);
}

}  // namespace storage
