// Installer downloads against real HTTPS servers on 127.0.0.1 whose certificates an authority
// of this run signs (its certificate given to the client as its CA file), into a folder of
// the test.
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_identity.hpp"
#include "common/json.hpp"
#include "sys/http.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::HttpServer;
using updates::DownloadProgress;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so comparisons with expected content
  // still fail.
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string head(std::string_view status, std::optional<std::size_t> length) {
  std::string out =
      "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/octet-stream\r\n";
  // Without a length the client can only take the closing of the connection as the end of the
  // body.
  if (length) out += "Content-Length: " + std::to_string(*length) + "\r\n";
  return out + "Connection: close\r\n\r\n";
}

// The fixture joins a private certificate authority, download options that trust it and a log of
// progress records. Tests start a server with https(), run download() against it, then compare the
// result, the records and the folder's content.
class Downloads : public testing::Test {
 protected:
  Downloads() {
    // The temporary stream closes at the end of the statement, so the certificate is fully on disk
    // before a client reads it. The download folder is only named here, not created, which lets a
    // test check that a refused download leaves none behind.
    std::ofstream(dir_ / "ca.pem") << authority_.cert_pem();
    options_.folder = dir_ / "cache" / "updates";
    options_.ca_file = dir_ / "ca.pem";
  }

  // Serves `handler` over HTTPS with a certificate of the run's authority.
  std::unique_ptr<HttpServer> https(HttpServer::Handler handler) {
    return std::make_unique<HttpServer>(std::move(handler), authority_.issue());
  }

  common::Result<fs::path> download(const json::value& args) {
    return updates::download(updates::read_installer(args), options_, [this](const DownloadProgress& p) {
      // Two downloads may run at once on different threads and report into the same list.
      std::lock_guard lock(mutex_);
      records_.push_back(p);
    });
  }
  common::Result<fs::path> download(const std::string& url, const std::string& name) {
    return download(json::object{{"url", url}, {"filename", name}});
  }

  std::vector<DownloadProgress> records() {
    // The copy is taken under the lock, so the caller can go through it while a callback adds
    // more.
    std::lock_guard lock(mutex_);
    return records_;
  }

  // What the folder holds, by name.
  std::vector<std::string> folder() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception, so an
    // empty result does not prove that the folder exists.
    for (const auto& entry : fs::directory_iterator(options_.folder, ec)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempDir dir_;
  test_support::TestAuthority authority_;
  updates::Options options_;
  std::mutex mutex_;
  std::vector<DownloadProgress> records_;
};

TEST(InstallerNames, PlatformFormatsAndForbiddenCharacters) {
  // 236 letters and the four bytes of ".deb" give 240, the longest name accepted; one more byte is
  // refused.
  const std::string long_name = std::string(236, 'a') + ".deb";
  ASSERT_EQ(long_name.size(), 240u);
  struct Case {
    std::string name;
    std::string platform;
    std::string answer;  // "" for accepted
  };
  const std::string bad = std::string(updates::kInvalidName);
  const std::string wrong = std::string(updates::kWrongFormat);
  // The empty name has no format either, yet is answered as invalid, so the name is judged before
  // the format. Only the last extension counts, in any case: "quorvane.deb.gz" is wrong and
  // "Quorvane.DEB" is right. The literal with \x7f is split because the hex escape would otherwise
  // take in the "b" after it. An unknown platform does not fall back to the Linux format.
  const Case cases[] = {
      {"quorvane-3.9.0-amd64.deb", "linux", ""},
      {long_name, "linux", ""},
      {"b" + long_name, "linux", bad},  // 241 bytes
      {"", "linux", bad},
      {".deb", "linux", bad},
      {".hidden.deb", "linux", bad},
      {"a/b.deb", "linux", bad},
      {"../b.deb", "linux", bad},
      {"a:b.deb", "linux", bad},
      {"a\tb.deb", "linux", bad},
      {"a\nb.deb", "linux", bad},
      {"a\x7f"
       "b.deb",
       "linux", bad},
      {"a\u0085b.deb", "linux", bad},
      {"a\"b.deb", "linux", bad},
      {"a*b.deb", "linux", bad},
      {"a<b.deb", "linux", bad},
      {"a>b.deb", "linux", bad},
      {"a?b.deb", "linux", bad},
      {"a\\b.deb", "linux", bad},
      {"a|b.deb", "linux", bad},
      {"安装包 最新版.deb", "linux", ""},
      {"Quorvane.DEB", "linux", ""},
      {"Quorvane.Deb", "linux", ""},
      {"quorvane", "linux", wrong},
      {"quorvane.", "linux", wrong},
      {"quorvane.tar.gz", "linux", wrong},
      {"quorvane.deb.gz", "linux", wrong},
      {"quorvane.exe", "linux", wrong},
      {"quorvane.dmg", "linux", wrong},
      {"quorvane.rpm", "linux", wrong},
      {"quorvane.dmg", "mac", ""},
      {"安装包.PKG", "mac", ""},
      {"quorvane.deb", "mac", wrong},
      {"quorvane.msi", "windows", ""},
      {"quorvane.EXE", "windows", ""},
      {"quorvane.deb", "haiku", wrong},
  };
  for (const auto& c : cases) {
    const auto checked = updates::validate_installer(c.name, c.platform);
    // An accepted name is turned into the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? "" : checked.error(), c.answer) << c.name << " for " << c.platform;
  }
}

TEST_F(Downloads, RefusedBeforeAnyConnectionOrFile) {
  // This server would answer, so its empty request list shows that the refusal came before any
  // connection.
  HttpServer plain(
      [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(200, "x"); });
  const std::string http = plain.url("/a.deb");
  struct Case {
    json::value args;
    std::string answer;
  };
  // The cases also fix the order of the checks: a plain http address without a file name is
  // answered with the scheme error, and only an https address gets as far as the missing name. An
  // address that is not a string counts as missing, as do arguments that are not an object.
  const Case cases[] = {
      {json::object{{"filename", "a.deb"}}, "缺少参数 url"},
      {json::object{{"url", 7}, {"filename", "a.deb"}}, "缺少参数 url"},
      {json::value("https://127.0.0.1/a.deb"), "缺少参数 url"},
      {json::object{{"url", "no url"}, {"filename", "a.deb"}}, ""},  // the parser's text
      {json::object{{"url", http}, {"filename", "a.deb"}}, std::string(updates::kNotHttps)},
      {json::object{{"url", http}}, std::string(updates::kNotHttps)},  // before "filename"
      {json::object{{"url", "ftp://127.0.0.1/a.deb"}, {"filename", "a.deb"}},
       std::string(updates::kNotHttps)},
      {json::object{{"url", "https://127.0.0.1/a.deb"}}, "缺少参数 filename"},
      {json::object{{"url", "https://127.0.0.1/a.deb"}, {"filename", "../a.deb"}},
       std::string(updates::kInvalidName)},
      {json::object{{"url", "https://127.0.0.1/a.deb"}, {"filename", "a.exe"}},
       std::string(updates::kWrongFormat)},
  };
  for (const auto& c : cases) {
    const auto result = download(c.args);
    ASSERT_FALSE(result) << common::json::write(c.args);
    if (c.answer.empty()) {
      EXPECT_FALSE(result.error().empty());
    } else {
      EXPECT_EQ(result.error(), c.answer) << common::json::write(c.args);
    }
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(records().empty());
  // Creating the folder has to wait until the arguments have passed.
  EXPECT_FALSE(fs::exists(options_.folder));
}

TEST_F(Downloads, ProgressRecordsInOrderThenTheInstaller) {
  // Each third has its own letter, so a lost, repeated or swapped piece changes the content.
  const std::string body = std::string(1000, 'x') + std::string(1000, 'y') + std::string(1000, 'z');
  auto server = https([&](const HttpServer::Request& request, HttpServer::Reply& reply) {
    if (request.target != "/dist/quorvane.deb") return (void)reply.answer(404, "");
    // The first piece arrives with the head, the others well apart.
    reply.send(head("200 OK", body.size()) + body.substr(0, 1000));
    // The pauses keep the pieces apart. If they arrived together, the record at 2000 bytes could
    // be missing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    reply.send(body.substr(1000, 1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    reply.send(body.substr(2000));
  });
  // The scheme in capitals is https all the same.
  const std::string url =
      "HTTPS://127.0.0.1:" + std::to_string(server->port()) + "/dist/quorvane.deb";
  const auto path = download(url, "Quorvane.DEB");
  ASSERT_TRUE(path) << path.error();
  // The returned path is the canonical one, with any links in the temporary folder's path
  // resolved.
  EXPECT_EQ(*path, fs::canonical(options_.folder / "Quorvane.DEB"));
  EXPECT_EQ(read_file(*path), body);
  // Besides checking the name, this shows that no partial file stays behind after success.
  EXPECT_EQ(folder(), std::vector<std::string>{"Quorvane.DEB"});
  // The first record comes before the length is known, the second once the head gives 3000. The
  // first 1000 bytes arrive with the head and get no record of their own, so the count goes from 0
  // to 2000. The end is reported twice: as the last progress, then as finished.
  EXPECT_EQ(records(), (std::vector<DownloadProgress>{
                           {0, std::nullopt, false},
                           {0, 3000, false},
                           {2000, 3000, false},
                           {3000, 3000, false},
                           {3000, 3000, true},
                       }));
  // The record keeps its field order on the wire.
  EXPECT_EQ(common::json::write_record(DownloadProgress{0, std::nullopt, false}.record()),
            R"({"downloaded":0,"total":null,"finished":false})");
  EXPECT_EQ(common::json::write_record(DownloadProgress{3000, 3000, true}.record()),
            R"({"downloaded":3000,"total":3000,"finished":true})");
  // No header of our own: no user agent.
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("user-agent"));
}

TEST_F(Downloads, WithoutAnnouncedLengthTotalStaysNull) {
  const std::string body(70000, 'q');
  auto server = https([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    // The head announces no length, so the 70000 bytes end when the connection closes.
    reply.send(head("200 OK", std::nullopt) + body);
  });
  const auto path = download(server->url("/x"), "a.deb");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(read_file(*path), body);
  const auto seen = records();
  // How the body is split into reads varies, so only a lower bound on the number of records and
  // the last one are fixed.
  ASSERT_GE(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.total, std::nullopt);
  EXPECT_EQ(seen.back(), (DownloadProgress{70000, std::nullopt, true}));
}

TEST_F(Downloads, FailuresLeaveNoFileAndKeepTheOldInstaller) {
  fs::create_directories(options_.folder);
  // The old file has the name used by each download below, so a download that wrote straight to
  // its final name would destroy it.
  std::ofstream(options_.folder / "a.deb") << "the installer of an earlier download";
  auto server = https([&](const HttpServer::Request& request, HttpServer::Reply& reply) {
    if (request.target == "/missing") return (void)reply.answer(404, "not here");
    if (request.target == "/short") {
      // Ten bytes of an announced hundred are sent before the reply ends.
      reply.send(head("200 OK", 100) + std::string(10, 's'));
      return;
    }
    if (request.target == "/plain") {
      // The redirect leads from https to plain http. The expected error is about the scheme, not
      // about a failed connection, so the target must be refused without being contacted.
      reply.send(
          "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/a.deb\r\nContent-Length: 0\r\n\r\n");
      return;
    }
  });
  struct Case {
    std::string path;
    std::string answer;  // "" when the text is the HTTP client's own
  };
  const Case cases[] = {
      {"/missing", "下载失败：HTTP 404（" + server->url("/missing") + "）"},
      {"/short", ""},  // libcurl reports the cut body before the length check could
      {"/plain", std::string(sys::http::kNotHttpsRedirect) + "http://127.0.0.1:1/a.deb"},
  };
  for (const auto& c : cases) {
    // Records pile up across downloads, so each case starts with an empty list.
    records_.clear();
    const auto result = download(server->url(c.path), "a.deb");
    ASSERT_FALSE(result) << c.path;
    if (!c.answer.empty()) {
      EXPECT_EQ(result.error(), c.answer);
    }
    // The old installer must be the only file, which also rules out a partial download under
    // another name.
    EXPECT_EQ(folder(), std::vector<std::string>{"a.deb"}) << c.path;
    EXPECT_EQ(read_file(options_.folder / "a.deb"), "the installer of an earlier download");
    // A finished record would announce an installer that does not exist.
    for (const auto& r : records()) EXPECT_FALSE(r.finished) << c.path;
  }
}

TEST_F(Downloads, ConcurrentDownloadsOfOneNameNeverMix) {
  constexpr std::size_t kHalf = 256 * 1024;
  // The counters and the flag are declared before the server whose handler uses them, so they are
  // destroyed after it.
  std::atomic<int> first_halves{0};
  std::atomic<bool> both{false};
  std::atomic<int> served{0};
  auto server = https([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    // The first request served gets 'A' and the second 'B', whichever of the two downloads it
    // belongs to.
    const char fill = served.fetch_add(1) == 0 ? 'A' : 'B';
    reply.send(head("200 OK", 2 * kHalf) + std::string(kHalf, fill));
    // fetch_add returns the old value, so the second reply to get here sees 1 and releases both.
    // Until then each waits with half its body sent, which forces the transfers to overlap.
    if (first_halves.fetch_add(1) == 1) both = true;
    reply.hold(both);
    // 'B' completes first and 'A' about 50 ms later, so one download is still writing when the
    // other finishes. A shared partial file would then hold both letters.
    std::this_thread::sleep_for(std::chrono::milliseconds(fill == 'A' ? 50 : 0));
    reply.send(std::string(kHalf, fill));
  });
  // The async policy matters: deferred calls would run one after the other inside get(), and the
  // two transfers would never meet.
  auto one =
      std::async(std::launch::async, [&] { return download(server->url("/a"), "same.deb"); });
  auto two =
      std::async(std::launch::async, [&] { return download(server->url("/b"), "same.deb"); });
  const auto a = one.get();
  const auto b = two.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*a, *b);
  const std::string content = read_file(*a);
  // Either download may be the one that stays; what counts is that all 524288 bytes come from the
  // same one.
  EXPECT_TRUE(content == std::string(2 * kHalf, 'A') || content == std::string(2 * kHalf, 'B'))
      << "a mixed file";
  EXPECT_EQ(folder(), std::vector<std::string>{"same.deb"});
}

TEST_F(Downloads, CancellationStopsTheTransferAndRemovesItsFile) {
  std::atomic<bool> cancel{false};
  // The options keep a pointer, so the flag set later by the server's handler is seen by the
  // running download.
  options_.cancel = &cancel;
  std::atomic<bool> never{false};
  auto server = https([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    reply.send(head("200 OK", 1000) + std::string(10, 'c'));
    cancel = true;
    // The connection stays open after 10 of 1000 bytes, so the download cannot end through a cut
    // body before it notices the cancellation.
    reply.hold(never, std::chrono::seconds(10));
  });
  const auto result = download(server->url("/x"), "a.deb");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), sys::http::kCancelled);
  EXPECT_TRUE(folder().empty());
}

TEST(InstallerUri, FileUriOfAPath) {
  // Slashes stay, the space becomes %20, and each UTF-8 byte of a non-ASCII character is escaped
  // on its own, so the first Chinese character gives %E5%AE%89.
  EXPECT_EQ(updates::file_uri("/tmp/a b/安装.deb"), "file:///tmp/a%20b/%E5%AE%89%E8%A3%85.deb");
  // A relative path has no place in a file URI and gives an error.
  EXPECT_FALSE(updates::file_uri("relative.deb"));
}

}  // namespace
