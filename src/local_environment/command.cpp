/*
 * Carries out the environment manager's requests. local_environment() looks the action up in
 * kActions, admit() applies the row's gate, and the handler then runs on the blocking pool or is
 * awaited on the calling coroutine; either way the caller gets JSON or an error text. Handlers
 * behind the kind gate dereference request.kind without a test, so they must not be reached any
 * other way. The shared EnvironmentState holds the atomic `busy` and three separately locked
 * values: progress, action and packages. The gate only reads `busy`; start_action() claims it and
 * passes the claim on to the job.
 */
#include "local_environment/command.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/c_text.hpp"
#include "common/command_table.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "local_environment/detection.hpp"
#include "local_environment/task.hpp"

namespace local_environment {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Without a callback the answer is still true: having no main window is not an error.
common::Result<json::value> open(const Host& host) {
  if (host.open_main) {
    if (auto opened = host.open_main(kOpenScript); !opened) return common::fail(opened.error());
  }
  return json::value(true);
}

// Each lock is held only for its own copy and no two are held together, so the answer is not one
// consistent snapshot: a job that ends midway can show as busy beside a later progress record.
common::Result<json::value> status(EnvironmentState& state) {
  const bool busy = state.busy.load();
  json::value progress;
  {
    auto held = state.progress.lock();
    if (!held) return common::fail(held.error());
    // The first star opens the Result, the second reaches the value behind the guard.
    progress = **held;
  }
  auto settings = local_environment::settings();
  if (!settings) return common::fail(settings.error());
  json::object out;
  out["busy"] = busy;
  out["progress"] = std::move(progress);
  out["sources"] = to_json(sources(*settings));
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
  // The page may send its locale repeatedly; comparing first spares a write of the settings.
  if (settings->locale != *request.locale) {
    if (auto updated = store_locale(state, *request.locale); !updated) {
      return common::fail(updated.error());
    }
    // This copy was loaded before the store, so it is updated by hand to make the returned sources
    // follow the new locale.
    settings->locale = *request.locale;
  }
  return json::value(to_json(sources(*settings)));
}

// The members of SourceChoice in the order of kSourceMembers.
constexpr std::optional<std::string> SourceChoice::*kGivenSources[] = {
    &SourceChoice::node, &SourceChoice::python, &SourceChoice::pypi, &SourceChoice::npm};
// Only the length is checked. All four members have the same type, so a wrong order would compile
// and silently store one source as another.
static_assert(std::size(kGivenSources) == std::size(kSourceMembers));

// Nothing is stored until all four addresses have passed: with valid "node" and "python" but no
// "pypi", the answer is kEmptySource and the settings stay as they were.
common::Result<json::value> change_sources(EnvironmentState& state, const Request& request) {
  if (!request.source) return common::fail(std::string(kMissingSource));
  DownloadSources chosen;
  for (std::size_t i = 0; i < std::size(kSourceMembers); ++i) {
    const auto& given = (*request.source).*kGivenSources[i];
    if (!given) return common::fail(std::string(kEmptySource));
    // A given but empty text is not "missing"; it gets past the test above and is judged here.
    auto address = validate_source(*given);
    if (!address) return common::fail(address.error());
    chosen.*kSourceMembers[i].chosen = std::move(*address);
  }
  if (auto updated = store_sources(state, chosen); !updated) return common::fail(updated.error());
  return json::value(to_json(chosen));
}

common::Result<json::value> detected(std::string_view kind, const Host& host) {
  auto found = detect(kind, host.limits);
  if (!found) return common::fail(found.error());
  return json::value(to_json(*found));
}

// The cheap checks come first, so no process is started for a missing or relative path. The store
// comes last, so a failed probe leaves the earlier choice in place.
common::Result<json::value> select(EnvironmentState& state, const Host& host, std::string_view kind,
                                   const Request& request) {
  if (!request.path) return common::fail(std::string(kMissingPath));
  // System calls take C strings and would stop at a NUL, using a different file from the one
  // named.
  if (auto checked = common::path_without_nul(*request.path); !checked) return common::fail(checked.error());
  const std::filesystem::path executable(*request.path);
  if (!executable.is_absolute()) return common::fail(std::string(kRelativePath));
  auto record = probe(kind, executable, host.limits);
  if (!record) return common::fail(record.error());
  if (auto updated = store_executable(state, kind, record->path); !updated) {
    return common::fail(updated.error());
  }
  return json::value(to_json(*record));
}

// Once this succeeds, request.kind holds a value and is one of the two known names.
common::Status check_kind(const Request& request) {
  if (!request.kind) return common::fail(std::string(kMissingKind));
  if (*request.kind != "node" && *request.kind != "python") return common::fail(std::string(kUnknownKind));
  return {};
}

// ---- actions ------------------------------------------------------------------------------

using Answer = common::Result<json::value>;

Answer open_action(EnvironmentState&, const Host& host, const Request&) { return open(host); }
Answer status_action(EnvironmentState& state, const Host&, const Request&) { return status(state); }
Answer locale_action(EnvironmentState& state, const Host&, const Request& request) {
  return locale(state, request);
}
Answer sources_action(EnvironmentState& state, const Host&, const Request& request) {
  return change_sources(state, request);
}
Answer auto_action(EnvironmentState& state, const Host& host, const Request& request) {
  // Clearing comes before detection, so the configured executable stays cleared even when
  // detection then fails.
  if (auto cleared = store_executable(state, *request.kind, std::nullopt); !cleared) {
    return common::fail(cleared.error());
  }
  return detected(*request.kind, host);
}
Answer detect_action(EnvironmentState&, const Host& host, const Request& request) {
  return detected(*request.kind, host);
}
Answer select_action(EnvironmentState& state, const Host& host, const Request& request) {
  return select(state, host, *request.kind, request);
}
Answer unknown_action(EnvironmentState&, const Host&, const Request&) {
  return common::fail(std::string(kUnknownAction));
}

asio::awaitable<Answer> pick_action(EnvironmentState&, const Host& host, const Request&) {
  if (!host.pick_file) co_return common::fail(std::string(kNoFileDialog));
  auto chosen = co_await host.pick_file();
  if (!chosen) co_return common::fail(chosen.error());
  // The outer Result is the dialog's error, the inner optional the user's choice; cancelling gives
  // JSON null, not an error.
  if (!*chosen) co_return json::value(nullptr);
  co_return json::value(json::string(**chosen));
}

// "install" and "packages": claims `busy` for the job, which gives it back when it ends.
asio::awaitable<Answer> start_action(EnvironmentState& state, const Host& host, const Request& request) {
  // Absent packages are validated as an empty list. This happens before the claim, so a bad list
  // never touches `busy`.
  auto packages = validate_python_packages(request.packages.value_or(std::vector<std::string>{}));
  if (!packages) co_return common::fail(packages.error());
  // Two requests can both pass admit() while `busy` is false; taking the claim lets just one go
  // on. Each early return below drops the claim and so frees `busy`.
  BusyClaim claim = BusyClaim::take(state.busy);
  if (!claim) co_return common::fail(std::string(kBusy));
  {
    auto held = state.action.lock();
    if (!held) co_return common::fail(held.error());
    **held = request.action;
  }
  {
    auto held = state.packages.lock();
    if (!held) co_return common::fail(held.error());
    **held = *packages;
  }
  const auto executor = co_await asio::this_coro::executor;
  const std::string& kind = *request.kind;
  // Written before the job starts, so that a "status" request after the answer does not find the
  // record of an earlier job.
  progress(state, kind, "resolve", 0, std::nullopt, "", "");
  Job job{.action = request.action,
          .kind = kind,
          .packages = std::move(*packages),
          .installer = host.installer,
          .limits = host.limits};
  // Moving the claim keeps `busy` set after this coroutine has returned.
  start_job(executor, state, std::move(job), std::move(claim));
  co_return json::value(true);
}

// Who may run an action: anyone; only while no installation runs (kBusy); and then only
// with a valid request.kind (kMissingKind, kUnknownKind).
enum class Gate { open, idle, idle_with_kind };

// An action runs either on the blocking pool (files, detection, probes) or on the calling
// coroutine (the file dialog, starting a job); the gate is checked where it runs.
struct Action {
  // The strictest gate is the default, so a row that forgets to name one is restricted rather than
  // open.
  Gate gate = Gate::idle_with_kind;
  // Each row sets exactly one of the two pointers. local_environment() tests `awaited` and
  // otherwise calls `blocking` without a null test.
  Answer (*blocking)(EnvironmentState&, const Host&, const Request&) = nullptr;
  asio::awaitable<Answer> (*awaited)(EnvironmentState&, const Host&, const Request&) = nullptr;
};

using Entry = common::commands::Entry<Action>;

// Sorted by name. Any other name passes the busy and kind checks and then fails with
// kUnknownAction.
// clang-format off
constexpr common::commands::Table kActions{std::array{
    Entry{"auto",     {.gate = Gate::idle_with_kind, .blocking = auto_action}},
    Entry{"detect",   {.gate = Gate::idle_with_kind, .blocking = detect_action}},
    Entry{"install",  {.gate = Gate::idle_with_kind, .awaited = start_action}},
    Entry{"locale",   {.gate = Gate::open,           .blocking = locale_action}},
    Entry{"open",     {.gate = Gate::open,           .blocking = open_action}},
    Entry{"packages", {.gate = Gate::idle_with_kind, .awaited = start_action}},
    Entry{"pick",     {.gate = Gate::idle_with_kind, .awaited = pick_action}},
    Entry{"select",   {.gate = Gate::idle_with_kind, .blocking = select_action}},
    Entry{"sources",  {.gate = Gate::idle,           .blocking = sources_action}},
    Entry{"status",   {.gate = Gate::open,           .blocking = status_action}},
}, Action{.gate = Gate::idle_with_kind, .blocking = unknown_action}};
// clang-format on

common::Status admit(const EnvironmentState& state, Gate gate, const Request& request) {
  if (gate == Gate::open) return {};
  if (state.busy.load()) return common::fail(std::string(kBusy));
  if (gate == Gate::idle) return {};
  return check_kind(request);
}

}  // namespace

SourceChoice read_source_choice(const json::value& source) {
  SourceChoice choice;
  for (std::size_t i = 0; i < std::size(kSourceMembers); ++i) {
    // A member that is not a string becomes nullopt here and is reported later, by
    // change_sources(), as kEmptySource.
    choice.*kGivenSources[i] = common::json::string_member(source, kSourceMembers[i].key);
  }
  return choice;
}

asio::awaitable<common::Result<json::value>> local_environment(EnvironmentState& state, Host host,
                                                               Request request) {
  const Action& action = kActions.handler(request.action);
  // Exceptions from both routes, the pool included, end here as error texts instead of leaving the
  // coroutine.
  try {
    if (action.awaited != nullptr) {
      if (auto admitted = admit(state, action.gate, request); !admitted) co_return common::fail(admitted.error());
      co_return co_await action.awaited(state, host, request);
    }
    // Capturing by reference is sound because `host` and `request` live in this coroutine's frame,
    // which stays suspended until the work is done.
    auto work = [&state, &host, &request, &action]() -> Answer {
      // Checked on the pool thread, just before the handler, so an installation that began while
      // the work was queued is noticed.
      if (auto admitted = admit(state, action.gate, request); !admitted) return common::fail(admitted.error());
      return action.blocking(state, host, request);
    };
    co_return co_await common::runtime::blocking(std::move(work));
  } catch (const std::exception& e) {
    co_return common::fail(common::err(e));
  }
}

}  // namespace local_environment
