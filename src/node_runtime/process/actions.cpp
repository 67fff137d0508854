/*
 * Finds a session's terminal processes by id and writes to, resizes or ends them for one caller.
 * The three request actions begin with find(), which gives up the table lock on return and hands
 * out a shared pointer, so slow terminal work does not hold up the table and the process object
 * outlives its removal from it. Writer and master have locks of their own. take_all() and
 * terminate_owned() go through the whole table instead.
 */
#include "node_runtime/process/actions.hpp"

#include <vector>

#include <boost/json/object.hpp>

namespace node_runtime::process {
namespace {

namespace json = boost::json;

// Compares in 64 bits before the cast, so a large value cannot wrap: 65537 rows become 500, while
// casting first would leave 1. `bound` must itself fit 16 bits.
std::uint16_t clamp_size(std::optional<std::uint64_t> given, std::uint64_t bound, std::uint16_t fallback) {
  if (!given) return fallback;
  const std::uint64_t n = *given;
  if (n == 0) return 1;
  return static_cast<std::uint16_t>(n > bound ? bound : n);
}

}  // namespace

std::uint16_t resize_rows(std::optional<std::uint64_t> rows) { return clamp_size(rows, 500, 24); }
std::uint16_t resize_cols(std::optional<std::uint64_t> cols) { return clamp_size(cols, 1000, 80); }

// A successful result may hold a null pointer, meaning not found, so callers test the result first
// and the pointer second.
common::Result<std::shared_ptr<Process>> find(Host& session, std::string_view caller, std::string_view id) {
  auto table = session.processes().lock();
  if (!table) return common::fail(table.error());
  const auto it = (*table)->find(std::string(id));
  if (it == (*table)->end() || it->second == nullptr) return std::shared_ptr<Process>();
  if (it->second->owner && *it->second->owner != caller) return std::shared_ptr<Process>();
  return it->second;
}

common::Result<json::value> input(Host& session, std::string_view caller, const InputRequest& request) {
  auto process = find(session, caller, request.id);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  if (!request.text) return common::fail(common::missing_parameter("text"));
  const std::string& text = *request.text;
  // The guard lives until the return, so two inputs to one terminal are written one after the
  // other and never mixed.
  auto writer = (*process)->writer->lock();
  if (!writer) return common::fail(writer.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  if (auto written = (*writer)->write({bytes, text.size()}); !written) return common::fail(written.error());
  return json::value(true);
}

common::Result<json::value> resize(Host& session, std::string_view caller, const ResizeRequest& request) {
  auto process = find(session, caller, request.id);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  const auto rows = request.rows;
  const auto cols = request.cols;
  // Held across the check and the resize, so the master cannot be reset by another holder of this
  // lock in between.
  auto master = (*process)->master.lock();
  if (!master) return common::fail(master.error());
  if (**master) {
    if (auto resized = (**master)->resize(rows, cols); !resized) return common::fail(resized.error());
  }
  return json::value(true);
}

common::Result<json::value> kill(Host& session, std::string_view caller, const KillRequest& request) {
  auto process = find(session, caller, request.id);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  terminate(**process);
  return json::value(true);
}

std::vector<std::shared_ptr<Process>> take_all(Host& session) {
  std::map<std::string, std::shared_ptr<Process>> taken;
  // Swapping the map out under one lock empties the table in a single step; sorting through the
  // entries then needs no lock.
  if (auto table = session.processes().lock()) taken = std::exchange(**table, {});
  std::vector<std::shared_ptr<Process>> out;
  for (auto& [id, process] : taken) {
    // An entry without a pid has left the table too, but is not returned, since it has no started
    // process to end.
    if (process != nullptr && process->pid) out.push_back(std::move(process));
  }
  return out;
}

common::Status terminate_owned(Host& session, std::string_view caller) {
  // Shared pointers are collected in the inner block so that the table lock is released before
  // terminate() runs. Processes without an owner are left alone.
  std::vector<std::shared_ptr<Process>> owned;
  {
    auto table = session.processes().lock();
    if (!table) return common::fail(table.error());
    for (const auto& [id, process] : **table) {
      if (process != nullptr && process->owner && *process->owner == caller) owned.push_back(process);
    }
  }
  for (const auto& process : owned) terminate(*process);
  return {};
}

}  // namespace node_runtime::process
