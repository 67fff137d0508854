#include "local_environment/command.hpp"

#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/runtime.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/task.hpp"

namespace local_environment {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

common::Result<json::value> open(const Host& host) {
  if (host.open_main) {
    if (auto opened = host.open_main(kOpenScript); !opened) return common::fail(opened.error());
  }
  return json::value(true);
}

common::Result<json::value> status(EnvironmentState& state) {
  const bool busy = state.busy.load();
  json::value progress;
  {
    auto held = state.progress.lock();
    if (!held) return common::fail(held.error());
    progress = **held;
  }
  auto settings = local_environment::settings();
  if (!settings) return common::fail(settings.error());
  json::object out;
  out["busy"] = busy;
  out["progress"] = std::move(progress);
  out["sources"] = sources(*settings);
  {
    auto held = state.action.lock();
    if (!held) return common::fail(held.error());
    out["action"] = json::string(**held);
  }
  {
    auto held = state.packages.lock();
    if (!held) return common::fail(held.error());
    json::array list;
    for (const auto& name : **held) list.emplace_back(json::string(name));
    out["packages"] = std::move(list);
  }
  return json::value(std::move(out));
}

common::Result<json::value> locale(EnvironmentState& state, const Request& request) {
  if (!request.locale) return common::fail(std::string(kMissingLocale));
  auto settings = local_environment::settings();
  if (!settings) return common::fail(settings.error());
  const json::value* stored = settings->is_object() ? settings->as_object().if_contains("locale") : nullptr;
  if (stored == nullptr || !stored->is_string() || stored->as_string() != *request.locale) {
    if (auto updated = update_setting(state, "locale", json::string(*request.locale)); !updated) {
      return common::fail(updated.error());
    }
  }
  settings = local_environment::settings();
  if (!settings) return common::fail(settings.error());
  return json::value(sources(*settings));
}

common::Result<json::value> store_sources(EnvironmentState& state, const Request& request) {
  if (!request.source) return common::fail(std::string(kMissingSource));
  const json::object* given = request.source->if_object();
  json::object out;
  for (const char* key : {"node", "python", "pypi", "npm"}) {
    const json::value* member = given == nullptr ? nullptr : given->if_contains(key);
    if (member == nullptr || !member->is_string()) return common::fail(std::string(kEmptySource));
    auto address = validate_source(member->as_string());
    if (!address) return common::fail(address.error());
    out[key] = json::string(*address);
  }
  if (auto updated = update_setting(state, "sources", out); !updated) return common::fail(updated.error());
  return json::value(std::move(out));
}

common::Result<json::value> detected(std::string_view kind, const Host& host) {
  auto record = detect(kind, host.limits);
  if (!record) return common::fail(record.error());
  return json::value(std::move(*record));
}

common::Result<json::value> select(EnvironmentState& state, const Host& host, std::string_view kind,
                                   const Request& request) {
  if (!request.path) return common::fail(std::string(kMissingPath));
  if (auto checked = common::path_without_nul(*request.path); !checked) return common::fail(checked.error());
  const std::filesystem::path executable(*request.path);
  if (!executable.is_absolute()) return common::fail(std::string(kRelativePath));
  auto record = probe(kind, executable, host.limits);
  if (!record) return common::fail(record.error());
  const json::value* reported = record->if_contains("path");
  json::value chosen = reported == nullptr ? json::value(nullptr) : *reported;
  if (auto updated = update_setting(state, kind, std::move(chosen)); !updated) {
    return common::fail(updated.error());
  }
  return json::value(std::move(*record));
}

common::Status check_kind(const Request& request) {
  if (!request.kind) return common::fail(std::string(kMissingKind));
  if (*request.kind != "node" && *request.kind != "python") return common::fail(std::string(kUnknownKind));
  return {};
}

// The actions that read or write files and run child processes. Blocks.
common::Result<json::value> run_blocking(EnvironmentState& state, const Host& host,
                                         const Request& request) {
  const std::string& action = request.action;
  if (action == "open") return open(host);
  if (action == "status") return status(state);
  if (action == "locale") return locale(state, request);
  if (state.busy.load()) return common::fail(std::string(kBusy));
  if (action == "sources") return store_sources(state, request);

  if (auto kind = check_kind(request); !kind) return common::fail(kind.error());
  const std::string& kind = *request.kind;
  if (action == "auto") {
    if (auto cleared = update_setting(state, kind, nullptr); !cleared) return common::fail(cleared.error());
    return detected(kind, host);
  }
  if (action == "detect") return detected(kind, host);
  if (action == "select") return select(state, host, kind, request);
  return common::fail(std::string(kUnknownAction));
}

asio::awaitable<common::Result<json::value>> pick(const Host& host) {
  if (!host.pick_file) co_return common::fail(std::string(kNoFileDialog));
  auto chosen = co_await host.pick_file();
  if (!chosen) co_return common::fail(chosen.error());
  if (!*chosen) co_return json::value(nullptr);
  co_return json::value(json::string(**chosen));
}

common::Result<json::value> start(EnvironmentState& state, const Host& host, const Request& request,
                                  const asio::any_io_executor& executor) {
  auto packages = validate_python_packages(request.packages.value_or(std::vector<std::string>{}));
  if (!packages) return common::fail(packages.error());
  bool idle = false;
  if (!state.busy.compare_exchange_strong(idle, true)) return common::fail(std::string(kBusy));
  {
    auto held = state.action.lock();
    if (!held) {
      state.busy.store(false);
      return common::fail(held.error());
    }
    **held = request.action;
  }
  {
    auto held = state.packages.lock();
    if (!held) {
      state.busy.store(false);
      return common::fail(held.error());
    }
    **held = *packages;
  }
  const std::string& kind = *request.kind;
  progress(state, kind, "resolve", 0, std::nullopt, "", "");
  start_job(executor, state,
            Job{.action = request.action,
                .kind = kind,
                .packages = std::move(*packages),
                .installer = host.installer,
                .limits = host.limits});
  return json::value(true);
}

}  // namespace

asio::awaitable<common::Result<json::value>> local_environment(EnvironmentState& state, Host host,
                                                               Request request) {
  const std::string& action = request.action;
  try {
    if (action == "pick" || action == "install" || action == "packages") {
      if (state.busy.load()) co_return common::fail(std::string(kBusy));
      if (auto kind = check_kind(request); !kind) co_return common::fail(kind.error());
      if (action == "pick") co_return co_await pick(host);
      const auto executor = co_await asio::this_coro::executor;
      co_return start(state, host, request, executor);
    }
    auto work = [&state, &host, &request] { return run_blocking(state, host, request); };
    co_return co_await runtime::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
}

}  // namespace local_environment
