/*
 * Keeps one MCP server session per owner and forwards tool listing and tool calls to it as JSON. A
 * request enters through dispatch, which handles stop itself and sends the rest through
 * dispatch_owner to operate, where the session is started on first use. Owners map to shared slots
 * in BrowserState, whose mutex guards only the map; each slot has its own lock for work on its
 * session. Tools must be requested before a call, because only that action creates a slot. A
 * failed operation removes its slot, so the owner has to list tools again.
 */
#include "browser/browser.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <set>
#include <system_error>
#include <utility>

#include "browser/wire.hpp"
#include "common/c_text.hpp"
#include "common/json.hpp"
#include "common/within.hpp"

namespace browser {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;

// ---- state -----------------------------------------------------------------------------

std::shared_ptr<Slot> BrowserState::find(const std::string& owner) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(owner);
  return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<Slot> BrowserState::find_or_create(const std::string& owner,
                                                   asio::any_io_executor ex) {
  std::lock_guard lock(mutex_);
  // Indexing inserts a null pointer for a new owner, which the next line fills under the same
  // lock, so two concurrent requests get the same slot. The executor is used only when a slot is
  // created.
  auto& slot = sessions_[owner];
  if (!slot) slot = std::make_shared<Slot>(std::move(ex));
  return slot;
}

// Compares slot identity, not just the key: after a stop, the same owner may already have a fresh
// slot, and work on the old one must not count as current.
bool BrowserState::holds(const std::string& owner, const std::shared_ptr<Slot>& slot) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(owner);
  return it != sessions_.end() && it->second == slot;
}

std::shared_ptr<Slot> BrowserState::remove_if_same(const std::string& owner,
                                                   const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(owner);
  if (it == sessions_.end() || it->second != slot) return nullptr;
  // Moved out of the map so that the caller decides where the last reference dies; destroying it
  // here would end a server while the mutex is held.
  auto removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

std::shared_ptr<Slot> BrowserState::remove(const std::string& owner) {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(owner);
  if (it == sessions_.end()) return nullptr;
  auto removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

// Owner keys begin with the connection id and a colon, and the map is ordered, so one connection's
// keys are adjacent. The colon belongs in the prefix: for connection "7", the prefix "7:" takes
// "7:a" but leaves "70:a" alone.
std::vector<std::shared_ptr<Slot>> BrowserState::remove_connection(std::string_view connection_id) {
  const std::string prefix = std::string(connection_id) + ":";
  std::vector<std::shared_ptr<Slot>> removed;
  std::lock_guard lock(mutex_);
  for (auto it = sessions_.lower_bound(prefix);
       it != sessions_.end() && it->first.starts_with(prefix);) {
    removed.push_back(std::move(it->second));
    it = sessions_.erase(it);
  }
  return removed;
}

std::size_t BrowserState::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- operations ------------------------------------------------------------------------

namespace {

using common::json::member;

// The workspace as a canonical folder inside a runtime root of the connection.
common::Result<fs::path> workspace_root(const Dependencies& app, const ToolData& data,
                                        std::string_view connection) {
  if (!data.workspace) return common::fail(std::string(kWorkspaceUnavailable));
  const std::string& text = *data.workspace;
  // An embedded NUL would end the path early in the system calls below, so a different folder from
  // the one named would be checked.
  if (auto ok = common::path_without_nul(text); !ok) return common::fail(ok.error());
  std::error_code ec;
  // Resolves symlinks and dot segments first, so the root comparison sees the real location; a
  // link inside a root that points outside it is refused.
  const fs::path canonical = fs::canonical(text, ec);
  if (ec) return common::fail(common::err(ec));
  if (!fs::is_directory(canonical, ec)) return common::fail(std::string(kWorkspaceUnavailable));
  // Without a session_roots callback, or with no root containing the folder, control falls through
  // to the failure below.
  if (app.session_roots) {
    for (const auto& root : app.session_roots(connection)) {
      if (common::within(canonical, root)) return canonical;
    }
  }
  return common::fail(std::string(kWorkspaceUnavailable));
}

// Drops slots (and with the last reference their servers) on the blocking pool: killing a
// server's tree scans /proc and reaps the child.
asio::awaitable<void> drop(std::vector<std::shared_ptr<Slot>> slots) {
  if (slots.empty()) co_return;
  // Clears the vector inside the pool task; leaving it to the coroutine's own cleanup would run
  // the slot destructors outside the pool.
  auto release = [&slots] { slots.clear(); };
  co_await common::runtime::blocking(std::move(release));
}

// Steps under the slot's lock: start the session when the slot has none, check that the slot is
// still the owner's, then list or call.
asio::awaitable<common::Result<json::value>> operate(std::shared_ptr<const Dependencies> app,
                                                     std::string owner, std::shared_ptr<Slot> slot,
                                                     Action action, ToolData data) {
  // Held until this coroutine ends, across each await below, so requests for one owner run one at
  // a time and a second one finds the session already started.
  auto held = co_await slot->lock.lock();
  if (!slot->session) {
    // Takes the part before the first colon, so "7:a" gives "7"; a key without a colon is used
    // whole.
    const std::string connection = owner.substr(0, owner.find(':'));
    auto resolve = [&app, &data, &connection]() -> common::Result<mcp::LocalConfig> {
      auto root = workspace_root(*app, data, connection);
      if (!root) return common::fail(root.error());
      return app->config ? app->config(*root) : config(*root);
    };
    auto launch = co_await common::runtime::blocking(std::move(resolve));
    if (!launch) co_return common::fail(launch.error());
    auto session = co_await mcp::StdioSession::connect(app->mcp, std::move(*launch));
    if (!session) co_return common::fail(session.error());
    slot->session.emplace(std::move(*session));
  }
  // The slot can be removed while this coroutine waits for the lock or for the server to start,
  // since removal doesn't take the slot's lock.
  if (!app->state->holds(owner, slot)) co_return common::fail(std::string(kCancelled));
  if (action == Action::tools) co_return co_await list_tools(*slot->session);

  if (!data.call) co_return common::fail(std::string(kBadToolCall));
  // Arguments arrive as JSON text and must parse to an object: {"a":1} passes, while [1] or broken
  // text fails. That error also costs the owner its session, as dispatch_owner drops the slot on
  // any failure.
  auto arguments = common::json::parse(data.call->arguments);
  if (!arguments || !arguments->is_object()) co_return common::fail(std::string(kBadToolCall));
  json::value params =
      json::object{{"arguments", std::move(*arguments)}, {"name", std::move(data.call->name)}};
  co_return co_await slot->session->request("tools/call", std::move(params));
}

}  // namespace

common::Result<mcp::LocalConfig> config(const fs::path& workspace) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(workspace, ec);
  if (ec) return common::fail(common::err(ec));
  if (!fs::is_directory(canonical, ec)) return common::fail(std::string(kWorkspaceUnavailable));
  // The same canonical folder serves as working directory and filesystem root, so the two can't
  // disagree. The -y flag stops npx from asking before it installs the package.
  return mcp::LocalConfig{
      .command = "npx",
      .args = {"-y", std::string(kServerPackage), "--autoConnect", "--channel=stable",
               "--no-usage-statistics", "--filesystemRoot=" + canonical.string()},
      .env = {},
      .cwd = canonical.string(),
  };
}

// Follows nextCursor from page to page and merges the results into one object holding just
// "tools". One malformed entry or failed page fails the whole listing, so no partial list is
// returned.
asio::awaitable<common::Result<json::value>> list_tools(mcp::StdioSession& session) {
  json::array tools;
  std::optional<std::string> cursor;
  std::set<std::string> seen;
  for (;;) {
    json::value params = json::object();
    if (cursor) params.as_object()["cursor"] = *cursor;
    auto page = co_await session.request("tools/list", std::move(params));
    if (!page) co_return common::fail(page.error());
    const auto* listed = member(*page, "tools");
    if (listed == nullptr || !listed->is_array()) co_return common::fail(std::string(kBadToolList));
    for (const auto& tool : listed->get_array()) {
      const auto* name = member(tool, "name");
      const auto* schema = member(tool, "inputSchema");
      if (name == nullptr || !name->is_string() || schema == nullptr || !schema->is_object()) {
        co_return common::fail(std::string(kBadToolList));
      }
    }
    for (const auto& tool : listed->get_array()) tools.push_back(tool);
    const auto* next = member(*page, "nextCursor");
    // A missing, non-string or empty cursor marks the last page.
    if (next == nullptr || !next->is_string() || next->get_string().empty()) {
      co_return json::value(json::object{{"tools", std::move(tools)}});
    }
    std::string text(next->get_string());
    // Stops a server that repeats a cursor or never finishes paging. With a limit of 2, the
    // cursors from pages one and two are followed, but a further cursor on page three is an error.
    if (seen.size() >= kMaxCursors || seen.contains(text))
      co_return common::fail(std::string(kBadCursor));
    seen.insert(text);
    cursor = std::move(text);
  }
}

asio::awaitable<common::Result<ServerAnswer>> dispatch_owner(std::shared_ptr<const Dependencies> app,
                                                             std::string owner, Action action,
                                                             ToolData data) {
  std::shared_ptr<Slot> slot;
  if (action == Action::call) {
    slot = app->state->find(owner);
    if (!slot) co_return common::fail(std::string(kNotStarted));
  } else if (action == Action::tools) {
    slot = app->state->find_or_create(owner, co_await asio::this_coro::executor);
  } else {
    co_return common::fail(std::string(kUnknownAction));
  }
  // Removes the slot unless the operation succeeded: after an error, and while an abandoned
  // operation unwinds.
  struct Discard {
    BrowserState& state;
    const std::string& owner;
    const std::shared_ptr<Slot>& slot;
    bool keep = false;
    ~Discard() {
      if (!keep) state.remove_if_same(owner, slot);
    }
  } discard{*app->state, owner, slot};
  auto outcome = co_await operate(app, owner, slot, std::move(action), std::move(data));
  if (outcome) {
    discard.keep = true;
    co_return ServerAnswer{.text = common::json::write(*outcome)};
  }
  // On failure the slot is released explicitly, because a destructor can't await the blocking
  // pool. The local reference is reset too, or it would outlive drop and the server could end here
  // instead.
  auto removed = app->state->remove_if_same(owner, slot);
  slot.reset();
  discard.keep = true;
  std::vector<std::shared_ptr<Slot>> dropped;
  if (removed) dropped.push_back(std::move(removed));
  co_await drop(std::move(dropped));
  co_return common::fail(std::move(outcome.error()));
}

asio::awaitable<common::Result<ServerAnswer>> dispatch(std::shared_ptr<const Dependencies> app,
                                                       std::string connection_id, Request request) {
  auto owner = control_owner(connection_id, request);
  if (!owner) co_return common::fail(owner.error());
  if (!request.action) co_return common::fail(request.action.error());
  // Stop is answered here because dispatch_owner accepts only call and tools, and would report it
  // as an unknown action.
  if (*request.action == Action::stop) {
    auto stopped = co_await stop(std::move(app), std::move(*owner));
    if (!stopped) co_return common::fail(std::move(stopped.error()));
    co_return ServerAnswer{.text = common::json::write(to_json(*stopped))};
  }
  co_return co_await dispatch_owner(std::move(app), std::move(*owner), *request.action,
                                    std::move(request.data));
}

// Having no slot is not an error: a second stop simply answers false. An operation still running
// keeps its own reference, so its session lasts until that operation lets go.
asio::awaitable<common::Result<StopAnswer>> stop(std::shared_ptr<const Dependencies> app,
                                                 std::string owner) {
  std::vector<std::shared_ptr<Slot>> removed;
  if (auto slot = app->state->remove(owner)) removed.push_back(std::move(slot));
  // Read before the vector is moved into drop.
  const bool stopped = !removed.empty();
  co_await drop(std::move(removed));
  co_return StopAnswer{.stopped = stopped};
}

asio::awaitable<void> stop_connection(std::shared_ptr<const Dependencies> app,
                                      std::string connection_id) {
  co_await drop(app->state->remove_connection(connection_id));
}

}  // namespace browser
