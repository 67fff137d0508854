/*
 * Runs posted jobs on detached threads that share one State. post() and start() compare the idle
 * count with the queue length, under the mutex, to choose between waking a thread and growing.
 * Each thread drains the queue in serve() and ends when stopped or idle too long; the destructor
 * waits for the thread count to reach zero.
 */
#include "common/workers.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace common {

std::string thread_error(const std::system_error& e) { return std::string(kThreadFailed) + err(e.code()); }

std::string failure_text(const std::exception& e) {
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system != nullptr && system->code() == std::errc::resource_unavailable_try_again) {
    return std::string(kNoResources);
  }
  return err(e);
}

void name_thread(std::thread& thread, const char* name) {
  // The system refuses names over 15 bytes; the zero fill leaves the terminator in place.
  char cut[16] = {};
  std::string_view(name).copy(cut, sizeof cut - 1);
  (void)::pthread_setname_np(thread.native_handle(), cut);
}

struct Workers::State {
  std::string name;
  std::size_t limit;
  std::chrono::milliseconds idle_time;

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable ended;
  std::deque<std::function<void()>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;  // threads waiting for work, and those started for a queued job
  bool stopping = false;

  static void serve(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->queue.empty()) {
        auto job = std::move(self->queue.front());
        self->queue.pop_front();
        --self->idle;
        lock.unlock();
        try {
          job();
        } catch (...) {
          // The job's own failure; the thread serves the next one.
        }
        // Destroys the job's captures while the mutex is free, as their destructors may run
        // arbitrary code, even a post().
        job = nullptr;
        lock.lock();
        ++self->idle;
        continue;
      }
      // Tested only with an empty queue, so jobs already queued still run during shutdown.
      if (self->stopping) break;
      // A job may arrive just as the wait times out, hence the second look at the queue.
      if (self->work.wait_for(lock, self->idle_time) == std::cv_status::timeout && self->queue.empty()) break;
    }
    --self->idle;
    --self->threads;
    self->ended.notify_all();
  }

  // Starts one more thread, counted idle; called with `mutex` held.
  Status grow(const std::shared_ptr<State>& self) {
    ++threads;
    ++idle;
    // The thread's own pointer keeps State alive until its last unlock, even after the Workers
    // object is gone.
    auto started = start_thread(name.c_str(), [self] { serve(self); });
    if (!started) {
      --threads;
      --idle;
      return fail(started.error());
    }
    started->detach();
    return {};
  }
};

Workers::Workers(std::string name, std::size_t limit, std::chrono::milliseconds idle)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // With a limit of zero, post() would queue jobs that no thread ever takes.
  state_->limit = limit == 0 ? 1 : limit;
  state_->idle_time = idle;
}

Workers::~Workers() {
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  state_->work.notify_all();
  state_->ended.wait(lock, [this] { return state_->threads == 0; });
}

Status Workers::post(std::function<void()> job) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // The new job is already counted: one idle thread and two queued jobs mean another thread is
  // needed.
  if (state_->idle >= state_->queue.size()) {
    state_->work.notify_one();
    return {};
  }
  if (state_->threads < state_->limit) {
    auto grown = state_->grow(state_);
    // While other threads run, the job stays queued for them.
    if (!grown && state_->threads == 0) {
      state_->queue.pop_back();
      return grown;
    }
  }
  return {};
}

Status Workers::start(std::function<void()> job, std::string_view busy) {
  std::lock_guard lock(state_->mutex);
  // Idle threads already owed to queued jobs do not count as free.
  if (state_->idle <= state_->queue.size()) {
    if (state_->threads >= state_->limit) return fail(std::string(busy));
    if (auto grown = state_->grow(state_); !grown) return grown;
  }
  state_->queue.push_back(std::move(job));
  state_->work.notify_one();
  return {};
}

std::size_t Workers::threads() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

}  // namespace common
