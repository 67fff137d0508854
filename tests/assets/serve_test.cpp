/*
 * Sends app-scheme addresses through serve() against small in-memory asset tables and compares
 * status, body, type and headers, then checks the steps behind those answers: path reduction, type
 * detection, Brotli coding and inline script digests. The path cases share one table() fixture,
 * whose provider() is what serve() reads from. A path that finds no usable asset falls back to the
 * shell page with status 200, so the body has to be compared as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "context/assets/brotli.hpp"
#include "context/assets/content_type.hpp"
#include "context/assets/page_scripts.hpp"
#include "context/assets/serve.hpp"
#include "fixture.hpp"

namespace context::assets {
namespace {

using namespace std::string_literals;

// The inline text "var early = 1;" is hashed again in the policy test below, so the two must
// change together. The second script has a src and adds no digest to the policy.
const std::string kShell =
    "<!DOCTYPE html>\n<html><head><script>var early = 1;</script>"
    "<script type=\"module\" crossorigin src=\"./assets/index-abc.js\"></script></head>"
    "<body><div id=\"app\"></div></body></html>\n";
const std::string kScript = "export const x = 1;\n";
const std::string kSvg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Built on the first call and then shared. The calls come from test bodies, after the string
// constants above are initialised. The second argument names the paths the fixture damages:
// /broken.js is in the table, yet a request for it gets the shell.
const testing::TableFixture& table() {
  static const testing::TableFixture fixture({
      {"/index.html", kShell},
      {"/assets/index-abc.js", kScript},
      {"/assets/style-abc.css", "body{}"},
      {"/docs/index.html", "<!doctype html><p>docs</p>"},
      {"/about.html", "<html><body>about</body></html>"},
      {"/favicon.svg", kSvg},
      {"/.DS_Store", std::string("\0\0\0\1Bud1", 8)},
      {"/broken.js", "will be damaged"},
  }, {"/broken.js"});
  return fixture;
}

struct PathCase {
  std::string request;
  std::string expect_body;
  std::string expect_type;
};

class ServePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ServePath, AnswersTheExpectedFile) {
  const PathCase& c = GetParam();
  const AppResponse r = serve(table().provider(), c.request);
  EXPECT_EQ(r.status, 200) << c.request;
  EXPECT_EQ(r.body, c.expect_body) << c.request;
  EXPECT_EQ(r.content_type, c.expect_type) << c.request;
}

// Query and fragment are cut, escapes decoded and a trailing slash dropped, so /docs/ becomes docs
// and finds docs/index.html, while /about finds about.html. Dot segments are not resolved:
// assets/..%2Fassets/index-abc.js would name the script if they were, yet gets the shell. A
// doubled slash inside the path misses too, but one right after the host is tolerated. An https
// address on another host gets the shell although its path names a real script; the bare path
// finds it.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServePath,
    ::testing::Values(
        PathCase{"qvxapp://localhost", kShell, "text/html"},
        PathCase{"qvxapp://localhost/", kShell, "text/html"},
        PathCase{"qvxapp://localhost/index.html", kShell, "text/html"},
        PathCase{"qvxapp://localhost/index.html?theme=dark#/settings", kShell, "text/html"},
        PathCase{"qvxapp://localhost/#/codebody?x=1", kShell, "text/html"},
        PathCase{"qvxapp://localhost/index.html/", kShell, "text/html"},
        PathCase{"qvxapp://localhost/assets/", kShell, "text/html"},
        PathCase{"qvxapp://localhost/%69ndex.html", kShell, "text/html"},
        PathCase{"qvxapp://localhost/assets/index%2Dabc.js", kScript, "text/javascript"},
        PathCase{"qvxapp://localhost/assets/index-abc.js", kScript, "text/javascript"},
        PathCase{"qvxapp://localhost/assets/index-abc.js?v=2", kScript, "text/javascript"},
        PathCase{"qvxapp://localhost/assets/style-abc.css", "body{}", "text/css"},
        PathCase{"qvxapp://localhost/assets/missing.js", kShell, "text/html"},
        PathCase{"qvxapp://localhost/assets/../index.html", kShell, "text/html"},
        PathCase{"qvxapp://localhost/assets/..%2Fassets/index-abc.js", kShell, "text/html"},
        PathCase{"qvxapp://localhost/assets//index-abc.js", kShell, "text/html"},
        PathCase{"qvxapp://localhost//assets/index-abc.js", kScript, "text/javascript"},
        PathCase{"qvxapp://localhost/about", "<html><body>about</body></html>", "text/html"},
        PathCase{"qvxapp://localhost/docs", "<!doctype html><p>docs</p>", "text/html"},
        PathCase{"qvxapp://localhost/docs/", "<!doctype html><p>docs</p>", "text/html"},
        PathCase{"qvxapp://localhost/favicon.svg", kSvg, "image/svg+xml"},
        PathCase{"qvxapp://localhost/.DS_Store", std::string("\0\0\0\1Bud1", 8), "text/html"},
        PathCase{"qvxapp://localhost/broken.js", kShell, "text/html"},
        PathCase{"qvxapp://localhostevil/index.html", kShell, "text/html"},
        PathCase{"https://quorvane.ai/assets/index-abc.js", kShell, "text/html"},
        PathCase{"/assets/index-abc.js", kScript, "text/javascript"},
        PathCase{"", kShell, "text/html"}));

TEST(Serve, HeadersCarryTheAppOriginAndThePolicy) {
  const AppResponse r = serve(table().provider(), "qvxapp://localhost/index.html");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin",
                                                                "qvxapp://localhost"}));
  EXPECT_EQ(r.headers[1].first, "Content-Security-Policy");
  // The digest covers exactly the text between the tags in kShell and stands inside script-src,
  // after the fixed sources and before the next directive.
  const std::string digest = csp_digest("var early = 1;");
  EXPECT_EQ(r.headers[1].second,
            "script-src 'self' qvxapp://localhost 'wasm-unsafe-eval' " + digest +
                "; object-src 'none'; base-uri 'none'");
}

TEST(Serve, ScriptsGetThePolicyWithoutInlineDigests) {
  const AppResponse r = serve(table().provider(), "qvxapp://localhost/assets/index-abc.js");
  EXPECT_EQ(r.headers[1].second,
            "script-src 'self' qvxapp://localhost 'wasm-unsafe-eval'; object-src 'none'; base-uri 'none'");
}

TEST(Serve, MissingShellAnswers500) {
  const testing::TableFixture no_index(std::map<std::string, std::string>{{"/assets/a.js", "x"}});
  const AppResponse r = serve(no_index.provider(), "qvxapp://localhost/nothing/here?x#y");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  // The message carries the reduced path, with leading slash, query and fragment gone. A bare
  // origin reduces to index.html, so that name is reported below.
  EXPECT_EQ(r.body, "asset not found: nothing/here");
  EXPECT_EQ(r.headers[0].second, "qvxapp://localhost");
  EXPECT_EQ(serve(no_index.provider(), "qvxapp://localhost").body, "asset not found: index.html");
}

TEST(Serve, HtmlIsServedAsValidUtf8) {
  const std::string bad = "<html>\xff\xfe ok \xe4\xb8\xad \xe4\xb8</html>";
  const testing::TableFixture t(std::map<std::string, std::string>{{"/index.html", bad}});
  const AppResponse r = serve(t.provider(), "qvxapp://localhost/");
  // \xff and \xfe each become their own U+FFFD, the complete character passes unchanged, and the
  // cut-off pair \xe4\xb8 becomes a single U+FFFD: four bad bytes give three marks.
  EXPECT_EQ(r.body, "<html>\xEF\xBF\xBD\xEF\xBF\xBD ok \xe4\xb8\xad \xEF\xBF\xBD</html>");
}

TEST(Serve, RequestPathSteps) {
  EXPECT_EQ(request_path("qvxapp://localhost"), "index.html");
  EXPECT_EQ(request_path("qvxapp://localhost/a/b/"), "a/b");
  EXPECT_EQ(request_path("qvxapp://localhost/a//"), "a/");
  EXPECT_EQ(request_path("qvxapp://localhost/%E4%B8%AD"), "\xe4\xb8\xad");
  // Escapes are decoded before the UTF-8 repair, so %FF turns into a lone byte 0xFF and then into
  // U+FFFD.
  EXPECT_EQ(request_path("qvxapp://localhost/%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(request_path("qvxapp://localhost/100%"), "100%");
  EXPECT_EQ(request_path("qvxapp://localhost/%zz"), "%zz");
}

struct TypeCase {
  std::string name;
  std::string bytes;
  std::string path;
  std::string type;
};

class ContentType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ContentType, FollowsSignatureThenExtension) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(content_type(c.bytes, c.path), c.type) << c.name;
}

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Literals with NULs use the s suffix or an explicit length, as both keep the bytes after the
// first NUL. The mp4 literal is split because \x18 followed by f would be read as one longer hex
// escape. RIFF files are told apart by the tag at offset 8, WEBP or WAVE. An icon without its
// signature and an empty .js file go by their extension, while LICENSE, with none, ends as
// text/html.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ContentType,
    ::testing::Values(
        TypeCase{"shell", "<!DOCTYPE html><html>"s, "index.html", "text/html"},
        TypeCase{"shell under a script path", "\n  <!doctype HTML>"s, "assets/x.js", "text/html"},
        TypeCase{"script", "export default 1"s, "assets/a.js", "text/javascript"},
        TypeCase{"module script", "import x from './y'"s, "assets/worker.mjs", "text/javascript"},
        TypeCase{"style sheet", ".a{color:red}"s, "assets/a.css", "text/css"},
        TypeCase{"svg with an xml declaration", "<?xml version=\"1.0\"?><svg/>"s, "favicon.svg", "image/svg+xml"},
        TypeCase{"xml", "<?xml version=\"1.0\"?><a/>"s, "feed.rss", "text/xml"},
        TypeCase{"png", kPng, "app_icon.png", "image/png"},
        TypeCase{"png named jpg", kPng, "avatar.jpg", "image/png"},
        TypeCase{"jpeg", "\xff\xd8\xff\xe0....JFIF"s, "a.jpg", "image/jpeg"},
        TypeCase{"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "a.webp", "image/webp"},
        TypeCase{"wav", "RIFF\x10\0\0\0WAVEfmt "s, "a.wav", "audio/x-wav"},
        TypeCase{"ico", std::string("\0\0\1\0\1\0", 6), "favicon.ico", "image/vnd.microsoft.icon"},
        TypeCase{"ico without signature", "x"s, "favicon.ico", "image/vnd.microsoft.icon"},
        TypeCase{"woff", "wOFF\0\1\0\0"s, "a.woff", "application/font-woff"},
        TypeCase{"woff2", "wOF2\0\1\0\0"s, "a.woff2", "application/font-woff"},
        TypeCase{"ttf", std::string("\0\1\0\0\0\x10", 6), "a.ttf", "application/font-sfnt"},
        TypeCase{"mp3", "ID3\x04\0\0"s, "ding.mp3", "audio/mpeg"},
        TypeCase{"wasm", std::string("\0asm\1\0\0\0", 8), "a.wasm", "application/wasm"},
        TypeCase{"pdf", "%PDF-1.7"s, "a.pdf", "application/pdf"},
        TypeCase{"zip", "PK\x03\x04"s, "a.zip", "application/zip"},
        TypeCase{"mp4", std::string("\0\0\0\x18" "ftypmp42", 12), "a.mp4", "video/mp4"},
        TypeCase{"shell script", "#!/bin/sh\necho"s, "run", "text/x-shellscript"},
        TypeCase{"json", "{\"a\":1}"s, "data.json", "application/json"},
        TypeCase{"json-ld", "{}"s, "data.jsonld", "application/ld+json"},
        TypeCase{"csv", "a,b"s, "t.csv", "text/csv"},
        TypeCase{"txt", "hello"s, "robots.txt", "text/plain"},
        TypeCase{"bin", "\x01\x02"s, "blob.bin", "application/octet-stream"},
        TypeCase{"rtf by extension", "plain"s, "a.rtf", "application/rtf"},
        TypeCase{"less", "@a: 1;"s, "a.less", "text/css"},
        TypeCase{"bcmap", "\xe0\x01"s, "cmaps/UniGB-UCS2-H.bcmap", "text/html"},
        TypeCase{"pfb", "\x80\x01"s, "standard_fonts/FoxitSans.pfb", "text/html"},
        TypeCase{"no extension", "abc"s, "LICENSE", "text/html"},
        TypeCase{"empty", ""s, "assets/empty.js", "text/javascript"}),
    [](const auto& info) {
      std::string name;
      // GoogleTest wants letters, digits and underscores here, so "json-ld" becomes json_ld, and
      // names must stay distinct after that. The cast matters because std::isalnum is undefined
      // for a negative char.
      for (char c : info.param.name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
      return name;
    });

TEST(Brotli, RoundTripOverManyPieces) {
  std::string content;
  // The unsigned product wraps modulo 2^32 and gives digits that vary from line to line, so the
  // text does not compress to almost nothing.
  for (int i = 0; content.size() < 300 * 1024; ++i) content += "line " + std::to_string(i * 2654435761u) + "\n";
  const std::string stream = brotli_encode(content, 9);
  ASSERT_GT(stream.size(), 4096u);
  EXPECT_EQ(brotli_decode(stream), content);
}

TEST(Brotli, IncompressibleContentOverFourKiB) {
  std::string content;
  std::uint32_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte because the low bits of such a generator repeat quickly: with an odd
    // factor and an odd increment the lowest bit just alternates. The fixed seed gives the same
    // bytes in each run.
    content.push_back(static_cast<char>(x >> 24));
  }
  const std::string stream = brotli_encode(content, 11);
  EXPECT_GE(stream.size(), content.size());
  EXPECT_EQ(brotli_decode(stream), content);
}

TEST(Brotli, TruncatedDamagedOrPaddedStreamGivesNothing) {
  std::string content(10000, 'a');
  for (std::size_t i = 0; i < content.size(); i += 7) content[i] = static_cast<char>('a' + i % 26);
  const std::string stream = brotli_encode(content, 11);
  EXPECT_EQ(brotli_decode(stream.substr(0, stream.size() - 1)), std::nullopt);
  EXPECT_EQ(brotli_decode(stream.substr(0, stream.size() / 2)), std::nullopt);
  EXPECT_EQ(brotli_decode(""), std::nullopt);
  EXPECT_EQ(brotli_decode(stream + "x"), std::nullopt);
  std::string flipped = stream;
  // XOR with a nonzero mask is sure to change the byte. Brotli data carries no checksum, so a
  // damaged stream may still decode; that is accepted as long as the result differs from the
  // original.
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  const auto damaged = brotli_decode(flipped);
  EXPECT_TRUE(!damaged || *damaged != content);
  // Empty content has a stream of its own that decodes to an empty string, unlike the empty stream
  // above, which gives no value.
  EXPECT_EQ(brotli_decode(brotli_encode("")), "");
}

TEST(PageScripts, FindsInlineScriptsOnly) {
  const std::string html =
      "<html><head><SCRIPT>a()</SCRIPT><script src=\"x.js\"></script>"
      "<!-- <script>commented()</script> -->"
      "<script type=\"module\" data-x='1>2'>b()</script><scripts>no</scripts>"
      "<script\nid=s>\nc()\n</script ></head></html>";
  const auto scripts = inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_EQ(scripts[0], "a()");
  EXPECT_EQ(scripts[1], "b()");
  // The newlines stay, because a digest must cover the script text exactly as it stands between
  // the tags.
  EXPECT_EQ(scripts[2], "\nc()\n");
}

TEST(PageScripts, DigestMatchesTheBrowserForm) {
  // The policy source a browser accepts for this inline script: its SHA-256 in base64.
  EXPECT_EQ(csp_digest("alert('Hello, world.');"), "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='");
  // HTML parsing turns CRLF and a lone CR into LF before the script text exists, so the inline
  // digest is taken after the same change.
  EXPECT_EQ(inline_script_digest("a\r\nb\rc"), csp_digest("a\nb\nc"));
}

}  // namespace
}  // namespace context::assets
