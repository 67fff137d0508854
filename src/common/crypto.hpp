// Hashes, encodings and identifiers.
//
// The first of these calls that reaches OpenSSL sets the library up without its exit clean-up,
// so that it stays usable for threads that still run while the process exits.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace common {

// Sets OpenSSL up without its exit clean-up, which would free the library's state while threads
// that outlive main() (jobs of the blocking pool, the bridge's loops, TLS connections) still use
// it. The first call that initialises the library decides, so every entry that may come first
// calls this. Any thread; only the first call does anything.
void library_without_exit_cleanup();

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// Incremental SHA-256 for streams (downloads, archives).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* ctx_;
};

// HMAC-SHA256 of `message` keyed by `key`.
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

std::string hex(std::span<const std::uint8_t> bytes);
inline std::string hex(std::string_view bytes) {
  return hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Standard base64; padding optional, whitespace refused. Fails with "invalid base64".
Result<std::string> base64_decode(std::string_view text);

// A random (version 4) UUID in lower-case hyphenated form.
std::string uuid_v4();

// `n` bytes from the system's random source.
std::string random_bytes(std::size_t n);

}  // namespace common
