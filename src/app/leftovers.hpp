// What failed or killed work of an earlier run left behind, removed at start-up.
//
// Only what is provably ours goes: what the write journal names (paths/write_journal.hpp: the
// temporaries of killed whole-file writes, in our folders and the user's, and the old content of
// a killed write in place, put back), whatever stands at the fixed temporary names of our own
// JSON files ("<name>.json.tmp" beside "storage.json", "projects.json", "agent-workspaces.json",
// "window-size.json", "projects-migration.json", the environment settings and the projects index;
// only the name is removed, nothing there is opened), the skill upload area ".transfers" and the
// replaced versions of a killed skill update (skills::sweep_leftovers), the projects-root
// migration's staging folders (project_paths::sweep_leftovers) and the chat database's migration copy
// (".quorvane-migration-<uuid>.sqlite3" and SQLite's files beside it in the default data folder).
// Never a live transfer (the sweep runs before the bridge accepts a client) nor a migration running
// in this process.
#pragma once

#include <memory>

#include "lifecycle/lifecycle.hpp"

namespace app {

// First at start-up, on the calling thread: the application's folders created 0700 or narrowed
// to it (paths::app_paths::make_folders_private()), and its JSON files at fixed names (in the
// configuration directory, and the environment settings) narrowed to 0600 without following a
// link; the storage thread narrows the chat database's files when it opens them. A failure is
// reported on standard error and does not stop the start.
void make_own_files_private();

// The quick part, on the calling thread before the bridge and the storage thread start: the
// write journal's replay (which then records every later write of this process), the JSON
// temporaries of the configuration and runtime directories, the chat database's migration copy
// and the skills directory's leftovers.
void sweep_own_files();

// The part that may take long (a staging folder of hundreds of megabytes): the projects index
// temporary (under the lifecycle lock, which every index write holds) and the staging folders,
// as one job of the blocking pool. Returns at once.
void sweep_in_background(std::shared_ptr<lifecycle::SessionLifecycle> lifecycle);

}  // namespace app
