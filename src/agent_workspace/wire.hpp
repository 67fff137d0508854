// The agent workspace records at the bridge's wire: the requests read once from a request's
// "params", the answers written once for its reply.
#pragma once

#include <boost/json/value.hpp>

#include "agent_workspace/records.hpp"
#include "common/result.hpp"

namespace agent_workspace {

// kMissingSession when "session" is no string.
common::Result<InfoRequest> read_info(const boost::json::value& params);
// "path" when a string; showHidden is true only as the boolean true. Never fails.
BrowseRequest read_browse(const boost::json::value& params);
// kMissingCreateArguments when "path" or "name" is no string.
common::Result<CreateRequest> read_create(const boost::json::value& params);
// kMissingSelectArguments when "session" or "directory" is no string; kInvalidSession when
// the session is empty or longer than kMaxSessionBytes.
common::Result<SelectRequest> read_select(const boost::json::value& params);

// {"directory": path or null}.
boost::json::value to_json(const InfoAnswer& answer);
// {"directory", "parent" (null for the root), "entries": [{"name", "path"}...]}.
boost::json::object to_json(const Listing& listing);
// The listing's members with "shortcuts": [{"kind", "path"}...], "home" and "roots".
boost::json::value to_json(const BrowseAnswer& answer);
// {"directory"}.
boost::json::value to_json(const DirectoryAnswer& answer);

}  // namespace agent_workspace
