// Runs a test again in a child process whose task limit (threads and processes) the test
// itself lowers, so that the moment the system refuses a thread can be reached on purpose
// (header-only; include by path).
//
// The child runs under a user id of its own that no process uses: RLIMIT_NPROC counts the
// tasks of the real user, so there it counts the child's own tasks only. Changing the user
// needs root; elsewhere run_in_child() answers nothing and the caller skips.
//
//   TEST(Suite, Name) {
//     if (!thread_limit::in_child()) {
//       const auto outcome = thread_limit::run_in_child();
//       if (!outcome) GTEST_SKIP() << thread_limit::kNeedsRoot;
//       EXPECT_EQ(*outcome, "");
//       return;
//     }
//     thread_limit::allow(0);  // from here on no thread can be started
//     ...
//   }
#pragma once

#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "deadline.hpp"

namespace thread_limit {

inline constexpr const char* kChildVariable = "QVX_THREAD_LIMIT_CHILD";
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs a thread of its own in every process, and its allocator starts more, so
// the tasks a test counts are not the program's.
inline constexpr const char* kNeedsRoot = "the task count is not the program's own under ThreadSanitizer";
#else
inline constexpr const char* kNeedsRoot =
    "lowering the task limit of one process needs a user id of its own, which only root can take";
#endif

inline bool in_child() { return std::getenv(kChildVariable) != nullptr; }

// Tasks (threads) of this process now.
inline std::size_t tasks() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// From now on this process (alone under its user) may start at most `more` further tasks.
inline void allow(std::size_t more) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NPROC, &limit), 0);
  limit.rlim_cur = tasks() + more;
  ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &limit), 0) << ::strerror(errno);
}

namespace detail {

inline bool uid_in_use(uid_t uid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_uid == uid) return true;
  }
  return false;
}

}  // namespace detail

// Runs the current test alone in a child process under an unused user id. Answers "" when it
// passed, else how it ended ("exit status N", "signal N (<name>)", "no end within 120 s");
// nothing when not running as root.
inline std::optional<std::string> run_in_child() {
#if defined(__SANITIZE_THREAD__)
  return std::nullopt;
#endif
  if (::geteuid() != 0) return std::nullopt;
  uid_t uid = 61000 + static_cast<uid_t>(::getpid() % 3000);
  while (detail::uid_in_use(uid)) ++uid;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();

  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork failed");
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(120);
    }
    ::setenv(kChildVariable, "1", 1);
    ::setenv("HOME", "/tmp", 1);
    const char* argv[] = {"/proc/self/exe", filter.c_str(), nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(121);
  }
  int status = 0;
  {
    const test_support::Deadline deadline(std::chrono::seconds(120), [pid] { ::kill(pid, SIGKILL); });
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (deadline.expired()) return std::string("no end within 120 s");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : "exit status " + std::to_string(WEXITSTATUS(status));
  return "signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
}

}  // namespace thread_limit
