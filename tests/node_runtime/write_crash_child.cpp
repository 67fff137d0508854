// The writer that the whole-file write kill test (write_kill_test.cpp) kills.
//
//   write_crash_child <journal folder> <session root> <mode> [<file>]
//
// Starts the write journal in <journal folder> (replaying what an earlier child left), then:
//   start       prints "<entries> <temporaries> <restored>" of that replay and ends;
//   session     the same, then settles the waiting entries beneath <session root> as a session
//               opening it does, and prints "<restored> <kept>" of that;
//   write_text  rewrites <file> (default "e.txt", relative to the root) with "write_text",
//               alternating two contents, without end;
//   edit        the same with "edit" (each edit replaces the whole text by the other one);
//   write_once  writes content(1) to <file> once with "write_text" and ends.
// Before each write it prints "w <n>", after it "d <n>" (unbuffered). The contents are those of
// content(0) and content(1) below; the test knows them.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "node_runtime/files.hpp"
#include "paths/write_journal.hpp"
#include "write_crash_content.hpp"

namespace {

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const std::string mode = argv[3];
  const std::string file = argc == 5 ? argv[4] : "e.txt";
  auto started = paths::write_journal::start(argv[1]);
  if (!started) {
    say("journal: " + started.error());
    return 3;
  }
  if (mode == "start" || mode == "session") {
    say(std::to_string(started->entries) + " " + std::to_string(started->temporaries) + " " +
        std::to_string(started->restored));
    if (mode == "session") {
      const auto settled = paths::write_journal::settle_waiting(argv[2]);
      say(std::to_string(settled.restored) + " " + std::to_string(settled.kept));
    }
    return 0;
  }
  node_runtime::sessions::RuntimeState state;
  paths::directory_access::DirectoryAccessState access;
  if (!access.register_scope("c:s", std::make_shared<std::atomic<bool>>(true))) return 4;
  const node_runtime::files::Context context{argv[2], state, access, "c:s"};
  const std::string contents[2] = {write_crash::content(0), write_crash::content(1)};
  if (mode == "write_once") {
    auto written = node_runtime::files::write_text(context, {.path = file, .content = contents[1]});
    if (!written) say("error: " + written.error());
    return written ? 0 : 5;
  }
  for (int n = 0;; ++n) {
    // The file holds contents[n % 2] (the test starts it so); it gets the other one.
    const std::string& now = contents[n % 2];
    const std::string& next = contents[(n + 1) % 2];
    say("w " + std::to_string(n));
    if (mode == "write_text") {
      auto written = node_runtime::files::write_text(context, {.path = file, .content = next});
      if (!written) {
        say("error: " + written.error());
        return 5;
      }
    } else if (mode == "edit") {
      auto edited = node_runtime::files::edit(
          context, {.path = file, .old_text = now, .new_text = next});
      if (!edited) {
        say("error: " + edited.error());
        return 5;
      }
    } else {
      return 2;
    }
    say("d " + std::to_string(n));
  }
}
