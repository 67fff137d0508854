/*
 * Lets coroutines that need Node.js at the same time share one question and one installation.
 * ensure() searches first and, when nothing is found, joins the current round or starts one; the
 * starter spawns run_round(), and it and the joiners suspend in wait() until finish() stores the
 * outcome and resumes them. The provision's mutex guards which round is current, and the round's
 * own mutex guards its phase, sinks and waiters; where both are held, the provision's is taken
 * first. A finished round stays referenced until a later caller replaces it.
 */
#include "node_runtime/environment/provision.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "node_runtime/environment/environment.hpp"

namespace node_runtime::environment {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

std::mutex g_prompt_mutex;
AsyncConsentPrompt g_prompt;

// Returns a copy, so the lock is not held while the question is open and replacing the prompt
// meanwhile does not destroy the one in use.
AsyncConsentPrompt installed_prompt() {
  std::lock_guard lock(g_prompt_mutex);
  return g_prompt;
}

boost::json::object status_event() {
  boost::json::object event;
  event["type"] = "status";
  event["message"] = kStatusMessage;
  return event;
}

}  // namespace

void set_consent_prompt(AsyncConsentPrompt prompt) {
  std::lock_guard lock(g_prompt_mutex);
  g_prompt = std::move(prompt);
}

// One question and the installation after it, shared by the callers that joined it.
struct NodeProvision::Round {
  // Moves forward only: asking, installing, done, or straight from asking to done when the
  // question fails or is refused.
  enum class Phase { asking, installing, done };

  // The phase the caller joined in, or nullopt when the round is over.
  std::optional<Phase> join(const EventSink& sink) {
    std::lock_guard lock(mutex);
    // Makes ensure() start a new round, so an earlier refusal or failure is not handed to a later
    // caller.
    if (phase == Phase::done) return std::nullopt;
    ++joined;
    if (phase == Phase::asking) sinks.push_back(sink);
    return phase;
  }

  // The sinks of the callers that joined while the question was open; later callers send
  // their own status event.
  std::vector<EventSink> start_installing() {
    // The phase change and the copy of the list share one lock: a caller is either in the list or
    // sees `installing`, so it neither misses the status event nor gets it twice.
    std::lock_guard lock(mutex);
    phase = Phase::installing;
    return sinks;
  }

  std::size_t waiting() {
    std::lock_guard lock(mutex);
    // `joined` is never decremented; with three callers this gives 3 until finish(), then 0.
    return phase == Phase::done ? 0 : joined;
  }

  void finish(common::Status result) {
    std::vector<std::move_only_function<void()>> resume;
    {
      // Setting `done` and taking the waiters under one lock means a later wait() sees the end and
      // does not queue itself in a list nobody will resume. The handlers run after unlocking,
      // since the resumed coroutines lock this mutex to read the outcome.
      std::lock_guard lock(mutex);
      phase = Phase::done;
      outcome = std::move(result);
      resume.swap(waiters);
    }
    for (auto& r : resume) r();
  }

  asio::awaitable<common::Status> wait() {
    auto init = [this](auto handler) {
      // The work guard keeps the coroutine's executor from running out of work while its handler
      // is parked in `waiters`.
      auto work = asio::make_work_guard(asio::get_associated_executor(handler));
      std::move_only_function<void()> resume = [handler = std::move(handler),
                                                work = std::move(work)]() mutable {
        auto ex = work.get_executor();
        // Posting resumes the coroutine on its own executor instead of inside the thread that
        // called finish().
        asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      };
      {
        std::lock_guard lock(mutex);
        // Checked under the lock finish() uses, so no wake-up is lost: either the handler is
        // queued before the end, or the end is seen and the handler is resumed at once below.
        if (phase != Phase::done) {
          waiters.push_back(std::move(resume));
          return;
        }
      }
      resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init),
                                                                          asio::use_awaitable);
    // Each waiter gets its own copy, because the outcome is shared by the whole round.
    std::lock_guard lock(mutex);
    co_return outcome;
  }

  std::mutex mutex;
  Phase phase = Phase::asking;
  std::size_t joined = 0;
  std::vector<EventSink> sinks;
  common::Status outcome;
  std::vector<std::move_only_function<void()>> waiters;
};

namespace {

using Round = NodeProvision::Round;

// Puts the question and installs after consent; finishes the round either way.
asio::awaitable<void> run_round(NodeProvision::Hooks hooks, common::runtime::Runtime* rt,
                                std::shared_ptr<Round> round, fs::path node_dir) {
  try {
    // Capturing by reference works because hooks and node_dir are by-value parameters, which live
    // in this coroutine's frame across the co_await.
    auto compose = [&hooks, &node_dir] { return hooks.message(node_dir); };
    auto message = co_await common::runtime::blocking(*rt, std::move(compose));
    if (!message) {
      round->finish(common::fail(message.error()));
      co_return;
    }
    bool consent = false;
    if (hooks.ask) {
      std::string title(kConsentTitle);
      consent = co_await hooks.ask(std::move(title), std::move(*message));
    }
    if (!consent) {
      round->finish(common::fail(std::string(kCancelled)));
      co_return;
    }
    // start_installing() runs while this sink is being built, so the phase has changed before the
    // installation begins. Results of the individual sinks are dropped, so one that fails does not
    // keep the event from the others.
    const EventSink everyone(
        [sinks = round->start_installing()](boost::json::object event) -> common::Status {
          for (const auto& sink : sinks) (void)sink.send(event);
          return {};
        },
        nullptr);
    auto install = [&hooks, &node_dir, &everyone] { return hooks.install(node_dir, everyone); };
    auto installed = co_await common::runtime::blocking(*rt, std::move(install));
    round->finish(installed ? common::Status{} : common::fail(installed.error()));
  } catch (const std::exception& e) {
    // asio::detached discards an exception, so without this handler one thrown by a hook would
    // leave every waiter suspended.
    round->finish(common::fail(common::err(e)));
  }
}

}  // namespace

NodeProvision::Hooks NodeProvision::default_hooks() {
  Hooks hooks;
  hooks.find = [](const fs::path& node_dir) { return find_compatible(node_dir); };
  hooks.message = [](const fs::path& node_dir) { return consent_message(node_dir); };
  hooks.ask = [](std::string title, std::string message) -> asio::awaitable<bool> {
    // The local copy keeps the prompt alive in the coroutine frame until its answer arrives.
    auto prompt = installed_prompt();
    if (!prompt) co_return false;
    co_return co_await prompt(std::move(title), std::move(message));
  };
  hooks.install = [](const fs::path& node_dir, const EventSink& sink) {
    InstallOptions options;
    options.ask = [](const std::string&, const std::string&) { return true; };  // asked before
    return install_node(node_dir, sink, options);
  };
  return hooks;
}

NodeProvision::NodeProvision(Hooks hooks, common::runtime::Runtime* rt)
    : hooks_(std::move(hooks)), rt_(rt != nullptr ? rt : &common::runtime::global()) {}

std::size_t NodeProvision::waiting() const {
  std::shared_ptr<Round> round;
  {
    std::lock_guard lock(mutex_);
    // Copying the pointer keeps the round alive after mutex_ is released, even if ensure()
    // replaces it meanwhile.
    round = current_;
  }
  return round != nullptr ? round->waiting() : 0;
}

asio::awaitable<common::Status> NodeProvision::ensure(fs::path node_dir, EventSink sink) {
  try {
    auto look = [this, &node_dir] { return hooks_.find(node_dir); };
    const auto found = co_await common::runtime::blocking(*rt_, std::move(look));
    // Not known to be missing: the question would offer a download nobody may need.
    if (!found) co_return common::fail(found.error());
    if (*found) co_return common::Status{};
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }

  std::shared_ptr<Round> round;
  Round::Phase phase = Round::Phase::asking;
  bool lead = false;
  {
    // Joining and replacing happen under one lock, so of two callers arriving together the first
    // creates the round and the second joins it.
    std::lock_guard lock(mutex_);
    if (current_ != nullptr) {
      if (auto joined = current_->join(sink)) {
        round = current_;
        phase = *joined;
      }
    }
    // Still null when there was no round or when the last one is done.
    if (round == nullptr) {
      current_ = round = std::make_shared<Round>();
      // A new round is in the asking phase, so join() returns a value here.
      phase = *round->join(sink);
      lead = true;
    }
  }
  if (lead) {
    auto ex = co_await asio::this_coro::executor;
    // Runs as a coroutine of its own, so the starter waits for the outcome like the joiners. The
    // hooks and the path are copied into it.
    asio::co_spawn(ex, run_round(hooks_, rt_, round, node_dir), asio::detached);
  }
  // `phase` is the one this caller joined in; a caller that joined during the question is served
  // by the round's own sink list.
  if (phase == Round::Phase::installing) {
    // The installation's status event went out before this caller came.
    auto announce = [&sink] { (void)sink.send(status_event()); };
    co_await common::runtime::blocking(*rt_, std::move(announce));
  }
  // The local `round` pointer keeps the object alive while wait() is suspended. If the round ended
  // during the announcement, wait() finishes without queueing.
  co_return co_await round->wait();
}

}  // namespace node_runtime::environment
