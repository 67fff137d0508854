#include "app/leftovers.hpp"

#include <boost/asio/post.hpp>

#include <iostream>

#include "common/runtime.hpp"
#include "local_environment/settings.hpp"
#include "paths/app_paths.hpp"
#include "paths/files.hpp"
#include "paths/write_journal.hpp"
#include "project_paths/migration.hpp"
#include "project_paths/project_paths.hpp"
#include "skills/transfers.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// "<prefix><36-character UUID>.sqlite3", with SQLite's "-journal", "-wal" or "-shm" or none: the
// copy the chat database's migration from an older location publishes, or what SQLite kept
// beside it.
bool storage_migration_copy(std::string_view name) {
  constexpr std::string_view kPrefix = ".quorvane-migration-";
  constexpr std::size_t kUuid = 36;
  if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + kUuid) return false;
  for (const char c : name.substr(kPrefix.size(), kUuid)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  const std::string_view rest = name.substr(kPrefix.size() + kUuid);
  return rest == ".sqlite3" || rest == ".sqlite3-journal" || rest == ".sqlite3-wal" ||
         rest == ".sqlite3-shm";
}

// The application's JSON files in its configuration directory.
constexpr std::string_view kConfigFiles[] = {"storage.json", "projects.json",
                                             "agent-workspaces.json", "window-size.json",
                                             project_paths::kJournalName};

void sweep_storage_copies(const fs::path& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (!storage_migration_copy(it->path().filename().native()) ||
        !it->is_regular_file(type_error) || it->is_symlink(type_error)) {
      continue;
    }
    std::error_code removal;
    fs::remove(it->path(), removal);
  }
}

}  // namespace

void make_own_files_private() {
  const auto report = [](const common::Status& done) {
    if (!done) std::cerr << "无法收紧应用数据的权限: " << done.error() << '\n';
  };
  report(paths::app_paths::make_folders_private());
  if (auto config = paths::app_paths::config_directory()) {
    for (const std::string_view name : kConfigFiles) {
      report(paths::app_paths::narrow(*config / name));
    }
  }
  if (auto settings = local_environment::config_path()) {
    report(paths::app_paths::narrow(*settings));
  }
}

void sweep_own_files() {
  // First: it finishes what killed writes left (in the user's folders too), on a thread of its
  // own that every later write waits for, and records every later write.
  if (auto journal = paths::app_paths::write_journal_directory()) {
    if (auto started = paths::write_journal::start_in_background(*journal); !started) {
      std::cerr << "写入日志不可用: " << started.error() << '\n';
    }
  }
  if (auto config = paths::app_paths::config_directory()) {
    for (const std::string_view name : kConfigFiles) {
      paths::files::sweep_temporaries(*config, {name});
    }
  }
  if (auto settings = local_environment::config_path()) {
    paths::files::sweep_temporaries(settings->parent_path(), {settings->filename().native()});
  }
  // Before the storage thread starts: only it migrates the chat database.
  if (auto data = paths::app_paths::data_directory()) sweep_storage_copies(*data);
  skills::sweep_leftovers(skills::default_application());
}

void sweep_in_background(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle) {
  boost::asio::post(common::runtime::global().blocking_pool(), [lifecycle = std::move(lifecycle)] {
    std::optional<std::filesystem::path> root;
    if (auto held = lifecycle->lifecycle.lock()) {
      if (auto selected = project_paths::selected(); selected && selected->has_value()) {
        root = **selected;
        paths::files::sweep_temporaries(*root, {project_paths::kIndexName});
      }
    }
    if (auto config = project_paths::config()) project_paths::sweep_leftovers(*config, root);
  });
}

}  // namespace app
