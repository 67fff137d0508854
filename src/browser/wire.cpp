/*
 * Turns the typed answers into what the bridge replies with, moving the server's text along
 * without parsing it again.
 */
#include "browser/wire.hpp"

#include <utility>

#include <boost/json/object.hpp>

#include "browser/debugging.hpp"

namespace browser {

common::json::Written to_json(ServerAnswer answer) {
  return common::json::Written{std::move(answer.text)};
}

boost::json::value to_json(const StopAnswer& answer) {
  return boost::json::object{{"stopped", answer.stopped}};
}

// "opened" can be a constant because open_debugging() yields an answer only after the start
// succeeded.
boost::json::value to_json(const DebuggingAnswer& answer) {
  return boost::json::object{{"browser", "chrome"},
                             {"copied", answer.copied},
                             {"opened", true},
                             {"page", std::string(kDebuggingPage)}};
}

}  // namespace browser
