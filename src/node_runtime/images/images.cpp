/*
 * Loads image files as JSON objects holding the path, MIME type and Base64 data. read() checks the
 * number of paths and hands each to read_one(), which resolves the path, checks the file before
 * and after opening it, reads it within the size limit and lets mime_type() judge the format by
 * the leading bytes, not the file name. The first failure ends the whole call, so a partial list
 * is never answered.
 */
#include "node_runtime/images/images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/crypto.hpp"
#include "common/fd.hpp"
#include "common/utf8.hpp"
#include "node_runtime/paths.hpp"

namespace node_runtime::images {
namespace fs = std::filesystem;
namespace json = boost::json;
namespace {

using namespace std::string_view_literals;

// Leading bytes of a format; "." in `mask` marks a byte of any value.
struct Signature {
  std::string_view bytes;
  // Must be as long as `bytes`, because starts_with() indexes both with the same position.
  std::string_view mask;
  std::string_view mime;  // empty: a format that is refused
};

// Searched in order, and the first match wins. The sv suffix keeps the zero bytes inside a
// signature, where a plain C string would end.
constexpr std::array<Signature, 15> kSignatures = {{
    {"\x89PNG\r\n\x1a\n"sv, "xxxxxxxx"sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, "xxx"sv, "image/jpeg"sv},
    {"GIF89a"sv, "xxxxxx"sv, "image/gif"sv},
    {"GIF87a"sv, "xxxxxx"sv, "image/gif"sv},
    {"RIFF\0\0\0\0WEBP"sv, "xxxx....xxxx"sv, "image/webp"sv},
    {"MM\0*"sv, "xxxx"sv, {}},
    {"II*\0"sv, "xxxx"sv, {}},
    {"DDS "sv, "xxxx"sv, {}},
    {"BM"sv, "xx"sv, {}},
    {"\0\0\1\0"sv, "xxxx"sv, {}},
    {"#?RADIANCE"sv, "xxxxxxxxxx"sv, {}},
    {"\0\0\0\0ftypavif"sv, "xx..xxxxxxxx"sv, {}},
    {"v/1\1"sv, "xxxx"sv, {}},
    {"qoif"sv, "xxxx"sv, {}},
    {"farbfeld"sv, "xxxxxxxx"sv, {}},
}};

bool starts_with(std::string_view bytes, const Signature& signature) {
  if (bytes.size() < signature.bytes.size()) return false;
  for (std::size_t i = 0; i < signature.bytes.size(); ++i) {
    // For "RIFF....WEBP" the positions 4 to 7 are skipped, since they hold a length that differs
    // from file to file.
    if (signature.mask[i] == 'x' && bytes[i] != signature.bytes[i]) return false;
  }
  return true;
}

// Covers a range of second bytes in one test: "P6" matches and "P8" does not.
bool is_pnm(std::string_view bytes) {
  return bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '7';
}

// The limit is inclusive: a file of exactly kMaxBytes passes.
bool acceptable(const struct stat& st) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxBytes;
}

common::Result<json::object> read_one(const fs::path& root, std::string_view text) {
  if (auto bounded = bounded_path(text); !bounded) return common::fail(bounded.error());
  const fs::path joined = root / strip_workspace(text);
  std::error_code ec;
  const fs::path canonical = fs::canonical(joined, ec);
  if (ec) return common::fail(common::err(ec));
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) return common::fail(common::last_os_error());
  // Refuses folders and devices before open(), which can have side effects on a device.
  if (!acceptable(st)) return common::fail(std::string(kBadFile));
  // Without blocking: a FIFO put in place of the file after the check must not hold the
  // session's file lock while it waits for a writer.
  common::Fd fd(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return common::fail(common::last_os_error());
  // The path may name another file by now, so the check is repeated on the one that was opened.
  if (::fstat(fd.get(), &st) != 0) return common::fail(common::last_os_error());
  if (!acceptable(st)) return common::fail(std::string(kBadFile));
  // Room for one byte over the limit lets a file that grew after the check show up as kMaxBytes +
  // 1 bytes, instead of being cut off unnoticed.
  std::string bytes(kMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::last_os_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (got > kMaxBytes) return common::fail(std::string(kGrew));
  bytes.resize(got);
  auto mime = mime_type(bytes);
  if (!mime) return common::fail(mime.error());
  json::object out;
  out["path"] = common::utf8::lossy(canonical.native());
  out["mimeType"] = *mime;
  out["data"] = common::base64_encode(bytes);
  return out;
}

}  // namespace

common::Result<std::string_view> mime_type(std::string_view bytes) {
  for (const auto& signature : kSignatures) {
    // An empty signature would match every file, so such a row is passed over.
    if (signature.bytes.empty() || !starts_with(bytes, signature)) continue;
    if (signature.mime.empty()) return common::fail(std::string(kUnsupported));
    return signature.mime;
  }
  // Tells a recognised but refused format apart from bytes that match nothing known.
  if (is_pnm(bytes)) return common::fail(std::string(kUnsupported));
  return common::fail(std::string(kUnknownFormat));
}

common::Result<json::value> read(const fs::path& root, const requests::ReadImages& request) {
  if (request.paths.empty() || request.paths.size() > kMaxPaths) return common::fail(std::string(kBadPaths));
  json::array out;
  for (const auto& item : request.paths) {
    // A bad item is noticed only when its turn comes, after the images before it have been read.
    if (!item) return common::fail(std::string(kBadPaths));
    auto image = read_one(root, *item);
    if (!image) return common::fail(image.error());
    out.push_back(std::move(*image));
  }
  return json::value(std::move(out));
}

}  // namespace node_runtime::images
