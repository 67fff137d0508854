// The requests and answers of the four agent workspace bridge methods, as typed records.
// wire.hpp reads the requests from a request's "params" and writes the answers for the reply.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace agent_workspace {

// "agent_workspace_info": {"session"}.
struct InfoRequest {
  std::string session;
};

// "agent_workspace_browse": {"path"?, "showHidden"?}; an empty path means the home folder.
struct BrowseRequest {
  std::optional<std::string> path;
  bool show_hidden = false;
};

// "agent_workspace_create": {"path", "name"}.
struct CreateRequest {
  std::string path;
  std::string name;
};

// "agent_workspace_select": {"session", "directory"}.
struct SelectRequest {
  std::string session;
  std::string directory;
};

// The session's usable folder; nothing when it has none.
struct InfoAnswer {
  std::optional<std::string> directory;
};

// One sub-folder of a listing.
struct FolderEntry {
  std::string name;
  std::string path;
};

// One folder's sub-folders. `parent` is nothing for the root folder.
struct Listing {
  std::string directory;
  std::optional<std::string> parent;
  std::vector<FolderEntry> entries;
};

// One of the usual places: "home", "desktop", "documents", "downloads" or "root".
struct Shortcut {
  std::string kind;
  std::string path;
};

// A listing with the usual places, the home folder and the roots of the file system.
struct BrowseAnswer {
  Listing listing;
  std::vector<Shortcut> shortcuts;
  std::string home;
  std::vector<std::string> roots;
};

// The folder created or chosen.
struct DirectoryAnswer {
  std::string directory;
};

}  // namespace agent_workspace
