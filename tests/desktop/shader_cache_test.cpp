// The start-up step that keeps the graphics driver's shader cache off the disk, on this test
// process's own environment.
#include "desktop/shader_cache.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using desktop::shader_cache::kDisableVariable;

// Keeps an unset variable (nullopt) apart from one set to an empty value, and copies the text so
// that later changes to the environment cannot affect it.
std::optional<std::string> variable(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Removes every variable of the cache's family for one test and puts back what was there.
class ShaderCache : public testing::Test {
 protected:
  void SetUp() override {
    // Only collects here and removes in a second loop, because unsetenv changes the very array
    // being walked.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text(*entry);
      const std::string name = text.substr(0, text.find('='));
      if (desktop::shader_cache::user_choice(name)) saved_.push_back(text);
    }
    for (const auto& text : saved_) ::unsetenv(text.substr(0, text.find('=')).c_str());
  }
  void TearDown() override {
    // Names the tests set are removed first, so one that was not there before does not stay
    // behind; the saved ones then return.
    for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR",
                             "MESA_GLSL_CACHE_DISABLE", "MESA_DISK_CACHE_SINGLE_FILE"}) {
      ::unsetenv(name);
    }
    for (const auto& text : saved_) {
      // Splits at the first '=', since a value may contain more of them.
      const auto equals = text.find('=');
      ::setenv(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str(), 1);
    }
  }

 private:
  // Whole "NAME=value" entries as found in the environment.
  std::vector<std::string> saved_;
};

TEST_F(ShaderCache, WithoutAChoiceOfTheUserTheDiskCacheIsTurnedOff) {
  EXPECT_TRUE(desktop::shader_cache::keep_off_disk());
  EXPECT_EQ(variable(std::string(kDisableVariable).c_str()), "true");
}

TEST_F(ShaderCache, TheUsersOwnChoiceIsLeftAsItIs) {
  struct Case {
    const char* name;
    const char* value;
  };
  // Values such as "false" and "0" are choices too: it is the presence of the variable that
  // counts, not what it says.
  for (const Case& choice :
       {Case{"MESA_SHADER_CACHE_DISABLE", "false"}, Case{"MESA_SHADER_CACHE_DIR", "/var/cache/gl"},
        Case{"MESA_GLSL_CACHE_DISABLE", "0"}, Case{"MESA_DISK_CACHE_SINGLE_FILE", "1"}}) {
    SCOPED_TRACE(choice.name);
    ASSERT_EQ(::setenv(choice.name, choice.value, 1), 0);
    EXPECT_FALSE(desktop::shader_cache::keep_off_disk());
    EXPECT_EQ(variable(choice.name), choice.value);
    // When the choice is the disable variable itself, the line above has already checked it; for
    // the others it must not have been added.
    if (std::string(choice.name) != kDisableVariable) {
      EXPECT_EQ(variable(std::string(kDisableVariable).c_str()), std::nullopt);
    }
    ::unsetenv(choice.name);
  }
}

TEST(ShaderCacheNames, OnlyTheCacheFamilyCountsAsTheUsersChoice) {
  for (const char* name : {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_MAX_SIZE",
                           "MESA_GLSL_CACHE_DIR", "MESA_DISK_CACHE_DATABASE"}) {
    EXPECT_TRUE(desktop::shader_cache::user_choice(name)) << name;
  }
  // The bare "MESA_SHADER_CACHE" is refused while longer names built on it are accepted, so the
  // stem alone is not enough.
  for (const char* name :
       {"MESA_LOADER_DRIVER_OVERRIDE", "LIBGL_ALWAYS_SOFTWARE", "MESA_SHADER_CACHE", "", "HOME"}) {
    EXPECT_FALSE(desktop::shader_cache::user_choice(name)) << name;
  }
}

}  // namespace
