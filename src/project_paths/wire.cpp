/*
 * Turns root answers into JSON, where an object with a null directory and a bare null are two
 * different answers.
 */
#include "project_paths/wire.hpp"

#include <boost/json/object.hpp>

namespace project_paths {

boost::json::value to_json(const RootAnswer& answer) {
  if (!answer.directory) return boost::json::object{{"directory", nullptr}};
  return boost::json::object{{"directory", *answer.directory}};
}

boost::json::value to_json(const std::optional<RootAnswer>& answer) {
  if (!answer) return nullptr;
  return to_json(*answer);
}

}  // namespace project_paths
