#include "node_runtime/watcher/watcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "../support/thread_limit.hpp"
#include "common/workers.hpp"
#include "fixture.hpp"
#include "node_runtime/dispatch.hpp"
#include "node_runtime/sessions/session.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace watcher = node_runtime::watcher;
using runtime_fixture::show;
using runtime_fixture::Tree;
using namespace std::chrono_literals;

// One line per change: type, path and, for files, the content ("=text"), its size or "null".
std::string shown(const json::array& changes) {
  std::string out;
  for (const auto& item : changes) {
    const auto& change = item.as_object();
    EXPECT_EQ(change.at("mtime"), 0);
    EXPECT_EQ(change.at("ino"), 0);
    out += std::string(change.at("type").as_string()) + " " + std::string(change.at("path").as_string());
    if (const auto* buffer = change.if_contains("buffer")) {
      if (buffer->is_null()) {
        out += " null";
      } else if (buffer->as_array().size() <= 16) {
        out += " =";
        for (const auto& byte : buffer->as_array()) out.push_back(static_cast<char>(byte.as_int64()));
      } else {
        out += " " + std::to_string(buffer->as_array().size()) + "B";
      }
    }
    out += "\n";
  }
  return out;
}

void make_old(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - 1h);
}

class Watching : public ::testing::Test {
 protected:
  fs::path root() const { return tree_.root(); }
  std::string poll() { return shown(poller_->poll()); }
  void start(watcher::Options options = {}) { poller_.emplace(root(), std::move(options)); }
  Tree tree_;
  std::optional<watcher::Poller> poller_;
};

TEST_F(Watching, FilesAreAddedChangedAndRemoved) {
  start();
  EXPECT_EQ(poll(), "");
  Tree::write(root() / "a.txt", "hi");
  EXPECT_EQ(poll(), "add_file /workspace/a.txt =hi\n");
  EXPECT_EQ(poll(), "");
  Tree::write(root() / "a.txt", "hello");
  EXPECT_EQ(poll(), "change /workspace/a.txt =hello\n");
  fs::remove(root() / "a.txt");
  EXPECT_EQ(poll(), "remove_file /workspace/a.txt\n");
}

TEST_F(Watching, FoldersComeBeforeTheirFilesAndGoBeforeThem) {
  Tree::write(root() / "old" / "kept.txt", "k");
  make_old(root() / "old");
  start();
  Tree::write(root() / "dir" / "file.txt", "x");
  Tree::write(root() / "old" / "new.txt", "n");
  EXPECT_EQ(poll(),
            "add_dir /workspace/dir null\n"
            "add_dir /workspace/old null\n"
            "add_file /workspace/old/new.txt =n\n"
            "add_file /workspace/dir/file.txt =x\n");
  fs::remove_all(root() / "dir");
  EXPECT_EQ(poll(), "remove_dir /workspace/dir\nremove_file /workspace/dir/file.txt\n");
}

TEST_F(Watching, OrderIsByPathLengthThenAdditionsBeforeRemovals) {
  Tree::write(root() / "bb", "1");
  Tree::write(root() / "long-name.txt", "1");
  start();
  fs::remove(root() / "bb");
  fs::remove(root() / "long-name.txt");
  Tree::write(root() / "aa", "2");
  Tree::write(root() / "zz", "3");
  Tree::write(root() / "c", "4");
  EXPECT_EQ(poll(),
            "add_file /workspace/c =4\n"
            "add_file /workspace/aa =2\n"
            "add_file /workspace/zz =3\n"
            "remove_file /workspace/bb\n"
            "remove_file /workspace/long-name.txt\n");
}

TEST_F(Watching, ReplacingAFileByAFolderAndBack) {
  Tree::write(root() / "thing", "file");
  Tree::write(root() / "other" / "x", "x");
  start();
  fs::remove(root() / "thing");
  fs::create_directory(root() / "thing");
  fs::remove_all(root() / "other");
  Tree::write(root() / "other", "now a file");
  EXPECT_EQ(poll(),
            "change /workspace/other =now a file\n"
            "add_dir /workspace/thing null\n"
            "remove_file /workspace/other/x\n");
}

// The rule at a size a Debug build reads quickly (every byte of content is a JSON number): a
// file of exactly the limit carries its bytes, one byte more carries null. The limit the
// runtime uses is 32 MiB.
TEST_F(Watching, ContentUpTo32MiB) {
  static_assert(watcher::kMaxContentBytes == 32u << 20);
  EXPECT_EQ(watcher::Options{}.max_content_bytes, watcher::kMaxContentBytes);
  watcher::Options options;
  options.max_content_bytes = 64 << 10;
  start(options);
  Tree::write(root() / "exact.bin", std::string(options.max_content_bytes, 'e'));
  EXPECT_EQ(poll(), "add_file /workspace/exact.bin 65536B\n");
  Tree::write(root() / "over.bin", std::string(options.max_content_bytes + 1, 'o'));
  EXPECT_EQ(poll(), "add_file /workspace/over.bin null\n");
}

TEST_F(Watching, WithoutContentEveryBufferIsNull) {
  watcher::Options options;
  options.include_content = false;
  start(options);
  Tree::write(root() / "a.txt", "hi");
  fs::create_directory(root() / "d");
  EXPECT_EQ(poll(), "add_dir /workspace/d null\nadd_file /workspace/a.txt null\n");
}

TEST_F(Watching, ExcludedNamesAtAnyDepth) {
  start();
  Tree::write(root() / "src" / "lib" / "node_modules" / "dep" / "index.js", "x");
  Tree::write(root() / ".git" / "HEAD", "ref");
  Tree::write(root() / "src" / "node_modules.txt", "kept");
  EXPECT_EQ(poll(),
            "add_dir /workspace/src null\n"
            "add_dir /workspace/src/lib null\n"
            "add_file /workspace/src/node_modules.txt =kept\n");

  watcher::Options everything;
  everything.excludes.clear();
  start(everything);
  Tree::write(root() / "src" / "lib" / "node_modules" / "dep" / "more.js", "y");
  EXPECT_EQ(poll(),
            "add_dir /workspace/src/lib/node_modules/dep null\n"
            "add_file /workspace/src/lib/node_modules/dep/more.js =y\n");

  watcher::Options custom;
  custom.excludes = {"dist"};
  start(custom);
  Tree::write(root() / "a" / "dist" / "out.js", "z");
  Tree::write(root() / "a" / "ok.js", "ok");
  EXPECT_EQ(poll(), "add_dir /workspace/a null\nadd_file /workspace/a/ok.js =ok\n");
}

TEST_F(Watching, MarkersAndLinksNeverAppear) {
  start();
  Tree::write(root() / ".DS_Store", "x");
  Tree::write(root() / ".quorvane-initialized", "");
  Tree::write(root() / ".desktop-runtime-approved", "");
  Tree::write(root() / "sub" / ".DS_Store", "x");
  Tree::write(tree_.outside() / "secret.txt", "secret");
  fs::create_symlink(tree_.outside() / "secret.txt", root() / "file-link");
  fs::create_directory_symlink(tree_.outside(), root() / "dir-link");
  fs::create_symlink("missing", root() / "dangling");
  EXPECT_EQ(poll(), "add_dir /workspace/sub null\n");
}

TEST_F(Watching, SpecialFilesGiveNoContentAndNeverBlock) {
  start();
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(poll(), "add_file /workspace/pipe null\n");
}

// The tree changes between the scan and the reading of content: what is read then must still
// be a regular file reached without a link.
TEST_F(Watching, EntriesSwappedAfterTheScanYieldNoContent) {
  Tree::write(tree_.outside() / "secret.txt", "secret");
  Tree::write(tree_.outside() / "f.txt", "outside");
  Tree::write(root() / "plain.txt", "plain!");
  fs::create_symlink(tree_.outside() / "secret.txt", root() / "a.txt");
  fs::create_directory_symlink(tree_.outside(), root() / "d");
  ASSERT_EQ(::mkfifo((root() / "fifo.txt").c_str(), 0600), 0);
  // What a scan made a moment earlier saw: four regular files of six bytes.
  const watcher::Fingerprint file{std::pair<std::int64_t, std::int64_t>(1, 0), 6, false};
  const watcher::Snapshot after{{"a.txt", file}, {"d/f.txt", file}, {"fifo.txt", file}, {"plain.txt", file}};
  EXPECT_EQ(shown(watcher::changes(root(), {}, after, {})),
            "add_file /workspace/a.txt null\n"
            "add_file /workspace/d/f.txt null\n"
            "add_file /workspace/fifo.txt null\n"
            "add_file /workspace/plain.txt =plain!\n");
}

// At a smaller scale than the runtime's (a budget of 32 KiB, files of 8 KiB; the runtime's
// budget is 32 MiB): of six files that each fit the largest content, four carry their bytes.
TEST_F(Watching, ContentOfOnePollStaysWithinTheBudget) {
  EXPECT_EQ(watcher::Options{}.content_budget, watcher::kContentBudget);
  constexpr std::size_t kEight = 8u << 10;
  watcher::Options options;
  options.content_budget = 4 * kEight;
  options.max_content_bytes = 2 * kEight;
  start(options);
  for (int i = 0; i < 6; ++i) Tree::write(root() / ("big" + std::to_string(i) + ".bin"), std::string(kEight, 'b'));
  const json::array changes = poller_->poll();
  ASSERT_EQ(changes.size(), 6u);
  std::uint64_t sent = 0;
  int with_content = 0;
  for (const auto& change : changes) {
    const auto& buffer = change.at("buffer");
    if (buffer.is_null()) continue;
    ++with_content;
    ASSERT_EQ(buffer.as_array().size(), kEight);
    sent += kEight;
  }
  EXPECT_EQ(with_content, 4);
  EXPECT_LE(sent, options.content_budget);

  // Once the budget is spent, smaller files later in the order still fit what is left.
  watcher::Options small;
  small.content_budget = 10;
  start(small);
  Tree::write(root() / "a", "123456");
  Tree::write(root() / "bb", "123456");
  Tree::write(root() / "ccc", "1234");
  EXPECT_EQ(poll(), "add_file /workspace/a =123456\nadd_file /workspace/bb null\nadd_file /workspace/ccc =1234\n");
}

TEST_F(Watching, DeepTreesAndOddNames) {
  // Deeper than the descriptors a walk keeps open, with folders to come back to on the way up.
  fs::path deep = root();
  for (int i = 0; i < 20; ++i) {
    deep /= "d" + std::to_string(i);
    Tree::write(deep / "f", "f");
  }
  const auto seen = watcher::snapshot(root(), {});
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_TRUE(seen.contains("d0/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/d13/d14/d15/d16/d17/d18/d19/f"));
  EXPECT_TRUE(seen.contains("d0/f"));

  fs::remove_all(root() / "d0");
  start();
  Tree::write(root() / "bad\xFF.txt", "raw");
  Tree::write(root() / "back\\slash", "bs");
  EXPECT_EQ(poll(), "add_file /workspace/back\\slash =bs\nadd_file /workspace/bad\xEF\xBF\xBD.txt =raw\n");
}

TEST_F(Watching, NothingDeeperThanTheRuntimeAccepts) {
  // 513 nested folders, made one at a time so that no path gets long.
  int fd = ::open(root().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 513; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  ::close(fd);
  const auto seen = watcher::snapshot(root(), {});
  EXPECT_EQ(seen.size(), 512u);
  std::string deepest = "d";
  for (int i = 1; i < 512; ++i) deepest += "/d";
  EXPECT_TRUE(seen.contains(deepest));
  fs::remove_all(root() / "d");
}

TEST(WatchOptions, ReadFromTheRequest) {
  struct Case {
    json::value params;
    std::string expected;  // excludes joined by ",", then "|" and the content flag
  } cases[] = {
      {json::object{}, "node_modules,.git|1"},
      {json::object{{"excludes", json::array{}}}, "|1"},
      {json::object{{"excludes", json::array{"dist", 5, nullptr, "out"}}}, "dist,out|1"},
      {json::object{{"excludes", "dist"}}, "node_modules,.git|1"},
      {json::object{{"includeContent", false}}, "node_modules,.git|0"},
      {json::object{{"includeContent", "false"}}, "node_modules,.git|1"},
      {json::object{{"includeContent", 0}}, "node_modules,.git|1"},
      {json::object{{"excludes", json::array{std::string("a\0b", 3)}}}, "error: 参数 excludes 包含空字符"},
  };
  for (const auto& c : cases) {
    const auto options = node_runtime::requests::watch(c.params);
    std::string got;
    if (!options) {
      got = "error: " + options.error();
    } else {
      for (const auto& exclude : options->excludes) got += (got.empty() ? "" : ",") + exclude;
      got += std::string("|") + (options->include_content ? "1" : "0");
    }
    EXPECT_EQ(got, c.expected) << common::json::write(c.params);
  }
}

// Events received by one client.
struct Inbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json::object> events;

  // Waits up to `patience` for a "files" event that names `path` and answers it.
  std::optional<json::object> wait_for(std::string_view path, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    std::optional<json::object> found;
    changed.wait_for(lock, patience, [&] {
      for (const auto& event : events) {
        if (!event.contains("events")) continue;
        for (const auto& change : event.at("events").as_array()) {
          if (change.at("path").as_string() == path) found = event;
        }
      }
      return found.has_value();
    });
    return found;
  }
  std::size_t mentions(std::string_view path) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const auto& event : events) {
      if (!event.contains("events")) continue;
      for (const auto& change : event.at("events").as_array()) count += change.at("path").as_string() == path ? 1 : 0;
    }
    return count;
  }
  // Waits up to `patience` for the "exit" event of terminal process `id`.
  bool exited(std::string_view id, std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, patience, [&] {
      return std::any_of(events.begin(), events.end(), [&](const json::object& event) {
        return event.at("type") == "exit" && event.at("id").as_string() == id;
      });
    });
  }
};

// A session with two clients, reached through the runtime's dispatch.
class WatchThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_shared<node_runtime::sessions::Session>(
        node_runtime::sessions::Session::Setup{root(), "/bin/true", "v22", root(), std::nullopt, root() / "hook"},
        services_);
    join(kOne, one_);
    join(kTwo, two_);
  }
  // Makes `id` a client of the session whose events land in `inbox`.
  void join(const std::string& id, std::shared_ptr<Inbox> inbox) {
    (**session_->sinks.lock())[id] = node_runtime::EventSink(
        [inbox](json::object event) -> common::Status {
          {
            std::lock_guard lock(inbox->mutex);
            inbox->events.push_back(std::move(event));
          }
          inbox->changed.notify_all();
          return {};
        },
        nullptr);
    (**state_.sessions.lock())[id] = session_;
  }
  void TearDown() override { node_runtime::sessions::stop(*session_); }

  fs::path root() const { return tree_.root(); }
  common::Result<json::value> act(const std::string& id, std::string_view action, json::object params = {}) {
    return runtime_fixture::tree(node_runtime::dispatch(app_, action, id, json::value(std::move(params)), std::nullopt));
  }
  // Waits until only the test holds the session (every watcher thread has ended).
  bool threads_ended() {
    const long held = 3;  // this fixture, and the session table's entries for both clients
    for (int i = 0; i < 500 && session_.use_count() > held; ++i) std::this_thread::sleep_for(10ms);
    return session_.use_count() == held;
  }

  static constexpr const char* kOne = "conn:one";
  static constexpr const char* kTwo = "conn:two";
  static constexpr auto kPatience = 10s;
  Tree tree_;
  node_runtime::sessions::RuntimeState state_;
  paths::directory_access::DirectoryAccessState access_;
  std::shared_ptr<const node_runtime::Services> services_ =
      std::make_shared<node_runtime::Services>(node_runtime::default_services());
  node_runtime::Dependencies app_{state_, access_, services_};
  std::shared_ptr<node_runtime::sessions::Session> session_;
  std::shared_ptr<Inbox> one_ = std::make_shared<Inbox>();
  std::shared_ptr<Inbox> two_ = std::make_shared<Inbox>();
};

TEST_F(WatchThreads, ChangesReachOnlyTheWatchingClient) {
  ASSERT_EQ(show(act(kOne, "watch", {{"excludes", json::array{}}})), "true");
  // The first snapshot is taken before the answer: a file written now is a change.
  Tree::write(root() / "new.txt", "new");
  const auto event = one_->wait_for("/workspace/new.txt", kPatience);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(common::json::write(*event),
            R"({"events":[{"buffer":[110,101,119],"ino":0,"mtime":0,"path":"/workspace/new.txt","type":"add_file"}],)"
            R"("type":"files"})");
  EXPECT_EQ(two_->mentions("/workspace/new.txt"), 0u);
  EXPECT_EQ(show(act(kOne, "watch", {{"excludes", json::array{std::string("\0", 1)}}})),
            "error: 参数 excludes 包含空字符");
}

TEST_F(WatchThreads, ASecondWatchEndsTheFirst) {
  ASSERT_EQ(show(act(kOne, "watch")), "true");
  ASSERT_EQ(show(act(kOne, "watch", {{"includeContent", false}})), "true");
  Tree::write(root() / "once.txt", "1");
  ASSERT_TRUE(one_->wait_for("/workspace/once.txt", kPatience).has_value());
  Tree::write(root() / "marker.txt", "2");
  ASSERT_TRUE(one_->wait_for("/workspace/marker.txt", kPatience).has_value());
  // Only the second watch reported it, without content.
  EXPECT_EQ(one_->mentions("/workspace/once.txt"), 1u);
  EXPECT_TRUE(one_->wait_for("/workspace/once.txt", 0ms)->at("events").as_array()[0].at("buffer").is_null());
}

TEST_F(WatchThreads, UnwatchEndsTheThreadWithinAPeriod) {
  ASSERT_EQ(show(act(kOne, "watch")), "true");
  ASSERT_EQ(show(act(kTwo, "watch")), "true");
  ASSERT_EQ(show(act(kOne, "unwatch")), "true");
  Tree::write(root() / "after.txt", "x");
  // The other client's watch still runs and sees it; the unwatched one never does.
  ASSERT_TRUE(two_->wait_for("/workspace/after.txt", kPatience).has_value());
  std::this_thread::sleep_for(watcher::kPeriod * 2);
  EXPECT_EQ(one_->mentions("/workspace/after.txt"), 0u);
  ASSERT_EQ(show(act(kTwo, "unwatch")), "true");
  EXPECT_TRUE(threads_ended());
}

TEST_F(WatchThreads, StoppingTheSessionEndsItsWatches) {
  ASSERT_EQ(show(act(kOne, "watch")), "true");
  ASSERT_EQ(show(act(kTwo, "watch")), "true");
  node_runtime::sessions::stop(*session_);
  EXPECT_TRUE(threads_ended());
  EXPECT_EQ(show(act(kOne, "watch")), "error: 运行环境已关闭");
}

std::size_t threads_now() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.is_directory() ? 1 : 0;
  return count;
}

TEST_F(WatchThreads, ManyWatchesShareThePollers) {
  // ThreadSanitizer's runtime starts a thread of its own at the process's first thread
  // creation: one thread is made and ended first, so that the count below is the watches' own.
  std::thread([] {}).join();
  const std::size_t before = threads_now();
  std::vector<std::pair<std::string, std::shared_ptr<Inbox>>> clients;
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back("conn:many-" + std::to_string(i), std::make_shared<Inbox>());
    join(clients.back().first, clients.back().second);
    ASSERT_EQ(show(act(clients.back().first, "watch")), "true");
  }
  EXPECT_LE(threads_now(), before + watcher::kPollers);
  Tree::write(root() / "seen.txt", "by all");
  for (const auto& [id, inbox] : clients) {
    EXPECT_TRUE(inbox->wait_for("/workspace/seen.txt", kPatience).has_value()) << id;
  }
  EXPECT_LE(threads_now(), before + watcher::kPollers);
  for (const auto& [id, inbox] : clients) ASSERT_EQ(show(act(id, "unwatch")), "true");
}

// Run in a child process of its own whose task limit is lowered step by step: where the system
// refuses a thread, the request fails with an answer and the host goes on serving.
TEST_F(WatchThreads, RefusedThreadsGiveAnswersNotAnAbort) {
  if (!thread_limit::in_child()) {
    const auto outcome = thread_limit::run_in_child();
    if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
    EXPECT_EQ(*outcome, "");
    return;
  }
  const auto terminal = [&](const std::string& id, const std::string& script) {
    return show(act(kOne, "spawn", {{"id", id}, {"command", "sh"}, {"args", json::array{"-c", script}}}));
  };
  const auto answered = [&] { return !show(act(kOne, "readdir", {{"path", "/workspace"}})).starts_with("error: "); };
  const auto refused = [](const std::string& answer) {
    return answer.starts_with("error: " + std::string(common::kThreadFailed));
  };
  // Whatever a first run computes once is computed now, and its threads have ended.
  ASSERT_EQ(terminal("warm", "exit 0"), "true");
  ASSERT_TRUE(one_->exited("warm", kPatience));
  for (int i = 0; i < 500 && thread_limit::tasks() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(thread_limit::tasks(), 1u);

  // No thread to spare: a watch and a terminal are refused with an answer.
  thread_limit::allow(0);
  const std::string watch = show(act(kOne, "watch"));
  EXPECT_TRUE(refused(watch)) << watch;
  EXPECT_EQ(show(act(kOne, "unwatch")), "true");
  EXPECT_EQ(terminal("none", "exit 0").substr(0, 7), "error: ");
  EXPECT_TRUE(answered());

  // Room for the pollers only: hundreds of watches under new ids all run on them.
  thread_limit::allow(watcher::kPollers);
  std::vector<std::pair<std::string, std::shared_ptr<Inbox>>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.emplace_back("conn:new-" + std::to_string(i), std::make_shared<Inbox>());
    join(clients.back().first, clients.back().second);
    ASSERT_EQ(show(act(clients.back().first, "watch")), "true") << i;
  }
  EXPECT_LE(thread_limit::tasks(), 1 + watcher::kPollers);
  Tree::write(root() / "seen.txt", "x");
  EXPECT_TRUE(clients.front().second->wait_for("/workspace/seen.txt", kPatience).has_value());
  EXPECT_TRUE(clients.back().second->wait_for("/workspace/seen.txt", kPatience).has_value());

  // A terminal whose reader (room for the child alone) or waiter (the child and the reader)
  // cannot start is refused, given up and unregistered.
  for (const std::size_t room : {1u, 2u}) {
    thread_limit::allow(room);
    const std::string id = "short-" + std::to_string(room);
    const std::string answer = terminal(id, "sleep 30");
    EXPECT_TRUE(refused(answer)) << answer;
    EXPECT_FALSE((*session_->process_table.lock())->contains(id));
  }
  thread_limit::allow(16);
  EXPECT_EQ(terminal("after", "exit 0"), "true");
  EXPECT_TRUE(one_->exited("after", kPatience));
  EXPECT_TRUE(answered());
}

}  // namespace
