// A desktop::FileChooser for tests without a display (header-only; include by path). Each
// dialog stays open until the test answers it; the answer is delivered on the main thread,
// as GtkFileChooserNative's "response" is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "desktop/file_dialogs.hpp"
#include "desktop/main_thread.hpp"
#include "time_scale.hpp"

namespace test_support {

class FakeFileChooser : public desktop::FileChooser {
 public:
  struct Shown {
    desktop::FileDialog dialog;
    bool on_main = false;
  };

  void show(const desktop::FileDialog& dialog,
            std::function<void(desktop::FileChoice)> done) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({dialog, desktop::is_main_thread()});
    pending_ = std::move(done);
    changed_.notify_all();
  }

  // Waits for a dialog to be open and answers it from the main thread; returns that dialog.
  Shown answer(desktop::FileChoice choice) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return static_cast<bool>(pending_); });
    auto done = std::move(pending_);
    pending_ = nullptr;
    const Shown shown = shown_.back();
    lock.unlock();
    desktop::on_main([done = std::move(done), choice = std::move(choice)] { done(choice); });
    return shown;
  }

  // answer() that waits at most `limit` for a dialog; nothing when none opened meanwhile.
  std::optional<Shown> answer_within(desktop::FileChoice choice, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, scaled(limit), [&] { return static_cast<bool>(pending_); })) {
      return std::nullopt;
    }
    lock.unlock();
    return answer(std::move(choice));
  }

  // Waits until `count` dialogs have been shown in all.
  void wait_shown(std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return shown_.size() >= count; });
  }

  std::size_t shown_count() {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Shown> shown_;
  std::function<void(desktop::FileChoice)> pending_;
};

}  // namespace test_support
