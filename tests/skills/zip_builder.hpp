// Writes zip archives byte by byte, so that a test can make every field say what it wants:
// names with any bytes, the host byte and external attributes, declared sizes and CRCs that
// lie, stored or deflated data.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skills_test {

// Builds zip archives in memory from a list of entries. A test describes each file or folder as a
// ZipEntry, usually through file or folder, and may then override single fields; zip writes a
// local header and body for each, then the central directory and the end record. Values that are
// not overridden are computed from the data, so an untouched entry is consistent.
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;
  std::uint8_t host = 3;  // Unix
  std::uint32_t attributes = 0;
  std::optional<std::uint32_t> declared;  // uncompressed size written into the headers
  std::optional<std::uint32_t> crc;

  static ZipEntry file(std::string name, std::string data, std::uint32_t mode = 0100644) {
    ZipEntry e{std::move(name), std::move(data)};
    // The Unix mode fills the upper 16 bits: 0100644 is 0x81A4, giving 0x81A40000.
    e.attributes = mode << 16;
    return e;
  }
  static ZipEntry folder(std::string name) {
    ZipEntry e{std::move(name), {}};
    e.attributes = (040755u << 16) | 0x10;
    return e;
  }
};

inline std::string raw_deflate(std::string_view data) {
  z_stream z{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and checksum,
  // as zip entries require.
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound allows for the worst case, so one deflate call with Z_FINISH is enough.
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, std::uint32_t v) {
  // Low half first, as zip is little-endian: 0x04034b50 becomes the bytes 50 4b 03 04.
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

inline std::string zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string directory;
  for (const auto& e : entries) {
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    // The CRC covers the uncompressed data, even for a deflated entry.
    const std::uint32_t crc = e.crc.value_or(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size()))));
    // Overrides only the number in both headers; the body keeps its real length.
    const std::uint32_t size = e.declared.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Taken before the local header is written, since the directory must point at that header's
    // start.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t method = e.deflate ? 8 : 0;
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0800);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    put32(directory, 0x02014b50);
    put16(directory, (static_cast<std::uint32_t>(e.host) << 8) | 20);
    put16(directory, 20);
    put16(directory, 0x0800);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x21);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(body.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, e.attributes);
    put32(directory, offset);
    directory += e.name;
  }
  // The directory begins where the last body ends; the end record stores this position.
  const std::uint32_t at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

}  // namespace skills_test
