// Answers of remote MCP servers: the first line of the input is the answer's Content-Type, the
// rest its body, decoded by that charset and read for the result of request 1 (a JSON message,
// a batch, or an event stream). A body that is JSON is also read as a remote server's
// configuration; accepted request headers never carry a line break or NUL.
#include <string>

#include "common/json.hpp"
#include "fuzz.hpp"
#include "mcp_remote/remote.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes(data, size);
  const auto line_end = input.find('\n');
  const std::string_view content_type = input.substr(0, line_end);
  const std::string_view raw =
      line_end == std::string_view::npos ? std::string_view{} : input.substr(line_end + 1);

  const std::string body = mcp_remote::decode_body(raw, content_type);
  (void)mcp_remote::parse(body, 1);
  (void)mcp_remote::parse(body, 0);

  const auto value = common::json::parse(body);
  if (!value) return 0;
  const auto config = mcp_remote::read_remote_config(*value);
  if (!config) return 0;
  for (const std::optional<std::string>& session : {std::optional<std::string>{}, std::optional<std::string>{"s-1"}}) {
    const auto headers = mcp_remote::headers(*config, session);
    if (!headers) continue;
    for (const auto& [name, text] : *headers) {
      if (name.find_first_of(std::string_view("\r\n\0:", 4)) != std::string::npos || name.empty() ||
          text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        fuzz::fail("an unsafe request header was accepted: " + name);
      }
    }
  }
  return 0;
}
