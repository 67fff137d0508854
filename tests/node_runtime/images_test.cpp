/*
 * Recognises images by their leading bytes and reads lists of image paths, checking the exact
 * answer for accepted and refused input. One suite passes byte strings straight to
 * images::mime_type. The others build a temporary tree, send JSON values through
 * via_json::read_images and compare the result, or its error, as one string. File names do not
 * decide the format, and one failing path fails the whole list.
 */
#include "node_runtime/images/images.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "common/crypto.hpp"
#include "fixture.hpp"
#include "via_json.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace images = node_runtime::images;
using runtime_fixture::show;
using runtime_fixture::Tree;
using namespace std::string_literals;

// The eight signature bytes plus 24 zero bytes, 32 in total. No PNG header chunk follows, so
// accepting this string shows that recognition does not need a decodable picture.
const std::string kPng = "\x89PNG\r\n\x1a\n"s + std::string(24, '\0');

// Three outcomes are told apart: a supported format, a format that is recognised but refused, and
// bytes that match nothing. Near misses belong to the last group, such as seven of the eight PNG
// signature bytes, "GIF88a", or a RIFF container holding WAVE.
TEST(ImageSignatures, AcceptedAndRefusedFormats) {
  struct Case {
    // The s suffix keeps embedded NUL bytes: without it "\0\0\1\0\1\0" would convert to an empty
    // string. "\x1c" stands apart from "ftyp" because f is a hex digit and would be read as part
    // of the escape.
    std::string bytes;
    std::string expected;  // the MIME type or "error: ..."
  } cases[] = {
      {kPng, "image/png"},
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a..."s, "image/gif"},
      {"RIFF\x10\x20\x30\x40WEBPVP8 "s, "image/webp"},
      {"MM\0*rest"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"II*\0rest"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"DDS |"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"BM\x36\0"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"\0\0\1\0\1\0"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"#?RADIANCE\n"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"\0\0\0\x1c" "ftypavif"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"v/1\1\2\0"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"qoif...."s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"P1\n"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"P6\n"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"P7\n"s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"farbfeld...."s, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {"P8\n"s, "error: The image format could not be determined"},
      {"\x89PNG\r\n\x1a"s, "error: The image format could not be determined"},
      {"RIFF\0\0\0\0WAVE"s, "error: The image format could not be determined"},
      {"\0\0\0\x1c" "ftypheic"s, "error: The image format could not be determined"},
      {"GIF88a"s, "error: The image format could not be determined"},
      {"plain text that claims to be a picture"s, "error: The image format could not be determined"},
      {""s, "error: The image format could not be determined"},
  };
  for (const auto& c : cases) {
    const auto mime = images::mime_type(c.bytes);
    // Serialising the bytes as a JSON string escapes control characters, so a failing case stays
    // readable.
    EXPECT_EQ(mime ? std::string(*mime) : "error: " + mime.error(), c.expected)
        << json::serialize(json::string(c.bytes));
  }
}

class ReadImages : public ::testing::Test {
 protected:
  // Runs before each test on a new tree, so links and files that one test adds are not seen by
  // another.
  void SetUp() override {
    Tree::write(root() / "pics" / "dot.png", kPng);
    // PNG bytes under a JPEG name: the expected MIME type is image/png.
    Tree::write(root() / "pics" / "really-png.jpg", kPng);
    Tree::write(root() / "pics" / "text.png", "not an image\n");
    Tree::write(root() / "pics" / "icon.bmp", "BM\x36\0\0\0"s);
    Tree::write(tree_.outside() / "elsewhere.gif", "GIF89a\1\0\1\0"s);
  }
  fs::path root() const { return tree_.root(); }
  std::string read(const json::value& paths) { return show(via_json::read_images(root(), paths)); }
  // Builds the expected answer by hand, with the keys in the order data, mimeType, path.
  // `canonical` must be the resolved path, so a link is answered with its target. It is inserted
  // without JSON escaping.
  std::string one(const fs::path& canonical, std::string_view mime, const std::string& bytes) {
    return R"([{"data":")" + common::base64_encode(bytes) + R"(","mimeType":")" + std::string(mime) + R"(","path":")" +
           canonical.string() + "\"}]";
  }
  Tree tree_;
};

// Relative, /workspace and absolute spellings reach the same file, and images outside the root may
// be read, through a link or through "..".
TEST_F(ReadImages, PathsAndFormats) {
  const fs::path dot = root() / "pics" / "dot.png";
  fs::create_symlink(tree_.outside() / "elsewhere.gif", root() / "pics" / "link.gif");
  struct Case {
    // The NUL case passes its length, 12 + 1 + 4 = 17, because the constructor would otherwise
    // stop at the NUL and name the existing pics/dot.png.
    json::value paths;
    std::string expected;
  } cases[] = {
      {json::array{"pics/dot.png"}, one(dot, "image/png", kPng)},
      {json::array{"/workspace/pics/dot.png"}, one(dot, "image/png", kPng)},
      {json::array{dot.string()}, one(dot, "image/png", kPng)},
      {json::array{"pics/../pics/dot.png"}, one(dot, "image/png", kPng)},
      {json::array{"pics/really-png.jpg"}, one(root() / "pics" / "really-png.jpg", "image/png", kPng)},
      {json::array{"pics/link.gif"}, one(tree_.outside() / "elsewhere.gif", "image/gif", "GIF89a\1\0\1\0"s)},
      {json::array{"../outside/elsewhere.gif"}, one(tree_.outside() / "elsewhere.gif", "image/gif", "GIF89a\1\0\1\0"s)},
      {json::array{"pics/text.png"}, "error: The image format could not be determined"},
      {json::array{"pics/icon.bmp"}, "error: 图片仅支持 PNG、JPEG、WebP 或 GIF"},
      {json::array{"/workspace"}, "error: 图片必须是普通文件且不超过 10MB"},
      {json::array{"/workspace/"}, "error: 图片必须是普通文件且不超过 10MB"},
      {json::array{"pics/dot.png", "pics/missing.png"}, "error: No such file or directory (os error 2)"},
      {json::array{std::string("pics/dot.png\0.gif", 17)}, "error: 路径包含空字符"},
      {json::array{" pics/dot.png"}, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.paths), c.expected) << json::serialize(c.paths);
}

TEST_F(ReadImages, RequestShape) {
  const std::string bad = "error: paths 必须为包含 1 到 8 个图片路径的数组";
  json::array eight;
  // Repeating one path is deliberate input: duplicates count separately, so eight entries come
  // back.
  for (int i = 0; i < 8; ++i) eight.push_back("pics/dot.png");
  json::array nine = eight;
  nine.push_back("pics/dot.png");
  const auto listed = via_json::read_images(root(), eight);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed->as_array().size(), 8u);
  // Besides wrong counts and types, a blank string makes the list invalid, and the ideographic
  // space U+3000 counts as blank.
  const json::value shapes[] = {
      nine,
      json::array{},
      nullptr,
      "pics/dot.png",
      json::object{{"0", "pics/dot.png"}},
      json::array{"pics/dot.png", 5},
      json::array{"   "},
      json::array{"\t\n\u3000"},
      json::array{""},
  };
  for (const auto& paths : shapes) EXPECT_EQ(read(paths), bad) << json::serialize(paths);
  // Elements are checked in order: a missing file before a bad element fails as missing.
  EXPECT_EQ(read(json::array{"pics/missing.png", 5}), "error: No such file or directory (os error 2)");
}

TEST_F(ReadImages, SizeLimit) {
  // Filler after the signature brings the file to exactly kMaxBytes, which is still accepted; one
  // byte more is refused.
  const std::string exact = kPng + std::string(images::kMaxBytes - kPng.size(), 'x');
  Tree::write(root() / "exact.png", exact);
  Tree::write(root() / "over.png", exact + "x");
  const auto read_exact = via_json::read_images(root(), json::array{"exact.png"});
  ASSERT_TRUE(read_exact.has_value()) << read_exact.error();
  EXPECT_EQ(read_exact->as_array()[0].at("data").as_string(), common::base64_encode(exact));
  EXPECT_EQ(read(json::array{"exact.png", "over.png"}), "error: 图片必须是普通文件且不超过 10MB");
}

// Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so the file
// type must be decided before any such open or read. Otherwise this test would hang instead of
// failing.
TEST_F(ReadImages, FifoAndDevicesAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root() / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(read(json::array{"pipe.png"}), "error: 图片必须是普通文件且不超过 10MB");
  EXPECT_EQ(read(json::array{"/dev/zero"}), "error: 图片必须是普通文件且不超过 10MB");
  // The link is followed, and the type of its target decides.
  fs::create_symlink("/dev/null", root() / "null.png");
  EXPECT_EQ(read(json::array{"null.png"}), "error: 图片必须是普通文件且不超过 10MB");
}

}  // namespace
