// Hostile paths over a real bridge connection: every file action and spawn's working folder
// refuse a path holding a NUL byte, a path too deep and a path too long, nothing beside the
// project folder is read or changed, and the bridge still answers a new connection.
#include <stdlib.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "bridge/state.hpp"
#include "common/json.hpp"
#include "app/app.hpp"
#include "app/commands.hpp"
#include "project_paths/project_paths.hpp"
#include "temp_home.hpp"
#include "../support/ws_client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace websocket = boost::beast::websocket;
using boost::json::array;
using boost::json::object;
using boost::json::value;
using namespace std::string_literals;

// Answers "--version" like a current Node.js; enough for a runtime session to open.
constexpr const char* kFakeNode =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --version) echo 'v22.12.0' ;;\n"
    "  -e) printf '%s' '{}' ;;\n"
    "esac\n";

// A client of "/v1" that has completed its hello.
class Client {
 public:
  explicit Client(std::uint16_t port) : ws_(port) { ready_ = ws_.hello(); }

  const std::optional<std::string>& ready() const { return ready_; }

  // The reply to one request, parsed; null when none came.
  value ask(const std::string& method, value params) { return ws_.ask(method, std::move(params)); }

  // A runtime action of the session "s1": its "error", or "result: " and the result's text.
  std::string runtime(const std::string& action, object data) {
    data["session"] = "s1";
    const value answer = ask("runtime", object{{"action", action}, {"data", std::move(data)}});
    const auto* reply = answer.if_object();
    if (reply != nullptr && reply->contains("error") && reply->at("error").is_string()) {
      return std::string(reply->at("error").as_string());
    }
    if (reply != nullptr && reply->contains("result")) return "result: " + common::json::write(reply->at("result"));
    return common::json::write(answer);
  }

 private:
  test_support::WsClient ws_;
  std::optional<std::string> ready_;
};

// Every entry below `top`: its relative path and its bytes ("<dir>" for a folder, "-> target"
// for a link).
std::map<std::string, std::string> snapshot(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string name = fs::relative(entry.path(), top).string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "<dir>";
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      out[name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string components(std::size_t count) {
  std::string out = "a";
  for (std::size_t i = 1; i < count; ++i) out += "/a";
  return out;
}

class HostilePaths : public testing::Test {
 protected:
  HostilePaths() {
    const fs::path bin = home_.root() / "bin";
    write_file(bin / "node", kFakeNode);
    fs::permissions(bin / "node", fs::perms::owner_all);
    write_file(bin / "npm", "");
    const char* path = std::getenv("PATH");
    old_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    fs::create_directories(projects());
    if (auto config = project_paths::config()) (void)project_paths::write_config(*config, projects(), false);

    app::register_states(app_);
    auto& state = app_.states.get<bridge::BridgeState>();
    started_ = bridge::start(state, 0);
    port_ = state.bound_port();
  }
  ~HostilePaths() override { ::setenv("PATH", old_path_.c_str(), 1); }

  fs::path projects() const { return fs::canonical(home_.root()) / "projects"; }

  shell_test::TempHome home_;
  std::string old_path_;
  app::App app_;
  common::Status started_;
  std::uint16_t port_ = 0;
};

TEST_F(HostilePaths, AreRefusedForEveryFileActionAndTheWorkingFolder) {
  ASSERT_TRUE(started_) << started_.error();
  // A sentinel tree beside the project folder, and a file inside the project.
  write_file(projects() / "sentinel" / "a.txt", "sentinel a");
  write_file(projects() / "sentinel" / "sub" / "b.txt", "sentinel b");

  Client client(port_);
  ASSERT_EQ(client.ready(), R"({"type":"ready","version":1})");
  const std::string booted =
      client.runtime("boot", object{{"project", "p1"}, {"title", "demo"}, {"includeEnvironment", false}});
  ASSERT_TRUE(booted.starts_with("result: ")) << booted;
  fs::path root;
  for (const auto& entry : fs::directory_iterator(projects())) {
    if (entry.path().filename().string().starts_with("demo--")) root = entry.path();
  }
  ASSERT_FALSE(root.empty());
  write_file(root / "keep.txt", "keep");
  // The sibling folder, as the system would see "..\0/sentinel" cut at the NUL.
  ASSERT_EQ(client.runtime("read", object{{"path", "../sentinel/a.txt"}}), "项目路径无效");

  const auto before = snapshot(projects());
  const std::string nul = "路径包含空字符";
  struct Hostile {
    std::string path;
    std::string error;
  } const hostile[] = {
      {"..\0/sentinel/a.txt"s, nul},
      {"..\0/sentinel"s, nul},
      {"..\0/sentinel/sub/b.txt"s, nul},
      {"..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/..\0/etc/hostname"s, nul},
      {"a\0b"s, nul},
      {"keep.txt\0"s, nul},
      {"/workspace/\0"s, nul},
      {components(20000), "路径层级过深"},
      {std::string(5000, 'x'), "路径过长"},
  };
  // The actions and where the hostile path goes in their parameters.
  const std::function<object(const std::string&)> actions[] = {
      [](const std::string& p) { return object{{"action", "read"}, {"path", p}}; },
      [](const std::string& p) { return object{{"action", "read_text"}, {"path", p}}; },
      [](const std::string& p) { return object{{"action", "readdir"}, {"path", p}}; },
      [](const std::string& p) { return object{{"action", "write"}, {"path", p}, {"bytes", array{104, 105}}}; },
      [](const std::string& p) { return object{{"action", "mkdir"}, {"path", p + "/made"}}; },
      [](const std::string& p) { return object{{"action", "mkdir"}, {"path", p}}; },
      [](const std::string& p) { return object{{"action", "remove"}, {"path", p}}; },
      [](const std::string& p) { return object{{"action", "rename"}, {"path", p}, {"destination", "moved"}}; },
      [](const std::string& p) { return object{{"action", "rename"}, {"path", "keep.txt"}, {"destination", p}}; },
      [](const std::string& p) { return object{{"action", "write_text"}, {"path", p}, {"content", "x"}}; },
      [](const std::string& p) {
        return object{{"action", "edit"}, {"path", p}, {"oldText", "sentinel"}, {"newText", "changed"}};
      },
      [](const std::string& p) { return object{{"action", "file_change_target"}, {"path", p}}; },
      [](const std::string& p) {
        return object{{"action", "spawn"},
                      {"id", "p"},
                      {"command", "node"},
                      {"args", array{"-e", "1"}},
                      {"options", object{{"cwd", p}}}};
      },
  };
  for (const auto& h : hostile) {
    for (const auto& make : actions) {
      object data = make(h.path);
      const std::string action(data.at("action").as_string());
      data.erase("action");
      EXPECT_EQ(client.runtime(action, std::move(data)), h.error)
          << action << " of a path of " << h.path.size() << " bytes";
    }
  }
  // The approval of a text change is a path too.
  EXPECT_EQ(client.runtime("write_text", object{{"path", "new.txt"},
                                                      {"content", "x"},
                                                      {"approvedPath", (root / "new.txt").string() + "\0"s}}),
            nul);

  EXPECT_EQ(snapshot(projects()), before);
  EXPECT_EQ(client.runtime("read", object{{"path", "keep.txt"}}), "result: [107,101,101,112]");

  // The bridge still serves a new connection.
  Client later(port_);
  ASSERT_EQ(later.ready(), R"({"type":"ready","version":1})");
  EXPECT_EQ(common::json::write(later.ask("ping", object{})), R"({"id":"r1","result":true})");
}

}  // namespace
