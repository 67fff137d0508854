/*
 * Tries an interpreter with -P first and, when its error text shows that the flag was refused,
 * runs it again without the flag from the neutral folder. The answer is kept in the caller's
 * `how`, so passing the same variable for later runs skips the doomed first attempt.
 */
#include "host_environment/python_run.hpp"

#include "common/utf8.hpp"

namespace host_environment {

namespace {

// Whether a run failed because the interpreter does not know -P.
bool refused_flag(std::string_view error) {
  // The first letter of both wordings is left out so that "Unknown" and "unknown" match alike.
  return error.find("-P") != std::string_view::npos &&
         (error.find("nknown option") != std::string_view::npos ||
          error.find("nrecognized option") != std::string_view::npos);
}

}  // namespace

sys::child::RunResult run_python(const std::filesystem::path& python,
                                 const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, sys::child::Registry* children,
                                 SafePath& how) {
  if (how == SafePath::kFlag) {
    std::vector<std::string> flagged{"-P"};
    flagged.insert(flagged.end(), args.begin(), args.end());
    auto done = sys::child::run_bounded(python, flagged, timeout, true, children);
    // Start errors, timeouts and successes go back unchanged, so arguments that already ran are
    // not run twice.
    if (!done || done->timed_out || done->success() ||
        !refused_flag(common::utf8::lossy(done->err))) {
      return done;
    }
    how = SafePath::kNeutralFolder;
  }
  return sys::child::run_bounded(python, args, timeout, true, children,
                                 std::filesystem::path(kNeutralFolder));
}

}  // namespace host_environment
