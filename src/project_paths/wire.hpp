// The projects root's answers at the wire (the IPC commands and the bridge's methods).
#pragma once

#include <optional>

#include <boost/json/value.hpp>

#include "project_paths/records.hpp"

namespace project_paths {

// {"directory": root or null}.
boost::json::value to_json(const RootAnswer& answer);
// A root change: null when the dialog was cancelled, else the new root as above.
boost::json::value to_json(const std::optional<RootAnswer>& answer);

}  // namespace project_paths
