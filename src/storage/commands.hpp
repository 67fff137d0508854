// Bodies of the IPC commands storage_batch_raw and storage_batch.
//
// Both carry one batch of storage operations to the storage thread and bring back one
// reply per operation. Per-operation failures are replies with "ok" false inside a
// successful answer; a command fails (with a plain error text) only when the batch could
// not run at all: a bad body, a poisoned or closed channel, a whole-batch failure, or a
// database that failed to open. Both are coroutines for the runtime's io threads; all
// parsing and serialising of the raw form happens on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "storage/operation.hpp"
#include "storage/state.hpp"

namespace storage {

// The body of a storage_batch_raw call as the IPC layer received it.
struct RequestBody {
  std::string bytes;  // the body as sent
  bool json = false;  // sent as application/json: `bytes` is a JSON array of byte values
};

// The body's bytes: a raw body unchanged; a JSON body must be an array of integers 0 to
// 255, which stand for those bytes. Anything else fails with
// "存储请求包含无效的二进制数据".
common::Result<std::string> request_bytes(const RequestBody& body);
common::Result<std::string> request_bytes(const boost::json::value& json_body);

// Reads the batch request {"operations": [...]} (or the one-element array form
// [[...]]) strictly: a missing or repeated "operations", invalid JSON, trailing text, or
// another shape fails with the reader's text (for example "missing field `operations` at
// line 1 column 2", "invalid type: string \"x\", expected struct Packet at line 1
// column 1"). Other members are skipped. The operations are read with read_batch.
common::Result<Batch> read_packet(std::string_view bytes);

// storage_batch_raw: answers the UTF-8 bytes of the compact JSON reply list.
boost::asio::awaitable<common::Result<std::string>> storage_batch_raw(StorageState& state,
                                                                      RequestBody body);

// storage_batch: the command's "operations" list, read with read_batch. Answers the reply
// list as its JSON text (records in the order ok, value, error: send it as the command's JSON
// result as it is, without re-serialising).
boost::asio::awaitable<common::Result<std::string>> storage_batch(StorageState& state,
                                                                  Batch batch);

}  // namespace storage
