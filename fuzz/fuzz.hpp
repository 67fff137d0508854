// Shared pieces of the fuzz targets.
//
// Every target defines LLVMFuzzerTestOneInput (and may define LLVMFuzzerInitialize). The same
// source links either with driver/replay.cpp, which runs the committed corpus files once
// (CTest label fuzz_replay), or with AFL++'s driver for afl-fuzz (preset "fuzz", make fuzz).
// A target reports a broken property with fail(), which aborts: both drivers count that as a
// crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace fuzz {

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints `what` and aborts.
[[noreturn]] void fail(std::string_view what);

// A private folder made on first use and removed when the process exits.
const std::filesystem::path& scratch();

// An empty folder `name` inside scratch(), emptied again on every call.
std::filesystem::path fresh(std::string_view name);

// Writes `bytes` to `path`, replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

// The entries below `root`, relative, sorted; for checks that nothing appeared elsewhere.
std::string listing(const std::filesystem::path& root);

}  // namespace fuzz
