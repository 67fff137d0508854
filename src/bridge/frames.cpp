/*
 * Builds the JSON text of replies and events, and checks whether a string has the form of a UUID.
 * Replies carry the request id's own text unchanged, while error messages and session names go
 * through the JSON string writer. A result is either a JSON value written straight into the text
 * or text already written, which the frame keeps apart; outcome_frame chooses between these and an
 * error.
 */
#include "bridge/detail/frames.hpp"

#include <algorithm>
#include <cctype>
#include <variant>

namespace bridge::detail {

Frame text_frame(std::string text) {
  Frame frame;
  // Taken before the move below, which leaves `text` with an unspecified value.
  frame.at = text.size();
  frame.text = std::move(text);
  return frame;
}

// Every frame with an id is written here, its keys in ascending order as write() would put
// them, with the id's text as it stands.
Frame result_frame(const RequestId& id, const Json& result) {
  std::string text = R"({"id":)";
  text += id.text;
  text += R"(,"result":)";
  common::json::write_to(text, result);
  text += '}';
  return text_frame(std::move(text));
}

// Moves the result's text into `inner` instead of appending it. `at` is the offset of the closing
// brace, where that text belongs: id 7 gives `{"id":7,"result":}` with `at` 17.
Frame result_frame(const RequestId& id, common::json::Written result) {
  Frame frame;
  frame.text = R"({"id":)";
  frame.text += id.text;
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

Frame error_frame(const RequestId& id, std::string_view error) {
  std::string text = R"({"error":)";
  common::json::write_string(text, error);
  text += R"(,"id":)";
  text += id.text;
  text += '}';
  return text_frame(std::move(text));
}

Frame outcome_frame(const RequestId& id, common::Result<common::json::Answer> outcome) {
  if (!outcome) return error_frame(id, outcome.error());
  return std::visit([&id](auto&& result) { return result_frame(id, std::move(result)); },
                    std::move(*outcome));
}

Frame queue_full_frame(const RequestId& id) {
  std::string text = R"({"error":)";
  common::json::write_string(text, kQueueFull);
  text += R"(,"errorCode":"QUEUE_FULL","id":)";
  text += id.text;
  text += '}';
  return text_frame(std::move(text));
}

namespace {

bool hex_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Accepts 32 hex digits, or 36 characters grouped 8-4-4-4-12, in either letter case. The
// 9-character `urn:uuid:` prefix may precede both forms, but braces only the dashed one (36 + 2 =
// 38).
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
