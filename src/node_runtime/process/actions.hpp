// The runtime actions "input", "resize" and "kill" on a session's processes, and the
// process side of stopping a session or detaching one of its clients. The runtime's dispatch
// and sessions call these; nothing else acts on a registered process.
//
// The runtime's request readers (node_runtime/requests.hpp) produce the requests below. Each
// action looks the process up under the request's id with the process table locked, and uses it only when it has no owner or is
// owned by `caller` (the caller's runtime session id). When none is found the result is JSON
// false, which is not an error (an id never registered, an ended process, another client's
// SSH terminal). A poisoned lock fails with "poisoned lock: another task failed inside".
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "node_runtime/process/host.hpp"
#include "node_runtime/process/process.hpp"

namespace node_runtime::process {

// Rows and columns of "resize": a given non-negative integer, 0 becoming 1 and values above
// the bound (500 rows, 1000 columns) becoming the bound; otherwise the default (24, 80).
std::uint16_t resize_rows(std::optional<std::uint64_t> rows);
std::uint16_t resize_cols(std::optional<std::uint64_t> cols);

// "input" {"id", "text"}: `text` is nullopt when missing or not a text.
struct InputRequest {
  std::string id;
  std::optional<std::string> text;
};

// "resize" {"id", "rows", "cols"}, the size already bounded by resize_rows()/resize_cols().
struct ResizeRequest {
  std::string id;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// "kill" {"id"}.
struct KillRequest {
  std::string id;
};

// The process registered under `id` that `caller` may use; nullptr when none.
common::Result<std::shared_ptr<Process>> find(Host& session, std::string_view caller, std::string_view id);

// "input": writes the UTF-8 bytes of the text to the terminal ("缺少参数 text" when there is
// none, checked once the process is found). True, or the write's error text.
common::Result<boost::json::value> input(Host& session, std::string_view caller, const InputRequest& request);

// "resize": resizes the terminal while its master is open (nothing happens once it is
// closed). True, or the system's error text.
common::Result<boost::json::value> resize(Host& session, std::string_view caller, const ResizeRequest& request);

// "kill": terminate(); true at once. The process stays registered until it ends.
common::Result<boost::json::value> kill(Host& session, std::string_view caller, const KillRequest& request);

// Session stop: takes every started process out of the table (a poisoned table takes
// nothing), in id order, for process::end(). Their waiter threads still send "exit".
std::vector<std::shared_ptr<Process>> take_all(Host& session);

// Client detach: terminates the processes owned by `caller`, which stay registered until
// they end. Fails only with a poisoned table.
common::Status terminate_owned(Host& session, std::string_view caller);

}  // namespace node_runtime::process
