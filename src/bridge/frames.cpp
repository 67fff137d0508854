#include "bridge/detail/frames.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

#include <boost/json/object.hpp>

namespace bridge::detail {

using boost::json::object;

Frame text_frame(std::string text) {
  Frame frame;
  frame.at = text.size();
  frame.text = std::move(text);
  return frame;
}

Frame result_frame(const Json& id, Json result) {
  object o;
  o["id"] = id;
  o["result"] = std::move(result);
  return text_frame(common::json::write(o));
}

// The keys in ascending order, as write() would put them.
Frame result_frame(const Json& id, common::json::Written result) {
  Frame frame;
  frame.text = R"({"id":)";
  common::json::write_to(frame.text, id);
  frame.text += R"(,"result":)";
  frame.at = frame.text.size();
  frame.text += '}';
  frame.inner = std::move(result.text);
  return frame;
}

// The keys in ascending order, as write() would put them.
Frame event_frame(std::string_view session, const common::json::Event& event) {
  std::string text;
  text.reserve(event.bytes_text_bound() + session.size() + 256);
  text = R"({"event":)";
  event.write_to(text);
  text += R"(,"session":)";
  common::json::write_string(text, session);
  text += R"(,"type":"event"})";
  return text_frame(std::move(text));
}

Frame error_frame(const Json& id, std::string_view error) {
  object o;
  o["error"] = error;
  o["id"] = id;
  return text_frame(common::json::write(o));
}

Frame outcome_frame(const Json& id, common::Result<common::json::Answer> outcome) {
  if (!outcome) return error_frame(id, outcome.error());
  return std::visit([&id](auto&& result) { return result_frame(id, std::move(result)); },
                    std::move(*outcome));
}

Frame queue_full_frame(const Json& id) {
  object full;
  full["error"] = kQueueFull;
  full["errorCode"] = "QUEUE_FULL";
  full["id"] = id;
  return text_frame(common::json::write(full));
}

namespace {

bool hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

bool is_uuid(std::string_view s) {
  if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  }
  if (s.size() == 32) return hex_digits(s);
  if (s.size() != 36) return false;
  for (std::size_t i : {8u, 13u, 18u, 23u}) {
    if (s[i] != '-') return false;
  }
  return hex_digits(s.substr(0, 8)) && hex_digits(s.substr(9, 4)) && hex_digits(s.substr(14, 4)) &&
         hex_digits(s.substr(19, 4)) && hex_digits(s.substr(24, 12));
}

}  // namespace bridge::detail
