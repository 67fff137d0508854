// The streaming HTTP client against real servers on 127.0.0.1, plain and over TLS.
#include "sys/http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "../support/http_server.hpp"
#include "../support/temp_dir.hpp"
#include "../support/tls_identity.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpServer;
namespace http = sys::http;

class Http : public testing::Test {
 protected:
  // libcurl takes proxies from these variables, and a proxy would stand between the client and the
  // local servers. They stay unset for the rest of the process.
  void SetUp() override {
    for (const char* proxy :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(proxy);
    }
  }

  // Writes `pem` to a file in the test folder and returns its path.
  std::filesystem::path pem_file(const std::string& pem) {
    // The counter gives each call a new name (ca-1.pem, ca-2.pem), so one test can hold several
    // files at once.
    const auto path = dir / ("ca-" + std::to_string(++files) + ".pem");
    std::ofstream(path) << pem;
    return path;
  }

  test_support::TempDir dir;
  int files = 0;
};

// What a transfer handed over, in the order it was handed over.
struct Record {
  std::vector<std::string> events;  // "head <status>", "piece <n>"
  std::string body;
  // The handlers keep a pointer to this record, so it must stay in place and alive until the
  // transfer has ended.
  http::Handlers handlers() {
    http::Handlers h;
    h.head = [this](const http::Head& head) -> common::Status {
      // An empty status tells the client to go on; an error here would end the transfer.
      events.push_back("head " + std::to_string(head.status));
      return {};
    };
    h.piece = [this](std::string_view piece) -> common::Status {
      events.push_back("piece " + std::to_string(piece.size()));
      body.append(piece);
      return {};
    };
    return h;
  }
};

// Frames data as one HTTP chunk: size in hexadecimal, line end, data, line end. 100000 bytes start
// with "186a0". Empty data would give "0" and two line ends, which is the end of the whole body,
// so callers pass some data.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// A body whose every position is recognisable: a piece out of order changes it.
std::string numbered(std::size_t bytes) {
  // Writes "0,1,2,..." and cuts it to the exact size: for 5 bytes the loop stops at "0,1,2," and
  // the last comma is cut off.
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += std::to_string(i) + ",";
  out.resize(bytes);
  return out;
}

// Leaves the other fields at their defaults; the server sees the method as GET.
http::Request get(const std::string& url) {
  http::Request request;
  request.url = url;
  return request;
}

TEST_F(Http, HeadComesFirstThenEveryPieceInOrder) {
  // 3145728 bytes, sent below as 31 chunks of 100000 and a last one of 45728.
  const std::string body = numbered(3 << 20);
  HttpServer server([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    reply.send(
        "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\nX-Mark: one\r\nX-Mark: two\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 100000) {
      reply.send(chunk(std::string_view(body).substr(at, 100000)));
      // Pauses at offsets 0, 1000000, 2000000 and 3000000, so the body comes in bursts and the
      // client has to wait for more in the middle of it.
      if (at % 1000000 == 0) std::this_thread::sleep_for(5ms);
    }
    // The chunk of size zero ends the body; without it the client would go on waiting for data.
    reply.send("0\r\n\r\n");
  });
  Record record;
  const auto head = http::Client().send(get(server.url("/data")), record.handlers());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->reason, "Fine");
  EXPECT_EQ(head->url, server.url("/data"));
  // A chunked answer does not announce its length, so there is none to report.
  EXPECT_EQ(head->length, std::nullopt);
  // The lookup ignores case and gives the first of two headers with the same name, while the list
  // keeps both: two X-Mark and one Transfer-Encoding make three.
  EXPECT_EQ(head->header("x-MARK"), "one");
  EXPECT_EQ(head->headers.size(), 3u);
  ASSERT_GE(record.events.size(), 2u);
  EXPECT_EQ(record.events.front(), "head 200");
  // Starts at 1: after the head in front there may be pieces but no second head.
  for (std::size_t i = 1; i < record.events.size(); ++i)
    EXPECT_TRUE(record.events[i].starts_with("piece "));
  // Compares inside EXPECT_TRUE so that a failure does not print both bodies of three megabytes.
  EXPECT_TRUE(record.body == body) << "pieces lost or out of order";
}

TEST_F(Http, RequestMethodHeadersAndBodyAreSentAsGiven) {
  HttpServer server(
      [](const HttpServer::Request& r, HttpServer::Reply& reply) { reply.answer(201, r.body); });
  http::Options options;
  options.user_agent = "quorvaneai-test";
  http::Request request;
  request.method = "PUT";
  request.url = server.url("/put");
  // Host and Content-Length belong to the client: the values given here must not reach the server,
  // which has to see its own address and all three bytes of the body.
  request.headers = {{"X-Caller", "test"}, {"Host", "evil.example"}, {"Content-Length", "1"}};
  // The length is given because a string made from the literal alone would end at the zero byte.
  request.body = std::string("a\0b", 3);
  const auto response = http::Client(options).fetch(request);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 201);
  EXPECT_EQ(response->head.length, 3u);
  EXPECT_EQ(response->body, std::string("a\0b", 3));
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.header("x-caller"), "test");
  EXPECT_EQ(seen.header("user-agent"), "quorvaneai-test");
  EXPECT_EQ(seen.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  // libcurl can add Content-Type and Expect headers by itself when it sends a body; the client
  // must keep them out unless the caller asked for them.
  EXPECT_EQ(seen.header("content-type"), std::nullopt);
  EXPECT_EQ(seen.header("expect"), std::nullopt);

  // Without a user agent of its own the client sends none.
  ASSERT_TRUE(http::Client().fetch(get(server.url("/plain"))));
  EXPECT_EQ(server.requests().at(1).header("user-agent"), std::nullopt);
}

TEST_F(Http, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  HttpServer server(
      [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(200, "x"); });
  struct Case {
    std::string name;
    http::Request request;
    std::string error;
  };
  // Builds a request that is in order apart from the one header, so the error can come from
  // nothing else.
  const auto with_header = [&](std::string name, std::string value) {
    auto r = get(server.url("/"));
    r.headers = {{std::move(name), std::move(value)}};
    return r;
  };
  auto bad_method = get(server.url("/"));
  // Would write a request line and the start of a header of its own if it were sent as it stands.
  bad_method.method = "GET /x HTTP/1.1\r\nX:";
  const Case cases[] = {
      {"value with CR LF", with_header("X-A", "1\r\nX-Injected: yes"),
       std::string(http::kInvalidHeader)},
      {"name with a space", with_header("X A", "1"), std::string(http::kInvalidHeader)},
      {"empty name", with_header("", "1"), std::string(http::kInvalidHeader)},
      {"method that is no token", bad_method, std::string(http::kInvalidMethod)},
      {"ftp URL", get("ftp://127.0.0.1/file"),
       std::string(http::kInvalidUrl) + "ftp://127.0.0.1/file"},
      {"file URL", get("file:///etc/passwd"),
       std::string(http::kInvalidUrl) + "file:///etc/passwd"},
      {"no URL", get("not a url"), std::string(http::kInvalidUrl) + "not a url"},
  };
  for (const auto& c : cases) {
    // Passes no handlers at all, which the client accepts.
    const auto result = http::Client().send(c.request, {});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
  // The header and method cases point at this server, so an empty list shows that the check comes
  // before the request goes out.
  EXPECT_TRUE(server.requests().empty());
}

// "/hop/<n>" redirects to "/hop/<n-1>" (with the given status) until "/hop/0", which answers
// the method and body it got.
class Redirects : public Http {
 protected:
  // The handler reads status and target anew for each request, so a test may change them between
  // two calls and keep the same server.
  Redirects()
      : server([this](const HttpServer::Request& r, HttpServer::Reply& reply) {
          if (r.target.starts_with("/hop/") && r.target != "/hop/0") {
            // Skips the five characters of "/hop/": "/hop/3" gives 3 and leads to "/hop/2". The
            // rest must start with a number, or stoi throws.
            const int n = std::stoi(r.target.substr(5));
            // The address is relative, so the client has to resolve it against the URL it has just
            // asked.
            reply.answer(status, "moved", "Location: /hop/" + std::to_string(n - 1) + "\r\n");
          } else if (r.target == "/elsewhere") {
            reply.answer(302, "", "Location: " + target + "\r\n");
          } else {
            reply.answer(200, r.method + " " + r.target + " " + r.body);
          }
        }) {}

  // Declared before the server, as is target: the handler uses both, so they must exist before the
  // server starts and outlast it.
  int status = 302;
  std::string target;
  HttpServer server;
};

TEST_F(Redirects, RefusedByDefaultTheRedirectIsTheAnswer) {
  Record record;
  const auto head = http::Client().send(get(server.url("/hop/1")), record.handlers());
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 302);
  // The header is handed over as it was sent, not resolved to a full URL.
  EXPECT_EQ(head->header("location"), "/hop/0");
  EXPECT_EQ(record.body, "moved");
  // A single request shows that "/hop/0" was not asked for.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Redirects, FollowedUpToTheLimit) {
  http::Options options;
  // The limit counts redirects, not requests. "/hop/3" takes three redirects and four requests and
  // just passes; "/hop/4" would need a fourth redirect.
  options.redirects = http::RedirectPolicy::follow(3);
  const auto done = http::Client(options).fetch(get(server.url("/hop/3")));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->head.status, 200);
  EXPECT_EQ(done->head.url, server.url("/hop/0"));
  EXPECT_EQ(done->body, "GET /hop/0 ");  // the redirect bodies are not handed over

  const auto over = http::Client(options).fetch(get(server.url("/hop/4")));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Number of redirects hit maximum amount: Maximum (3) redirects followed");

  // With this set, the redirect that goes over the limit becomes the answer instead of an error.
  // From "/hop/4" the client follows to 3, 2 and 1, and the 302 from "/hop/1" is handed over with
  // its body.
  options.redirects.deliver_over_limit = true;
  const auto delivered = http::Client(options).fetch(get(server.url("/hop/4")));
  ASSERT_TRUE(delivered) << delivered.error();
  EXPECT_EQ(delivered->head.status, 302);
  EXPECT_EQ(delivered->head.url, server.url("/hop/1"));
  EXPECT_EQ(delivered->body, "moved");
}

TEST_F(Redirects, MethodAndBodyAfterEachStatus) {
  struct Case {
    int status;
    std::string method;
    std::string expected;  // what the final target saw
  };
  // 301 and 302 turn a POST into a GET without a body but leave a PUT as it is; 303 turns both
  // into a GET; 307 and 308 keep method and body.
  const Case cases[] = {
      {301, "POST", "GET /hop/0 "},      {302, "POST", "GET /hop/0 "},
      {303, "POST", "GET /hop/0 "},      {303, "PUT", "GET /hop/0 "},
      {307, "POST", "POST /hop/0 data"}, {308, "POST", "POST /hop/0 data"},
      {302, "PUT", "PUT /hop/0 data"},
  };
  http::Options options;
  options.redirects = http::RedirectPolicy::follow();
  for (const auto& c : cases) {
    status = c.status;
    http::Request request = get(server.url("/hop/1"));
    request.method = c.method;
    request.body = "data";
    request.headers = {{"Content-Type", "text/plain"}};
    const auto done = http::Client(options).fetch(request);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->body, c.expected) << c.status << " " << c.method;
    const bool kept_body = c.expected.ends_with("data");
    // Content-Type goes with the body: once the body is dropped, the header that describes it has
    // to go too.
    EXPECT_EQ(server.requests().back().header("content-type").has_value(), kept_body) << c.status;
  }
}

TEST_F(Redirects, CredentialsStayWithTheirHost) {
  http::Options options;
  options.redirects = http::RedirectPolicy::follow();
  const auto send = [&](const std::string& to) {
    target = to;
    http::Request request = get(server.url("/elsewhere"));
    request.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "a=b"}, {"X-Other", "kept"}};
    const auto done = http::Client(options).fetch(request);
    EXPECT_TRUE(done) << done.error();
    // The last request on the server is the one made after the redirect, which is where the
    // headers matter.
    return server.requests().back();
  };
  const auto same = send(server.url("/hop/0"));
  EXPECT_EQ(same.header("authorization"), "Bearer secret");
  EXPECT_EQ(same.header("cookie"), "a=b");
  // Leads to the same server and port under another host name. The name is what counts, so the
  // credentials are dropped although the machine is the same.
  const auto other = send("http://localhost:" + std::to_string(server.port()) + "/hop/0");
  EXPECT_EQ(other.header("authorization"), std::nullopt);
  EXPECT_EQ(other.header("cookie"), std::nullopt);
  EXPECT_EQ(other.header("x-other"), "kept");
}

TEST_F(Redirects, TargetsOutsideHttpAreRefused) {
  http::Options options;
  options.redirects = http::RedirectPolicy::follow();
  // The first request is plain HTTP and allowed; the refusal concerns the address in its Location
  // header, which the error repeats.
  for (const std::string to : {"ftp://127.0.0.1/file", "file:///etc/passwd"}) {
    target = to;
    const auto done = http::Client(options).fetch(get(server.url("/elsewhere")));
    ASSERT_FALSE(done) << to;
    EXPECT_EQ(done.error(), std::string(http::kNotHttpRedirect) + to);
  }
}

TEST_F(Http, SizeCap) {
  const std::string body = numbered(10000);
  HttpServer server([&](const HttpServer::Request& r, HttpServer::Reply& reply) {
    if (r.target == "/announced") {
      reply.answer(200, body);
    } else {
      reply.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (std::size_t at = 0; at < body.size(); at += 1000)
        reply.send(chunk(body.substr(at, 1000)));
      reply.send("0\r\n\r\n");
    }
  });
  for (const std::string path : {"/announced", "/chunked"}) {
    SCOPED_TRACE(path);
    http::Options options;
    // The cap is inclusive: 10000 bytes pass with a cap of 10000 and fail with 9999.
    options.max_bytes = body.size();
    Record at_limit;
    ASSERT_TRUE(http::Client(options).send(get(server.url(path)), at_limit.handlers()));
    EXPECT_EQ(at_limit.body, body);

    options.max_bytes = body.size() - 1;
    options.too_large = "too large for the test";
    Record over;
    const auto refused = http::Client(options).send(get(server.url(path)), over.handlers());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too large for the test");
    // Without an announced length the excess shows up on the way, so some pieces may already have
    // been handed over. They must stay within the cap and be an unchanged beginning of the body.
    EXPECT_LE(over.body.size(), body.size() - 1);
    EXPECT_TRUE(body.starts_with(over.body));
    // An announced length over the cap is refused before the head is handed over.
    if (path == "/announced") {
      EXPECT_TRUE(over.events.empty());
    }
  }
}

TEST_F(Http, CancellationEndsAStalledTransfer) {
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    // Announces 100000 bytes but sends five, so the transfer cannot complete by itself.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
    reply.hold(release);
  });
  std::atomic<bool> cancel{false};
  http::Options options;
  options.cancel = &cancel;
  std::promise<void> first_piece;
  http::Handlers handlers;
  bool signalled = false;
  handlers.piece = [&](std::string_view) -> common::Status {
    // A promise may be fulfilled once; a second set_value would throw, and the handler may be
    // called for more than one piece.
    if (!std::exchange(signalled, true)) first_piece.set_value();
    return {};
  };
  // send blocks until the transfer ends, so it runs on another thread while this one sets the
  // flag.
  auto call = std::async(std::launch::async, [&] {
    return http::Client(options).send(get(server.url("/")), handlers);
  });
  ASSERT_EQ(first_piece.get_future().wait_for(20s), std::future_status::ready);
  // Set after the first piece has come in, so the cancellation meets a transfer that is under way
  // and has no more data to wake it.
  cancel = true;
  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const auto result = call.get();
  // Set after the result is in: the server was still holding the connection, so it was the flag
  // that ended the call and not the server closing.
  release = true;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), http::kCancelled);

  // Cancelled before it starts: nothing is sent.
  const auto before = http::Client(options).send(get(server.url("/again")), {});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error(), http::kCancelled);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Http, HandlerErrorsEndTheTransferWithTheirText) {
  HttpServer server(
      [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(404, "gone"); });
  http::Handlers refuse_head;
  int pieces = 0;
  // A 404 is not an error to the client itself; the handler sees the status and decides.
  refuse_head.head = [](const http::Head& head) -> common::Status {
    return common::fail("status " + std::to_string(head.status));
  };
  refuse_head.piece = [&](std::string_view) -> common::Status {
    ++pieces;
    return {};
  };
  EXPECT_EQ(http::Client().send(get(server.url("/")), refuse_head),
            std::unexpected(std::string("status 404")));
  // Once the head is refused, the body "gone" must not be handed over.
  EXPECT_EQ(pieces, 0);

  // Sets no head handler: each handler may be left out, and the client then goes straight on to
  // the pieces.
  http::Handlers refuse_piece;
  refuse_piece.piece = [](std::string_view) -> common::Status { return common::fail("disk full"); };
  EXPECT_EQ(http::Client().send(get(server.url("/")), refuse_piece),
            std::unexpected(std::string("disk full")));
}

TEST_F(Http, TimeLimits) {
  std::atomic<bool> release{false};
  HttpServer server([&](const HttpServer::Request&, HttpServer::Reply& reply) {
    // Three of ten announced bytes, so the time limit has to end the wait.
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    reply.hold(release);
  });
  http::Options options;
  options.total_timeout = 300ms;
  const auto slow = http::Client(options).fetch(get(server.url("/")));
  // Comes before the assertions because a failed ASSERT leaves the test at once, and the server's
  // handler waits for this flag.
  release = true;
  ASSERT_FALSE(slow);
  // Checks the beginning only, since the text may go on with details that differ from run to run.
  EXPECT_TRUE(slow.error().starts_with("Timeout was reached")) << slow.error();

  // Nobody listens on port 1: the connection is refused with libcurl's text.
  const auto refused = http::Client().fetch(get("http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Couldn't connect to server")) << refused.error();
}

class Tls : public Http {
 protected:
  // Each test gets a fixture object of its own and with it a new authority, which no system store
  // knows.
  test_support::TestAuthority authority;
};

TEST_F(Tls, CertificateOfTheTrustedAuthorityIsAccepted) {
  // An identity as second argument makes the server speak TLS; without one it speaks plain HTTP.
  HttpServer server(
      [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(200, "secret"); },
      authority.issue());
  http::Options options;
  options.ca_file = pem_file(authority.cert_pem());
  const auto done = http::Client(options).fetch(get(server.url("/")));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->body, "secret");
}

TEST_F(Tls, CertificatesNoTrustedAuthoritySignedAreRefused) {
  struct Case {
    std::string name;
    test_support::TlsIdentity identity;
    bool trust_test_authority;
  };
  test_support::TestAuthority stranger;
  // Each case breaks trust in its own way: signed by itself, signed by an authority that is not in
  // the given file, and signed by the test authority while the client is not told about it.
  const Case cases[] = {
      {"self-signed", test_support::self_signed(), true},
      {"another authority", stranger.issue(), true},
      {"test authority, system store", authority.issue(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(
        [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(200, "secret"); },
        c.identity);
    http::Options options;
    // Left unset in the third case, so the client uses its default store.
    if (c.trust_test_authority) options.ca_file = pem_file(authority.cert_pem());
    Record record;
    const auto done = http::Client(options).send(get(server.url("/")), record.handlers());
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("SSL certificate problem"), std::string::npos) << done.error();
    EXPECT_TRUE(record.events.empty());
    // The refusal comes during the handshake, before the HTTP request: the server sees no request
    // and the handlers get neither head nor body.
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(Tls, HttpsOnlyRefusesARedirectToPlainHttp) {
  // Declared before the secure server, whose handler asks it for its URL, so it also outlives that
  // server.
  HttpServer plain(
      [](const HttpServer::Request&, HttpServer::Reply& reply) { reply.answer(200, "plain"); });
  std::unique_ptr<HttpServer> secure;
  secure = std::make_unique<HttpServer>(
      [&](const HttpServer::Request& r, HttpServer::Reply& reply) {
        if (r.target == "/to-plain") {
          reply.answer(302, "", "Location: " + plain.url("/x") + "\r\n");
        } else if (r.target == "/to-secure") {
          reply.answer(307, "", "Location: /final\r\n");
        } else {
          reply.answer(200, "secure");
        }
      },
      authority.issue());
  http::Options options;
  options.ca_file = pem_file(authority.cert_pem());
  options.redirects = http::RedirectPolicy::follow();
  options.redirects.https_only = true;

  // A redirect that stays on HTTPS is followed, so https_only limits the target and does not
  // switch redirects off.
  const auto followed = http::Client(options).fetch(get(secure->url("/to-secure")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "secure");

  const auto refused = http::Client(options).fetch(get(secure->url("/to-plain")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string(http::kNotHttpsRedirect) + plain.url("/x"));
  // The plain server got nothing: the target is refused before it is contacted.
  EXPECT_TRUE(plain.requests().empty());

  // Without https_only the same redirect is followed.
  options.redirects.https_only = false;
  // The flag is the one thing changed since the refusal, so it alone makes the difference.
  const auto allowed = http::Client(options).fetch(get(secure->url("/to-plain")));
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_EQ(allowed->body, "plain");
}

}  // namespace
