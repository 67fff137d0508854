// Skill packages: the input is a zip archive, unpacked into an empty folder. Nothing may
// appear beside that folder, whatever the entries' names and links say.
#include <fcntl.h>

#include <atomic>
#include <string>

#include "common/fd.hpp"
#include "fuzz.hpp"
#include "skills/extraction.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzz::fresh("zip");
  const auto archive = root / "skill.zip";
  fuzz::write_file(archive, fuzz::bytes(data, size));
  std::filesystem::create_directory(root / "out");
  common::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fuzz::fail("cannot open the archive");

  const std::atomic<bool> alive{true};
  const std::atomic<bool> cancelled{false};
  skills::ExtractOptions options;
  options.pause = std::chrono::milliseconds(0);
  (void)skills::extract(std::move(fd), root / "out", alive, cancelled, options);

  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const auto name = entry.path().filename();
    if (name != "skill.zip" && name != "out") fuzz::fail("extraction wrote beside its folder: " + name.string());
  }
  return 0;
}
