// The environment settings file (environment.json) as the installer reads it: the chosen
// executables and the download sources, each checked as a source.
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "fuzz.hpp"
#include "local_environment/settings.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Made once per process, so all inputs share these folders and each input overwrites the
  // settings file of the one before. Pointing the home and XDG variables here keeps the user's own
  // folders out of the run.
  const auto root = fuzz::fresh("settings");
  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace env = local_environment;
  const auto path = env::config_path();
  if (!path) fuzz::fail("no settings path: " + path.error());
  // Opening a file for writing does not create its parent folders.
  std::filesystem::create_directories(path->parent_path());
  fuzz::write_file(*path, fuzz::bytes(data, size));

  const auto settings = env::settings();
  // Refusing the input is a valid outcome; only what is accepted gets checked.
  if (!settings) return 0;
  for (const std::string_view kind : {"node", "python"}) {
    if (const auto chosen = env::configured(*settings, kind)) {
      // A NUL would cut the path short once it is passed on as a C string.
      if (chosen->empty() || chosen->find('\0') != std::string::npos) {
        fuzz::fail("an empty or NUL-holding executable was taken");
      }
    }
  }
  const auto chosen = env::sources(*settings);
  for (const std::string* member : {&chosen.node, &chosen.python, &chosen.pypi, &chosen.npm}) {
    if (const auto source = env::validate_source(*member)) {
      if (!source->starts_with("https://")) fuzz::fail("a source that is not https passed: " + *source);
    }
  }
  return 0;
}
