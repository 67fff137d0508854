/*
 * Moves one batch of operations from a coroutine to the storage thread and turns the replies into
 * JSON text. The raw form goes request_bytes, read_packet, Job, reply channel, with the parsing
 * done on the blocking pool while the coroutine's frame keeps the data alive. The parsed form goes
 * straight through StorageState::submit. A reply whose own operation failed still counts as a
 * successful answer here; only a failure of the whole batch becomes an error.
 */
#include "storage/commands.hpp"

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "storage/struct_reader.hpp"

namespace storage {
namespace {

constexpr std::string_view kInvalidBinary = "存储请求包含无效的二进制数据";

std::string serialise(const std::vector<Reply>& replies) {
  std::string out;
  out.reserve(128);
  write_replies(out, replies);
  return out;
}

// Answers that are written in a few microseconds (ids, flags, single small records) are
// written where they arrive; lists and large records go to the blocking pool.
bool small_answer(const std::vector<Reply>& replies) {
  constexpr std::size_t kSmallText = 16 << 10;
  if (replies.size() > 256) return false;
  std::size_t text = 0;
  // Only string values and error texts are added up, so 256 replies of 64 bytes each (16384) still
  // pass and one more byte does not. An array or object is refused unmeasured, since sizing it
  // would mean walking it.
  for (const auto& reply : replies) {
    if (const auto* s = reply.value.if_string()) {
      text += s->size();
    } else if (!reply.value.is_null() && !reply.value.is_bool() && !reply.value.is_number()) {
      return false;
    }
    if (reply.error) text += reply.error->size();
  }
  return text <= kSmallText;
}

}  // namespace

common::Result<std::string> request_bytes(const boost::json::value& json_body) {
  const auto* array = json_body.if_array();
  if (array == nullptr) return common::fail(std::string(kInvalidBinary));
  std::string out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    // Stays -1 for a string, a fraction or an unsigned value above 255, so these and an int64 such
    // as 256 all end at the one range check below.
    std::int64_t byte = -1;
    if (element.is_int64()) byte = element.get_int64();
    if (element.is_uint64() && element.get_uint64() <= 255) {
      byte = static_cast<std::int64_t>(element.get_uint64());
    }
    if (byte < 0 || byte > 255) return common::fail(std::string(kInvalidBinary));
    out.push_back(static_cast<char>(static_cast<unsigned char>(byte)));
  }
  return out;
}

common::Result<std::string> request_bytes(const RequestBody& body) {
  if (!body.json) return body.bytes;
  auto parsed = common::json::parse(body.bytes);
  if (!parsed) return common::fail(std::string(kInvalidBinary));
  return request_bytes(*parsed);
}

common::Result<Batch> read_packet(std::string_view bytes) {
  StructReader reader(bytes, "Packet", {"operations"});
  if (auto s = reader.read(); !s) return common::fail(s.error());
  // Index 0 is "operations" in the name list above. Absence is tested before parsing so that it
  // gets its own "missing field" text.
  if (!reader.raw(0)) return common::fail(reader.missing(0));
  auto operations = reader.parse(0);
  if (!operations.is_array()) return common::fail(reader.invalid_type(0, "a sequence"));
  return read_batch(operations.get_array());
}

// The functions handed to common::runtime::blocking below capture only pointers into this frame,
// which stays suspended while they run: with g++ 12 a lambda with non-trivial captures passed
// to common::runtime::blocking is destroyed once too often.
boost::asio::awaitable<common::Result<std::string>> storage_batch_raw(StorageState& state,
                                                                      RequestBody body) {
  auto sender = state.sender();
  if (!sender) co_return common::fail(sender.error());
  auto channel = reply_channel();
  // Optional, so that the sender can be moved into the job and its empty shell destroyed at a
  // chosen point, before this coroutine starts to wait for the answer.
  std::optional<ReplySender> reply(std::move(channel.first));
  ReplyReceiver receiver = std::move(channel.second);

  RequestBody* request = &body;
  JobSender* jobs = &*sender;
  std::optional<ReplySender>* answer_to = &reply;
  auto hand_off = [request, jobs, answer_to]() -> common::Status {
    auto bytes = request_bytes(*request);
    // Frees the received body before the batch is parsed, so that a large request is not held in a
    // third form beside the extracted bytes and the operations.
    std::string().swap(request->bytes);
    if (!bytes) return common::fail(bytes.error());
    auto batch = read_packet(*bytes);
    if (!batch) return common::fail(batch.error());
    Job job{std::move(*batch), std::move(**answer_to)};
    answer_to->reset();
    return jobs->send(std::move(job));
  };
  const common::Status sent = co_await common::runtime::blocking_result(std::move(hand_off));
  reply.reset();
  if (!sent) co_return common::fail(sent.error());

  BatchResult answer = co_await receiver.async_wait();
  if (!answer) co_return common::fail(answer.error());
  // Points into `answer`, which lives in this frame until the write on the pool has finished.
  const std::vector<Reply>* replies = &*answer;
  if (small_answer(*replies)) co_return serialise(*replies);
  auto write = [replies] { return serialise(*replies); };
  co_return co_await common::runtime::blocking_result<common::Result<std::string>>(
      std::move(write));
}

boost::asio::awaitable<common::Result<std::string>> storage_batch(StorageState& state,
                                                                  Batch batch) {
  auto answer = co_await state.submit(std::move(batch));
  if (!answer) co_return common::fail(answer.error());
  co_return serialise(*answer);
}

}  // namespace storage
