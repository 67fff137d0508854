// Node.js for sessions about to open: callers that need it at the same time share one question
// and one installation, and none of them holds a thread of the runtime or of its blocking pool
// while the user decides.
#include "node_runtime/environment/provision.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_future.hpp>

#include "common/json.hpp"
#include "node_runtime/environment/environment.hpp"
#include "../support/thread_limit.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ne = node_runtime::environment;

// Nothing is created at either path here: the fake installer only hands kInstalled back as its
// result.
const fs::path kNodeDir = "/tmp/qvx-provision/runtime/node";
const fs::path kInstalled = kNodeDir / "node-v22.12.0-linux-x64/bin/node";

// The user: asked through the awaitable prompt, answers only when the test says so.
struct User {
  // The capacity of one buffers an answer sent before the coroutine reaches its receive, so the
  // test need not wait for the receiver itself.
  explicit User(asio::any_io_executor ex) : answers(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> answers;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> questions;

  // The send does not block and its result is dropped, so give one answer per question: a second
  // one sent while the first is still buffered would be lost.
  void answer(bool yes) { answers.try_send(boost::system::error_code{}, yes); }
  std::size_t asked() {
    std::lock_guard lock(mutex);
    return questions.size();
  }
};

// Parameters are taken by value because the coroutine suspends: its frame then owns the strings
// and keeps the user alive until the answer comes.
asio::awaitable<bool> ask(std::shared_ptr<User> user, std::string title, std::string message) {
  {
    // The inner scope ends the lock before the suspension. Holding it across co_await would block
    // asked() while the question is open and could unlock on a different thread.
    std::lock_guard lock(user->mutex);
    user->questions.emplace_back(std::move(title), std::move(message));
  }
  co_return co_await user->answers.async_receive(asio::use_awaitable);
}

// The events one caller's sink received.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> events;
  // The sink keeps a plain pointer to this inbox, so the inbox must stay at its address for as
  // long as a caller may still send.
  node_runtime::EventSink sink() {
    return node_runtime::EventSink(
        [this](boost::json::object event) -> common::Status {
          std::lock_guard lock(mutex);
          events.push_back(common::json::write(event));
          return {};
        },
        nullptr);
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// Compared as text, so key order matters: message stands before type although the fake installer
// sets type first. The wording must equal ne::kStatusMessage.
const std::string kStatus = R"({"message":"正在下载并校验 Node.js，请稍候…","type":"status"})";

// Fixture that replaces finding, asking and installing with fakes the test steers. The hooks
// capture the fixture, so each test builds its NodeProvision as a local, which is gone before the
// fixture's members are.
class Provision : public testing::Test {
 protected:
  Provision() : user_(std::make_shared<User>(rt_.executor())) {
    hooks_.find = [this](const fs::path&) -> std::optional<fs::path> {
      ++finds_;
      return found_;
    };
    hooks_.message = [](const fs::path& dir) -> common::Result<std::string> {
      return "下载到 " + dir.string() + "？";
    };
    hooks_.ask = [user = user_](std::string title, std::string message) {
      return ask(user, std::move(title), std::move(message));
    };
    // Runs until the test fulfils finish_install_, holding its thread meanwhile. The status goes
    // out before installing_ is set, so a test woken by installing_ knows it was already sent.
    // Both promises work once: a second installation in one test would throw at set_value.
    hooks_.install = [this](const fs::path&,
                            const node_runtime::EventSink& sink) -> common::Result<fs::path> {
      ++installs_;
      boost::json::object status;
      status["type"] = "status";
      status["message"] = ne::kStatusMessage;
      (void)sink.send(std::move(status));
      installing_.set_value();
      finish_install_.get_future().wait();
      // Read only after the wait, so a test may replace the result up to the moment it fulfils
      // finish_install_.
      return install_result_;
    };
  }

  // Starts `count` callers at once; each gets its own inbox.
  std::vector<std::future<common::Status>> start(ne::NodeProvision& provision, std::size_t count) {
    std::vector<std::future<common::Status>> outcomes;
    for (std::size_t i = 0; i < count; ++i) {
      // Held by pointer so that growth of the vector, also by a later start() call, does not move
      // an inbox its sink refers to. Indexes run on across calls: after one caller, the next gets
      // inboxes_[1].
      auto& inbox = *inboxes_.emplace_back(std::make_unique<Inbox>());
      outcomes.push_back(
          asio::co_spawn(rt_.executor(), provision.ensure(kNodeDir, inbox.sink()), asio::use_future));
    }
    return outcomes;
  }

  // The condition is polled on the test's thread while the runtime works on others, so whatever it
  // reads must be locked or atomic, as asked() is.
  static void wait_until(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::yield();
  }

  // A blocking job submitted now completes: the pool has a free thread.
  int blocking_job() {
    // The runtime is passed as a parameter because parameters are copied into the coroutine frame,
    // while captures would stay in the lambda object.
    auto job = [](common::runtime::Runtime* rt) -> asio::awaitable<int> {
      auto seven = [] { return 7; };
      co_return co_await common::runtime::blocking(*rt, std::move(seven));
    };
    return asio::co_spawn(rt_.executor(), job(&rt_), asio::use_future).get();
  }

  // Declared first because user_ is built from its executor. The blocking pool is kept at two
  // threads so that callers holding one each would soon exhaust it.
  common::runtime::Runtime rt_{2, 2};
  std::shared_ptr<User> user_;
  ne::NodeProvision::Hooks hooks_;
  // Empty means no Node.js is found, which leads a caller on to the question.
  std::optional<fs::path> found_;
  std::atomic<int> finds_{0}, installs_{0};
  std::promise<void> installing_, finish_install_;
  common::Result<fs::path> install_result_ = kInstalled;
  std::vector<std::unique_ptr<Inbox>> inboxes_;
};

TEST_F(Provision, ManyCallersShareOneQuestionWithoutHoldingThePool) {
  ne::NodeProvision provision(hooks_, &rt_);
  constexpr std::size_t kCallers = 24;  // far more than the pool's two threads
  auto outcomes = start(provision, kCallers);
  // Both conditions are needed: the pool is to be tried with all 24 callers waiting and the
  // question open.
  wait_until([&] { return provision.waiting() == kCallers && user_->asked() == 1; });

  EXPECT_EQ(blocking_job(), 7);

  user_->answer(true);
  // From here the installer is known to occupy its thread, which the next check depends on.
  installing_.get_future().wait();
  EXPECT_EQ(blocking_job(), 7);  // the installation holds one of the two
  finish_install_.set_value();
  for (auto& outcome : outcomes) EXPECT_TRUE(outcome.get());

  EXPECT_EQ(user_->asked(), 1u);
  EXPECT_EQ(user_->questions[0].first, "本地代码运行环境");
  EXPECT_EQ(user_->questions[0].second, "下载到 " + kNodeDir.string() + "？");
  EXPECT_EQ(installs_.load(), 1);
  // The installer sends its status once, yet each of the 24 inboxes holds exactly one copy.
  for (const auto& inbox : inboxes_) EXPECT_EQ(inbox->received(), std::vector<std::string>{kStatus});
}

TEST_F(Provision, ARefusalIsEveryonesAnswerAndNothingIsInstalled) {
  ne::NodeProvision provision(hooks_, &rt_);
  auto outcomes = start(provision, 20);
  wait_until([&] { return provision.waiting() == 20 && user_->asked() == 1; });
  EXPECT_EQ(blocking_job(), 7);
  user_->answer(false);
  for (auto& outcome : outcomes) EXPECT_EQ(outcome.get(), std::unexpected(std::string(ne::kCancelled)));
  EXPECT_EQ(installs_.load(), 0);
  for (const auto& inbox : inboxes_) EXPECT_TRUE(inbox->received().empty());

  // The next caller is asked again.
  auto again = start(provision, 1);
  // The count is cumulative: one question from the 20 callers, one from this caller, so a refusal
  // is not remembered.
  wait_until([&] { return user_->asked() == 2; });
  user_->answer(false);
  EXPECT_EQ(again[0].get(), std::unexpected(std::string(ne::kCancelled)));
}

TEST_F(Provision, ACallerArrivingDuringTheInstallationWaitsForItAndIsTold) {
  ne::NodeProvision provision(hooks_, &rt_);
  auto first = start(provision, 1);
  wait_until([&] { return user_->asked() == 1; });
  user_->answer(true);
  installing_.get_future().wait();
  auto late = start(provision, 1);
  // The status was sent before this caller started, so its inbox can fill only if the provision
  // passes the earlier status on to late arrivals.
  wait_until([&] { return provision.waiting() == 2 && !inboxes_[1]->received().empty(); });
  // Set while the installer is still blocked; fulfilling the promise afterwards makes the new
  // value visible to its thread.
  install_result_ = common::fail("Node.js 安装包校验失败");
  finish_install_.set_value();
  EXPECT_EQ(first[0].get(), std::unexpected(std::string("Node.js 安装包校验失败")));
  EXPECT_EQ(late[0].get(), std::unexpected(std::string("Node.js 安装包校验失败")));
  EXPECT_EQ(user_->asked(), 1u);
  EXPECT_EQ(installs_.load(), 1);
  for (const auto& inbox : inboxes_) EXPECT_EQ(inbox->received(), std::vector<std::string>{kStatus});
}

TEST_F(Provision, NothingIsAskedWhenNodeIsInstalledOrTheQuestionCannotBePut) {
  found_ = fs::path("/usr/bin/node");
  {
    ne::NodeProvision provision(hooks_, &rt_);
    EXPECT_TRUE(start(provision, 1)[0].get());
  }
  found_.reset();
  // The text of the question cannot be made, so the caller gets this error and the ask hook is not
  // reached.
  hooks_.message = [](const fs::path&) -> common::Result<std::string> {
    return common::fail("设置文件无效");
  };
  {
    ne::NodeProvision provision(hooks_, &rt_);
    EXPECT_EQ(start(provision, 1)[0].get(), std::unexpected(std::string("设置文件无效")));
  }
  EXPECT_EQ(user_->asked(), 0u);
  EXPECT_EQ(installs_.load(), 0);
  // One search for each of the two provisions.
  EXPECT_EQ(finds_.load(), 2);
}

TEST_F(Provision, TheDefaultQuestionIsThePromptInstalledAtStartUp) {
  // The hooks are fetched on every call, so each call uses the prompt installed at that time. The
  // local question outlives its coroutine because get() waits for the end.
  auto ask_default = [](common::runtime::Runtime& rt) {
    auto question = ne::NodeProvision::default_hooks().ask;
    return asio::co_spawn(rt.executor(), question("本地代码运行环境", "m"), asio::use_future).get();
  };
  EXPECT_FALSE(ask_default(rt_));  // none installed: refused

  ne::set_consent_prompt([user = user_](std::string title, std::string message) {
    return ask(user, std::move(title), std::move(message));
  });
  // ask_default blocks until the answer arrives, so it needs a thread of its own while this one
  // gives the answer.
  auto answer = std::async(std::launch::async, ask_default, std::ref(rt_));
  wait_until([&] { return user_->asked() == 1; });
  user_->answer(true);
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(user_->questions[0].first, "本地代码运行环境");
  // The prompt is shared by the whole process; clearing it restores the state the first check
  // relies on and releases the user.
  ne::set_consent_prompt(nullptr);
}

// When the system refuses the process that tests a candidate (the task limit reached), nobody
// can tell whether a compatible Node.js is installed: the caller gets the system's text and
// no question is put. Once processes can start again, the Node.js that was there all along is
// found (this machine's, on the PATH) and still nothing is asked.
TEST_F(Provision, ATestTheSystemCannotStartIsNoMissingNode) {
  // The parent only starts the child and expects an empty report from it; the steps below run in
  // the child, so the task limit does not touch the parent.
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  // The real search takes the place of the counting fake; asking and installing stay fake, so
  // their counts still show whether they were reached.
  hooks_.find = ne::NodeProvision::default_hooks().find;
  const auto installed = ne::find_compatible(kNodeDir);
  ASSERT_TRUE(installed && *installed) << "no compatible Node.js on this machine's PATH";
  {
    ne::NodeProvision provision(hooks_, &rt_);
    thread_limit::allow(0);
    // The outcome is fetched before the limit is lifted, so the whole search runs under it.
    const auto refused = start(provision, 1)[0].get();
    thread_limit::allow(1000);
    EXPECT_EQ(refused, std::unexpected(common::os_error(EAGAIN)));
  }
  {
    ne::NodeProvision provision(hooks_, &rt_);
    EXPECT_TRUE(start(provision, 1)[0].get());
  }
  EXPECT_EQ(user_->asked(), 0u);
  EXPECT_EQ(installs_.load(), 0);
}

}  // namespace
