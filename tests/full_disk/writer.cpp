// The writing child of the kill tests: rewrites one file of a session root through the
// runtime's own actions, again and again, until it is killed.
//
//   full_disk_writer <canonical root> <write_text|edit|write> <file name> <body bytes>
//
// The file alternates between the two contents of contents() below ("state-A" and "state-B"
// heads on one body); each round starts from what the file holds. Before every write the child
// prints "begin" on standard output, so the parent can kill it while it writes.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "contents.hpp"
#include "node_runtime/files.hpp"
#include "node_runtime/sessions/runtime_state.hpp"
#include "paths/directory_access.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: full_disk_writer <root> <action> <file> <body bytes>\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const std::string action = argv[2];
  const std::string name = argv[3];
  const std::size_t body = std::strtoull(argv[4], nullptr, 10);
  node_runtime::sessions::RuntimeState state;
  paths::directory_access::DirectoryAccessState access;
  if (!access.register_scope("writer:s", std::make_shared<std::atomic<bool>>(true))) return 3;
  const node_runtime::files::Context context{root, state, access, "writer:s"};
  const std::string a = full_disk::contents('A', body);
  const std::string b = full_disk::contents('B', body);
  for (;;) {
    const std::string now = full_disk::read_whole(root / name);
    const bool to_b = now.starts_with("state-A");
    std::fputs("begin\n", stdout);
    std::fflush(stdout);
    common::Status done;
    if (action == "write_text") {
      auto r = node_runtime::files::write_text(context, {.path = name, .content = to_b ? b : a});
      if (!r) done = common::fail(r.error());
    } else if (action == "edit") {
      auto r = node_runtime::files::edit(context, {.path = name,
                                                   .old_text = to_b ? "state-A" : "state-B",
                                                   .new_text = to_b ? "state-B" : "state-A"});
      if (!r) done = common::fail(r.error());
    } else {
      auto r = node_runtime::files::write(root, {.path = name, .bytes = to_b ? b : a});
      if (!r) done = common::fail(r.error());
    }
    if (!done) {
      std::fprintf(stderr, "%s\n", done.error().c_str());
      return 4;
    }
  }
}
