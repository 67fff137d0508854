// Archive unpacking (sys::tar::unpack_gz): the input is a tar stream, compressed here with
// gzip so that mutations reach the tar reader rather than the checksum. Nothing may appear
// beside the target folder, whatever the entries' paths and links say.
#include <zlib.h>

#include <string>

#include "fuzz.hpp"
#include "sys/tar.hpp"

namespace {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::fail("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzz::fresh("tar");
  std::filesystem::create_directory(root / "out");
  const std::string compressed = gzip(fuzz::bytes(data, size));
  (void)sys::tar::unpack_gz(compressed, root / "out", sys::tar::SpecialEntries::skip);
  (void)sys::tar::unpack_gz(compressed, root / "out", sys::tar::SpecialEntries::refuse);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    if (entry.path().filename() != "out") fuzz::fail("unpacking wrote beside its folder: " + entry.path().string());
  }
  return 0;
}
