/*
 * Runs a StorageState against databases in temporary folders and compares what comes back, mostly
 * as JSON text. Batches go in by send, which hands back a receiver to wait on, by submit, which is
 * awaited, or by the storage_batch commands that take the state. Tests that depend on timing hold
 * one side on a latch instead of sleeping, which fixes the order of events.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "helpers.hpp"
#include "storage/commands.hpp"
#include "storage/state.hpp"

namespace {

using namespace storage_test;
namespace asio = boost::asio;
using storage::StorageState;

// Blocks the calling thread until the task has finished on the global runtime's executor; get()
// also rethrows an exception that left the coroutine. Call it from outside that executor, or it
// could block the thread its own task needs.
template <class T>
T await(asio::awaitable<T> task) {
  return asio::co_spawn(common::runtime::global().executor(), std::move(task), asio::use_future)
      .get();
}

// Folds both outcomes into one comparable string: a batch that failed as a whole gets the "batch
// error: " prefix, an answered one becomes its JSON array of replies.
std::string text_of(const storage::BatchResult& result) {
  if (!result) return "batch error: " + result.error();
  std::string out;
  storage::write_replies(out, *result);
  return out;
}

std::shared_ptr<StorageState> start_in(const fs::path& root,
                                       StorageState::Options options = {}) {
  if (!options.open) {
    options.open = [root] { return storage::Database::open(locations_in(root)); };
  }
  return StorageState::start(std::move(options));
}

// The row travels as a JSON string inside the JSON operation, hence json_text around it: put(3)
// carries the row with id m3 in session s.
std::string put(int n) {
  return R"({"kind":"put","table":"chat","data":)" +
         json_text(R"({"id":"m)" + std::to_string(n) + R"(","session_id":"s"})") + "}";
}

TEST(StorageThread, JobsSentBeforeTheOpenRunInOrder) {
  TempDir root;
  std::latch release(1);
  // Holding the open on the latch makes all five sends happen before a database exists. Start must
  // return while the open still waits, or count_down would never be reached.
  auto state = start_in(root.path(), {.open = [&] {
                                        release.wait();
                                        return storage::Database::open(locations_in(root.path()));
                                      }});
  std::vector<storage::ReplyReceiver> waiting;
  for (int i = 0; i < 5; ++i) {
    // Batch i adds one row and then lists the table, so the list length shows its place in the
    // order: 1 for the first batch, 5 for the last.
    auto rx = state->send(ops("[" + put(i) + R"(,{"kind":"list","table":"chat"}])"));
    ASSERT_TRUE(rx) << rx.error();
    waiting.push_back(std::move(*rx));
  }
  release.count_down();
  for (int i = 0; i < 5; ++i) {
    auto answer = waiting[i].wait();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)[1].value.as_array().size(), static_cast<std::size_t>(i + 1));
  }
}

TEST(StorageThread, FailedOpenAnswersEveryJob) {
  TempDir root;
  // Written before start_in so that the open finds it. The text ends after its 13th character, the
  // colon, which is the column named in the expected error.
  write_file(root / "config" / "storage.json", "{\"directory\":");
  auto state = start_in(root.path());
  for (const char* batch : {R"([{"kind":"info"}])", "[]", R"([{"kind":"flush"}])"}) {
    EXPECT_EQ(text_of(await(state->submit(ops(batch)))),
              "batch error: EOF while parsing a value at line 1 column 13");
  }
}

TEST(StorageThread, LoneMoveIsCheckedFirst) {
  TempDir root;
  auto state = start_in(root.path());
  write_file(root / "a-file", "x");
  // A batch of just one move has its directory checked: a wrong type, a relative path and a plain
  // file are each refused. With two moves that check does not apply, and both are answered as
  // operations that lack a table.
  struct Case {
    std::string batch;
    std::string answer;
  } cases[] = {
      {R"([{"kind":"move","directory":5}])",
       R"([{"ok":false,"value":null,"error":"缺少存储参数 directory"}])"},
      {R"([{"kind":"move","directory":"relative/dir"}])",
       R"([{"ok":false,"value":null,"error":"请选择有效的本地目录"}])"},
      {R"([{"kind":"move","directory":)" + json_text((root / "a-file").string()) + "}]",
       R"([{"ok":false,"value":null,"error":"请选择有效的本地目录"}])"},
      {R"([{"kind":"move"},{"kind":"move"}])",
       R"([{"ok":false,"value":null,"error":"缺少存储参数 table"},{"ok":false,"value":null,"error":"缺少存储参数 table"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    EXPECT_EQ(text_of(await(state->submit(ops(c.batch)))), c.answer);
  }
  auto here = await(state->submit(
      ops(R"([{"kind":"move","directory":)" + json_text((root / "data").string()) + "}]")));
  ASSERT_TRUE(here);
  EXPECT_EQ((*here)[0].value.at("directory").as_string(), (root / "data").string());
}

TEST(StorageThread, OpenDirectoryDoesNotHoldTheThread) {
  TempDir root;
  std::latch launched(1);
  std::latch release(1);
  std::thread launcher;
  auto state = start_in(
      root.path(),
      {.open_directory = [&](fs::path dir, storage::ReplySender reply) {
        // The thread owns the reply, so the request stays unanswered until release is counted
        // down, while the open_directory callback itself returns at once.
        launcher = std::thread([&, dir, reply = std::move(reply)]() mutable {
          launched.count_down();
          release.wait();
          std::vector<storage::Reply> replies;
          replies.push_back(storage::Reply::success(json::value(dir.string())));
          reply.send(std::move(replies));
        });
      }});
  auto opening = state->send(ops(R"([{"kind":"open_directory"}])"));
  ASSERT_TRUE(opening);
  launched.wait();
  // The directory request is still unanswered here. If it held the storage thread, this put would
  // wait forever, because release is counted down only afterwards.
  EXPECT_EQ(text_of(await(state->submit(ops("[" + put(1) + "]")))),
            R"([{"ok":true,"value":"m1","error":null}])");
  release.count_down();
  EXPECT_EQ(text_of(opening->wait()),
            R"([{"ok":true,"value":)" + json_text((root / "data").string()) + R"(,"error":null}])");
  launcher.join();
}

TEST(StorageThread, ConcurrentSendersNeverInterleave) {
  TempDir root;
  auto state = start_in(root.path());
  constexpr int kThreads = 4;
  constexpr int kBatches = 10;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        // Each batch writes two rows and counts them: the count always moves by whole batches.
        const int base = (t * kBatches + b) * 2;
        // Ids do not repeat across threads: thread 1, batch 3 has base (1 * 10 + 3) * 2 = 26 and
        // writes m26 and m27. An odd list length would mean that half of another batch was
        // visible.
        auto rx = state->send(ops("[" + put(base) + "," + put(base + 1) +
                                  R"(,{"kind":"list","table":"chat"}])"));
        auto answer = rx ? rx->wait() : storage::BatchResult(common::fail(rx.error()));
        if (!answer || answer->size() != 3 || (*answer)[2].value.as_array().size() % 2 != 0) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto info = await(state->submit(ops(R"([{"kind":"info"}])")));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)[0].value.at("messages").as_int64(), kThreads * kBatches * 2);
}

TEST(StorageThread, ShutdownAnswersQueuedJobsThenRefuses) {
  TempDir root;
  auto state = start_in(root.path());
  auto queued = state->send(ops("[" + put(1) + "]"));
  ASSERT_TRUE(queued);
  // The put was accepted before the shutdown, so it must still be carried out and answered; a
  // later submit is refused, even with an empty batch.
  state->shutdown();
  EXPECT_EQ(text_of(queued->wait()), R"([{"ok":true,"value":"m1","error":null}])");
  EXPECT_EQ(text_of(await(state->submit(ops("[]")))), "batch error: sending on a closed channel");
  state->shutdown();
}

TEST(Channels, DroppedJobsAndClosedChannels) {
  {
    // Moving the reply into an inner scope destroys it unsent; the wait must then end with an
    // error instead of blocking.
    auto [reply, receiver] = storage::reply_channel();
    { auto gone = std::move(reply); }
    EXPECT_EQ(text_of(receiver.wait()), "batch error: channel closed");
  }
  {
    auto [sender, receiver] = storage::job_channel();
    auto [reply, answer] = storage::reply_channel();
    // The job sits in the queue with its reply inside. Dropping the job receiver must drop that
    // job too, which closes the channel its answer would use.
    ASSERT_TRUE(sender.send(storage::Job{storage::Batch{}, std::move(reply)}));
    { auto gone = std::move(receiver); }
    EXPECT_EQ(text_of(answer.wait()), "batch error: channel closed");
    auto [reply2, answer2] = storage::reply_channel();
    auto refused = sender.send(storage::Job{storage::Batch{}, std::move(reply2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "sending on a closed channel");
  }
}

// Members are built in order and destroyed in reverse, so root stays declared before state: the
// folder must exist for the open and outlive the state.
class Commands : public ::testing::Test {
 protected:
  TempDir root;
  std::shared_ptr<StorageState> state = start_in(root.path());

  // With json false the bytes are the request text itself; with json true they are a JSON array of
  // numbers, one for each byte of the request.
  std::string raw(std::string bytes, bool json = false) {
    auto answer = await(storage::storage_batch_raw(*state, {std::move(bytes), json}));
    return answer ? *answer : "error: " + answer.error();
  }
};

TEST_F(Commands, RawBodies) {
  const std::string info_body = R"({"operations":[{"kind":"info"}],"extra":[1,{"x":2}]})";
  std::string byte_array = "[";
  for (unsigned char c : info_body) {
    // Gives "[123,34," and so on for the opening brace and quote. The size is 1 while only the
    // bracket is there, which keeps a comma off the first number; unsigned char keeps values from
    // going negative.
    byte_array += (byte_array.size() > 1 ? "," : "") + std::to_string(c);
  }
  byte_array += "]";
  const std::string info_answer =
      R"([{"ok":true,"value":{"database":)" +
      json_text((root / "data" / "quorvane.sqlite3").string()) + R"(,"directory":)" +
      json_text((root / "data").string()) + R"(,"messages":0,"sessions":0},"error":null}])";

  // A packet may be an object or an array of one element, and byte values must be integers from 0
  // to 255. Error columns count from 1: {"operations":[]} has 17 characters, so the stray x after
  // a space is at 19.
  struct Case {
    std::string body;
    bool json;
    std::string answer;
  } cases[] = {
      {R"({"operations":[]})", false, "[]"},
      {R"([[]])", false, "[]"},
      {info_body, false, info_answer},
      {byte_array, true, info_answer},
      {R"("text")", true, "error: 存储请求包含无效的二进制数据"},
      {"[1,256]", true, "error: 存储请求包含无效的二进制数据"},
      {"[1,-1]", true, "error: 存储请求包含无效的二进制数据"},
      {"[1.5]", true, "error: 存储请求包含无效的二进制数据"},
      {R"({"a":1})", true, "error: 存储请求包含无效的二进制数据"},
      {"null", true, "error: 存储请求包含无效的二进制数据"},
      {R"({"ops":[]})", false, "error: missing field `operations` at line 1 column 10"},
      {R"({"operations":[]} x)", false, "error: trailing characters at line 1 column 19"},
      {R"({"operations":[],"operations":[]})", false,
       "error: duplicate field `operations` at line 1 column 30"},
      {R"({"operations":{}})", false,
       "error: invalid type: map, expected a sequence at line 1 column 16"},
      {R"("x")", false, "error: invalid type: string \"x\", expected struct Packet at line 1 column 1"},
      {R"([[],[]])", false,
       "error: invalid length 2, expected struct Packet with 1 element at line 1 column 7"},
      {R"([{"table":"chat"}])", false, "error: invalid type: map, expected a sequence at line 1 column 17"},
      {R"({"operations":[{"table":"chat"}]})", false, "error: 缺少存储参数 kind"},
      {"\xff", false, "error: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(raw(c.body, c.json), c.answer);
  }
}

TEST_F(Commands, PlainBatch) {
  auto answer = await(storage::storage_batch(
      *state, ops("[" + put(3) + R"(,{"kind":"get","table":"chat","id":"m3"}])")));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"([{"ok":true,"value":"m3","error":null},{"ok":true,"value":)" +
                         json_text(R"({"id":"m3","session_id":"s"})") + R"(,"error":null}])");
}

TEST_F(Commands, ConcurrentCommandsGetTheirOwnAnswers) {
  std::vector<std::future<common::Result<std::string>>> answers;
  for (int i = 0; i < 8; ++i) {
    // All eight commands are started before the first answer is collected, so several can be in
    // flight; the id in each answer ties it to its command.
    answers.push_back(asio::co_spawn(
        common::runtime::global().executor(),
        storage::storage_batch_raw(*state, {R"({"operations":[)" + put(i) + "]}", false}),
        asio::use_future));
  }
  for (int i = 0; i < 8; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"([{"ok":true,"value":"m)" + std::to_string(i) + R"(","error":null}])");
  }
}

TEST_F(Commands, ClosedStorage) {
  state->shutdown();
  EXPECT_EQ(raw(R"({"operations":[]})"), "error: sending on a closed channel");
}

}  // namespace
