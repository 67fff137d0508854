#include "paths/app_paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace paths::app_paths {
namespace {

common::Result<std::filesystem::path> base(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_directory();
  if (!home) return home;
  return *home / fallback;
}

}  // namespace

common::Result<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                             pw->pw_dir[0] != '\0') {
    return std::filesystem::path(pw->pw_dir);
  }
  return common::fail("Unknown path: the home directory cannot be determined");
}

common::Result<std::filesystem::path> app_data_directory() {
  auto dir = base("XDG_DATA_HOME", ".local/share");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> config_directory() {
  auto dir = base("XDG_CONFIG_HOME", ".config");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> cache_directory() {
  auto dir = base("XDG_CACHE_HOME", ".cache");
  if (!dir) return dir;
  return *dir / kIdentifier;
}

common::Result<std::filesystem::path> data_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "data";
}

common::Result<std::filesystem::path> skills_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "skills";
}

common::Result<std::filesystem::path> runtime_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "runtime";
}

common::Result<std::filesystem::path> write_journal_directory() {
  auto dir = app_data_directory();
  if (!dir) return dir;
  return *dir / "writes-in-flight";
}

}  // namespace paths::app_paths
