#include "storage/state.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>

#include "common/runtime.hpp"
#include "storage/file_manager.hpp"

namespace storage {
namespace fs = std::filesystem;

namespace {

// A lone "move" without a directory is answered as a failed operation, not a failed batch;
// Database::move_directory checks the directory itself. nullopt lets the batch run.
std::optional<BatchResult> check_move(const boost::json::value& operation) {
  auto directory = text(operation, "directory");
  if (directory) return std::nullopt;
  std::vector<Reply> replies;
  replies.push_back(Reply::failure(std::move(directory.error())));
  return replies;
}

void open_directory_on_pool(fs::path directory, ReplySender reply) {
  boost::asio::post(common::runtime::global().blocking_pool(),
                    [directory = std::move(directory), reply = std::move(reply)]() mutable {
                      std::vector<Reply> replies;
                      auto opened = open_in_file_manager(directory);
                      replies.push_back(opened ? Reply::success(true)
                                               : Reply::failure(std::move(opened.error())));
                      reply.send(std::move(replies));
                    });
}

void serve(StorageState::Options options, JobReceiver jobs) {
  pthread_setname_np(pthread_self(), "sqlite-storage");
  common::Result<Database> db = options.open();
  while (auto job = jobs.receive()) {
    if (!db) {
      job->reply.send(common::fail(db.error()));
      continue;
    }
    if (job->operations.size() == 1) {
      const auto& operation = job->operations.front();
      auto kind = text(operation, "kind");
      if (kind && *kind == "move") {
        if (auto refused = check_move(operation)) {
          job->reply.send(std::move(*refused));
          continue;
        }
      }
      if (kind && *kind == "open_directory") {
        options.open_directory(db->directory(), std::move(job->reply));
        continue;
      }
    }
    job->reply.send(db->execute_batch(job->operations));
  }
}

}  // namespace

std::shared_ptr<StorageState> StorageState::start(Options options) {
  if (!options.open) options.open = [] { return Database::open(); };
  if (!options.open_directory) options.open_directory = open_directory_on_pool;
  auto [sender, receiver] = job_channel();
  auto state = std::make_shared<StorageState>(Private{}, std::move(sender));
  try {
    state->thread_ = std::thread(serve, std::move(options), std::move(receiver));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法启动存储线程：%s\n", common::err(e.code()).c_str());
    std::abort();
  }
  return state;
}

StorageState::~StorageState() { shutdown(); }

common::Result<JobSender> StorageState::sender() {
  auto held = sender_.lock();
  if (!held) return common::fail(held.error());
  if (!**held) return common::fail(std::string("sending on a closed channel"));
  return JobSender(***held);
}

common::Result<ReplyReceiver> StorageState::send(boost::json::array operations) {
  auto [reply, receiver] = reply_channel();
  auto held = sender_.lock();
  if (!held) return common::fail(held.error());
  if (!**held) return common::fail(std::string("sending on a closed channel"));
  if (auto s = (**held)->send(Job{std::move(operations), std::move(reply)}); !s) {
    return common::fail(s.error());
  }
  return std::move(receiver);
}

boost::asio::awaitable<BatchResult> StorageState::submit(boost::json::array operations) {
  auto receiver = send(std::move(operations));
  if (!receiver) co_return common::fail(receiver.error());
  BatchResult answer = co_await receiver->async_wait();
  co_return answer;
}

void StorageState::shutdown() {
  std::call_once(joined_, [this] {
    {
      auto held = sender_.lock();
      if (held && **held) {
        (**held)->close();
        (**held).reset();
      }
    }
    if (thread_.joinable()) thread_.join();
  });
}

}  // namespace storage
