// The frames a bridge connection writes, and small readers of the members of request values.
// No Beast here: the outgoing queue, the job bookkeeping and the method handlers include it.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/json/value.hpp>

#include "common/json.hpp"
#include "common/json_event.hpp"
#include "common/result.hpp"

namespace bridge::detail {

using Json = boost::json::value;

inline constexpr std::string_view kQueueFull = "本地服务请求队列已满，请等待已有请求完成";

// One outgoing text frame: `text` with `inner` placed at byte `at`. `inner` carries a written
// answer into its reply without copying it.
struct Frame {
  std::string text;
  std::string inner;
  std::size_t at = 0;
  // A large reply's share of the process's reply budget (budget.hpp), held as long as the
  // frame is.
  std::shared_ptr<const void> share;

  std::size_t size() const { return text.size() + inner.size(); }
  std::array<boost::asio::const_buffer, 3> buffers() const {
    return {boost::asio::buffer(text.data(), at), boost::asio::buffer(inner),
            boost::asio::buffer(text.data() + at, text.size() - at)};
  }
};

// A request's "id": what the reader made of it, for the handlers that use it, and the text
// replies carry, which gives the client back exactly the value it sent
// (common::json::Request::id).
struct RequestId {
  Json value;                 // null when absent
  std::string text = "null";  // as the reply writes it
};

Frame text_frame(std::string text);
// {"id":<id>,"result":<result>}
Frame result_frame(const RequestId& id, const Json& result);
// The same with a written result, placed into the frame unchanged.
Frame result_frame(const RequestId& id, common::json::Written result);
// {"event":<event>,"session":<session>,"type":"event"}: a runtime event for the client session
// `session`, its byte list written from its bytes.
Frame event_frame(std::string_view session, const common::json::Event& event);
// {"error":<error>,"id":<id>}
Frame error_frame(const RequestId& id, std::string_view error);
// The success reply of a result, the error reply of an error text.
Frame outcome_frame(const RequestId& id, common::Result<common::json::Answer> outcome);
// {"error":"本地服务请求队列已满，请等待已有请求完成","errorCode":"QUEUE_FULL","id":<id>}
Frame queue_full_frame(const RequestId& id);

using common::json::member;
// True for the hyphenated, simple (32 digits), braced and "urn:uuid:" forms of a UUID.
bool is_uuid(std::string_view s);

}  // namespace bridge::detail
