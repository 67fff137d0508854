/*
 * Checks how port announcements hidden in terminal output are parsed, recorded and turned into
 * "port" events. The tests climb in layers: parse_marker on a bare body, scan on chunked bytes,
 * consume and close_opened against a fake host, and finally a real Node.js server in a bash
 * session. The scanner keeps its state in a `pending` string owned by the caller, so one stream
 * must pass the same string to successive calls. `opened` likewise holds the ports of one process
 * between consume calls, while the host keeps its own port map; the tests compare both.
 */
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node_runtime/process/ports.hpp"
#include "../support/time_scale.hpp"
#include "support.hpp"

namespace {

using namespace node_process_test;
using node_runtime::ports::Marker;
namespace ports = node_runtime::ports;

// Returns a view without copying, so the string must outlive its use. A temporary passed inside a
// call, as in bytes(marker(...)), lives until that full expression ends.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string marker(const std::string& body) { return "\x1b]777;desktop-port;" + body + "\x07"; }

struct BodyCase {
  const char* body;
  // nullopt means that the body must be rejected.
  std::optional<Marker> expected;
};

TEST(PortMarker, ParsesBodies) {
  // The port may have one leading plus and leading zeros, and must fit 0 to 65535. The 20-digit
  // case exceeds even 64 bits, so it must be refused rather than wrapped into range. State words
  // are case-sensitive, only the two loopback literals pass as hosts, and a fourth field spoils
  // the body.
  const std::vector<BodyCase> cases = {
      {"5173;open;127.0.0.1", Marker{5173, true, "127.0.0.1"}},
      {"3000;close;[::1]", Marker{3000, false, "[::1]"}},
      {"+8080;open;127.0.0.1", Marker{8080, true, "127.0.0.1"}},
      {"0008080;open;127.0.0.1", Marker{8080, true, "127.0.0.1"}},
      {"65535;open;127.0.0.1", Marker{65535, true, "127.0.0.1"}},
      {"0;open;127.0.0.1", Marker{0, true, "127.0.0.1"}},
      {"65536;open;127.0.0.1", std::nullopt},
      {"-1;open;127.0.0.1", std::nullopt},
      {";open;127.0.0.1", std::nullopt},
      {"+;open;127.0.0.1", std::nullopt},
      {"++1;open;127.0.0.1", std::nullopt},
      {" 80;open;127.0.0.1", std::nullopt},
      {"80;opened;127.0.0.1", std::nullopt},
      {"80;OPEN;127.0.0.1", std::nullopt},
      {"80;open;0.0.0.0", std::nullopt},
      {"80;open;localhost", std::nullopt},
      {"80;open;127.0.0.1;x", std::nullopt},
      {"80;open", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999;open;127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ports::parse_marker(c.body), c.expected) << c.body;
}

// Starts with an empty `pending` on each call and carries it from chunk to chunk, so a marker cut
// between chunks can still be completed.
std::vector<Marker> scan_chunks(const std::vector<std::string>& chunks, std::string* pending_out = nullptr) {
  std::string pending;
  std::vector<Marker> found;
  for (const auto& chunk : chunks) ports::scan(pending, bytes(chunk), [&](Marker m) { found.push_back(m); });
  if (pending_out != nullptr) *pending_out = pending;
  return found;
}

TEST(PortMarker, SplitAtEveryOffset) {
  // The stream mixes the hard cases: a colour escape before a marker, a broken-off prefix directly
  // followed by a new one, a complete marker with a bad port, and an unfinished prefix at the end.
  // Scanning must resume after each, so "+0443" still yields 443.
  const std::string stream = "server ready\r\n\x1b[32m" + marker("5173;open;127.0.0.1") + "noise\x1b]777;desk" +
                             marker("bad;open;127.0.0.1") + marker("+0443;close;[::1]") + "\x1b]777;desktop-po";
  const std::vector<Marker> expected = {{5173, true, "127.0.0.1"}, {443, false, "[::1]"}};
  for (std::size_t at = 0; at <= stream.size(); ++at) {
    // Starting `second` at `at` makes the middle chunk empty, so each plain two-way split is
    // covered too; the step of 7 limits the number of three-way splits.
    for (std::size_t second = at; second <= stream.size(); second += 7) {
      std::string pending;
      const auto found = scan_chunks({stream.substr(0, at), stream.substr(at, second - at), stream.substr(second)},
                                     &pending);
      ASSERT_EQ(found, expected) << "split at " << at << " and " << second;
      EXPECT_EQ(pending, "\x1b]777;desktop-po") << "split at " << at;
    }
  }
  // Byte by byte.
  std::vector<std::string> single;
  for (const char c : stream) single.emplace_back(1, c);
  EXPECT_EQ(scan_chunks(single), expected);
}

TEST(PortMarker, PendingKeepsOnlyAPrefixStart) {
  std::string pending;
  // The colour escape departs from the marker prefix at its second character and is dropped; the
  // last four characters still match and must wait for more input.
  EXPECT_TRUE(scan_chunks({"lots of output \x1b[0m\x1b]77"}, &pending).empty());
  EXPECT_EQ(pending, "\x1b]77");
  EXPECT_TRUE(scan_chunks({"plain text without escapes"}, &pending).empty());
  EXPECT_EQ(pending, "");
  // Once the prefix is complete, the partial body has to be kept as well.
  EXPECT_TRUE(scan_chunks({"\x1b]777;desktop-port;80;op"}, &pending).empty());
  EXPECT_EQ(pending, "\x1b]777;desktop-port;80;op");
}

TEST(PortMarker, PendingTextIsBounded) {
  std::string pending;
  std::vector<Marker> found;
  auto feed = [&](const std::string& chunk) {
    ports::scan(pending, bytes(chunk), [&](Marker m) { found.push_back(m); });
  };
  feed("\x1b]777;desktop-port;80;open;127.0.0.1");  // never ended by BEL
  const std::string filler(8192, 'x');
  for (int i = 0; i < 200; ++i) {
    feed(filler);
    // Checked after every chunk, because an unterminated marker could otherwise hold all 200 ×
    // 8192 = 1,638,400 filler bytes.
    ASSERT_LE(pending.size(), ports::kMarkerPrefix.size() + ports::kMaxMarkerBody + filler.size());
  }
  // No tail of x characters can begin a prefix, so nothing is left once the oversized marker is
  // given up.
  EXPECT_TRUE(pending.empty());
  // The late BEL must not revive the abandoned port 80 marker, and the scanner must still
  // recognise the next one.
  feed("\x07" + marker("3000;open;127.0.0.1"));
  EXPECT_EQ(found, (std::vector<Marker>{{3000, true, "127.0.0.1"}}));
}

class PortSession : public testing::Test {
 protected:
  // Declared before `host`, which is built from its path; members are destroyed in reverse order,
  // so the directory outlasts the host.
  TempDir dir;
  FakeHost host{dir.path()};
};

TEST_F(PortSession, ConsumeRecordsAndAnnounces) {
  std::string pending;
  ports::OpenedPorts opened;
  ports::consume(host, bytes(marker("5173;open;127.0.0.1") + marker("3000;open;[::1]")), pending, opened);
  ports::consume(host, bytes(marker("5173;open;[::1]")), pending, opened);  // replaces the host
  // The close names a different host from the open, yet removes port 3000: entries are matched by
  // port number alone.
  ports::consume(host, bytes(marker("3000;close;127.0.0.1")), pending, opened);
  EXPECT_EQ(opened, (ports::OpenedPorts{{5173, "[::1]"}}));
  EXPECT_EQ(**host.ports().lock(), (std::map<std::uint16_t, std::string>{{5173, "[::1]"}}));

  const auto events = host.events("", "port");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json::value(events[0].body), json::parse(R"({"type":"port","port":5173,"state":"open","host":"127.0.0.1"})"));
  EXPECT_EQ(json::value(events[2].body), json::parse(R"({"type":"port","port":5173,"state":"open","host":"[::1]"})"));
  // The event repeats the host from the close marker, not the [::1] recorded at opening.
  EXPECT_EQ(json::value(events[3].body), json::parse(R"({"type":"port","port":3000,"state":"close","host":"127.0.0.1"})"));
  for (const auto& e : events) EXPECT_FALSE(e.to.has_value());
}

TEST_F(PortSession, ProcessEndClosesItsPortsInOrder) {
  std::string pending;
  ports::OpenedPorts opened;
  // Opened as 9000 then 80, but closed as 80 then 9000: the order is by port number, not by time
  // of opening.
  ports::consume(host, bytes(marker("9000;open;127.0.0.1") + marker("80;open;[::1]")), pending, opened);
  ports::close_opened(host, opened);
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE((*host.ports().lock())->empty());
  const auto events = host.events("", "port");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(json::value(events[2].body), json::parse(R"({"type":"port","port":80,"state":"close","host":"[::1]"})"));
  EXPECT_EQ(json::value(events[3].body), json::parse(R"({"type":"port","port":9000,"state":"close","host":"127.0.0.1"})"));
}

// The first executable `name` on this process's PATH; empty when there is none.
fs::path on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH becomes an empty view, so the loop is skipped and an empty path returned.
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // For "/a:/b" the first round drops three characters and leaves "/b"; the last entry has no
    // colon, so the whole rest goes and the loop ends.
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return {};
}

// A Node.js server in an interactive terminal, announced the way the server hook announces it.
// Ctrl-C ends it without a "close" marker and its shell goes on.
class ServerInTerminal : public ShellTest {
 protected:
  void SetUp() override {
    node = on_path("node");
    ASSERT_FALSE(node.empty()) << "the tests need Node.js on PATH";
    write_file(host->hook_path, "");
    // The script announces the port it actually got, which matters when it is started with 0. The
    // doubled backslashes leave the escapes for JavaScript to interpret.
    write_file(host->root / "server.js",
               "const server = require('net').createServer();\n"
               "server.listen(Number(process.argv[2]), '127.0.0.1', () => {\n"
               "  const port = server.address().port;\n"
               "  process.stderr.write(`\\x1b]777;desktop-port;${port};open;127.0.0.1\\x07`);\n"
               "});\n");
    json::object params;
    params["id"] = "t";
    params["command"] = "/bin/bash";
    params["args"] = json::array{};
    ASSERT_TRUE(via_json::spawn(host, "conn:a", params, false));
  }

  void TearDown() override {
    json::object params;
    params["id"] = "t";
    via_json::kill(*host, "conn:a", json::value(params));
    host->wait_exit("t");
  }

  // Sends raw terminal input, so a command needs its own newline to run. A failed assertion here
  // leaves only this helper, not the calling test.
  void type(const std::string& text) {
    json::object params;
    params["id"] = "t";
    params["text"] = text;
    ASSERT_TRUE(via_json::input(*host, "conn:a", json::value(params)));
  }

  // Waits until `count` port events have come; answers them all.
  std::vector<json::object> port_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::scaled(kPatience);
    std::vector<Event> events = host->events("", "port");
    // `count` is cumulative since the session began. On timeout the shorter list is returned, so
    // callers must assert the size before indexing.
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      events = host->events("", "port");
    }
    std::vector<json::object> bodies;
    for (auto& e : events) bodies.push_back(std::move(e.body));
    return bodies;
  }

  fs::path node;
};

TEST_F(ServerInTerminal, APortWhoseServerDiedWithoutClosingIsClosedAndFoundAgainWhenItReturns) {
  // Port 0 lets the system pick a free port; the quotes protect a node path containing spaces.
  type("'" + node.string() + "' server.js 0\n");
  auto events = port_events(1);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].at("state"), json::value("open"));
  // Kept so that the second run can ask for exactly the same port.
  const auto port = events[0].at("port").to_number<std::uint16_t>();

  // Ctrl-C interrupts node in the foreground without any close marker being printed, so the close
  // event has to come from noticing that the server is gone.
  type("\x03");
  events = port_events(2);
  ASSERT_EQ(events.size(), 2u) << "no close after the server's socket closed";
  EXPECT_EQ(json::value(events[1]),
            json::value({{"type", "port"}, {"port", port}, {"state", "close"}, {"host", "127.0.0.1"}}));
  EXPECT_TRUE((*host->ports().lock())->empty());
  // The end of a process closes its ports too, so the shell must still be running for this close
  // to count.
  EXPECT_TRUE(host->events("t", "exit").empty()) << "the terminal's shell ended: the close proves nothing";

  // The same server on the same port is announced again, and closed again.
  type("'" + node.string() + "' server.js " + std::to_string(port) + "\n");
  // A port closed this way must not be remembered as already handled: a new open marker has to
  // produce a third event, and the next Ctrl-C a fourth.
  events = port_events(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].at("state"), json::value("open"));
  EXPECT_EQ(events[2].at("port"), json::value(port));
  type("\x03");
  events = port_events(4);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].at("state"), json::value("close"));
}

}  // namespace
