// Browser control's answers at the bridge's wire.
#pragma once

#include <boost/json/value.hpp>

#include "browser/records.hpp"
#include "common/json.hpp"

namespace browser {

// The server's text, placed in the reply unchanged.
common::json::Written to_json(ServerAnswer answer);
// {"stopped": bool}.
boost::json::value to_json(const StopAnswer& answer);
// {"browser": "chrome", "copied": bool, "opened": true, "page": kDebuggingPage}.
boost::json::value to_json(const DebuggingAnswer& answer);

}  // namespace browser
