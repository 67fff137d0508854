#include "node_runtime/process/actions.hpp"

#include <vector>

#include <boost/json/object.hpp>

namespace node_runtime::process {
namespace {

namespace json = boost::json;

std::uint16_t clamp_size(const json::value* v, std::uint64_t bound, std::uint16_t fallback) {
  if (v == nullptr) return fallback;
  std::uint64_t n = 0;
  if (v->is_uint64()) {
    n = v->get_uint64();
  } else if (v->is_int64() && v->get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v->get_int64());
  } else {
    return fallback;
  }
  if (n == 0) return 1;
  return static_cast<std::uint16_t>(n > bound ? bound : n);
}

const json::value* member(const json::value& params, std::string_view key) {
  return params.is_object() ? params.get_object().if_contains(key) : nullptr;
}

}  // namespace

std::uint16_t resize_rows(const json::value* rows) { return clamp_size(rows, 500, 24); }
std::uint16_t resize_cols(const json::value* cols) { return clamp_size(cols, 1000, 80); }

common::Result<std::shared_ptr<Process>> find(Host& session, std::string_view caller, const json::value& params) {
  auto table = session.processes().lock();
  if (!table) return common::fail(table.error());
  auto id = common::text(params, "id");
  if (!id) return common::fail(id.error());
  const auto it = (*table)->find(*id);
  if (it == (*table)->end() || it->second == nullptr) return std::shared_ptr<Process>();
  if (it->second->owner && *it->second->owner != caller) return std::shared_ptr<Process>();
  return it->second;
}

common::Result<json::value> input(Host& session, std::string_view caller, const json::value& params) {
  auto process = find(session, caller, params);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  auto text = common::text(params, "text");
  if (!text) return common::fail(text.error());
  auto writer = (*process)->writer->lock();
  if (!writer) return common::fail(writer.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  if (auto written = (*writer)->write({bytes, text->size()}); !written) return common::fail(written.error());
  return json::value(true);
}

common::Result<json::value> resize(Host& session, std::string_view caller, const json::value& params) {
  auto process = find(session, caller, params);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  const auto rows = resize_rows(member(params, "rows"));
  const auto cols = resize_cols(member(params, "cols"));
  auto master = (*process)->master.lock();
  if (!master) return common::fail(master.error());
  if (**master) {
    if (auto resized = (**master)->resize(rows, cols); !resized) return common::fail(resized.error());
  }
  return json::value(true);
}

common::Result<json::value> kill(Host& session, std::string_view caller, const json::value& params) {
  auto process = find(session, caller, params);
  if (!process) return common::fail(process.error());
  if (!*process) return json::value(false);
  terminate(**process);
  return json::value(true);
}

std::vector<std::shared_ptr<Process>> take_all(Host& session) {
  std::map<std::string, std::shared_ptr<Process>> taken;
  if (auto table = session.processes().lock()) taken = std::exchange(**table, {});
  std::vector<std::shared_ptr<Process>> out;
  for (auto& [id, process] : taken) {
    if (process != nullptr && process->pid) out.push_back(std::move(process));
  }
  return out;
}

common::Status terminate_owned(Host& session, std::string_view caller) {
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
