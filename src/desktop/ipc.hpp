// One IPC call on its way to its handler, the router that decides and dispatches calls,
// channels and the event registry.
//
// Router::handle runs on the main thread for every call: it takes the access decision of the
// application context, routes plug-in commands to their plug-ins and the application's own
// commands to the application's invoke handler. Argument decoding happens later, wherever the
// handler runs; its errors name the key and the command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "context/access.hpp"
#include "desktop/ipc_types.hpp"

namespace desktop::ipc {

// The script that hands `payload` to the page callback `id`.
std::string run_callback_script(std::uint64_t id, const boost::json::value& payload);

// A channel created by the page: the argument "__CHANNEL__:<id>". Messages carry increasing
// indices from 0; close() sends the end mark once. Copies share the same channel. Any thread.
class Channel {
 public:
  Channel(std::uint64_t id, std::shared_ptr<ScriptSink> sink);
  // Parses "__CHANNEL__:<id>"; nothing for any other text.
  static std::optional<Channel> parse(std::string_view text, std::shared_ptr<ScriptSink> sink);

  std::uint64_t id() const { return state_->id; }
  // Delivers {"index": i, "message": message}. Fails once the channel was closed.
  common::Status send(const boost::json::value& message) const;
  // send() for a typed record: its members keep their order (common::json::write_record)
  // instead of being sorted.
  common::Status send_record(const boost::json::object& record) const;
  // Delivers {"index": k, "end": true}; later calls do nothing.
  void close() const;

 private:
  struct State {
    std::uint64_t id;
    std::shared_ptr<ScriptSink> sink;
    std::mutex mutex;
    std::uint64_t next = 0;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

class Invocation;

// Converts one argument value. Specialised for std::string, bool, std::uint32_t,
// std::uint64_t, double, boost::json::value, boost::json::object, std::vector<std::string>
// and std::vector<boost::json::value>; the error says what was expected.
template <class T>
common::Result<T> convert(const boost::json::value& v);
template <> common::Result<std::string> convert<std::string>(const boost::json::value&);
template <> common::Result<bool> convert<bool>(const boost::json::value&);
template <> common::Result<std::uint32_t> convert<std::uint32_t>(const boost::json::value&);
template <> common::Result<std::uint64_t> convert<std::uint64_t>(const boost::json::value&);
template <> common::Result<double> convert<double>(const boost::json::value&);
template <> common::Result<boost::json::value> convert<boost::json::value>(const boost::json::value&);
template <> common::Result<boost::json::object> convert<boost::json::object>(const boost::json::value&);
template <> common::Result<std::vector<std::string>> convert<std::vector<std::string>>(const boost::json::value&);
template <>
common::Result<std::vector<boost::json::value>> convert<std::vector<boost::json::value>>(const boost::json::value&);

class Invocation {
 public:
  Invocation(Request request, std::shared_ptr<ScriptSink> sink, Resolver resolver);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  const std::string& command() const { return request_.command; }
  const std::string& window_label() const { return request_.window_label; }
  const Request& request() const { return request_; }
  const std::shared_ptr<ScriptSink>& sink() const { return sink_; }
  // True when the body was sent as raw bytes (application/octet-stream).
  bool raw() const;

  // The argument object: the JSON body parsed on first use (an empty body is {}). A raw body,
  // a body that is no JSON or not an object fails, naming the command.
  common::Result<const boost::json::object*> args();

  // A required argument: missing (or null, unless T is boost::json::value) or mistyped fails
  // with "invalid argument `<key>` of command `<command>`: <reason>".
  template <class T>
  common::Result<T> get(std::string_view key) {
    auto object = args();
    if (!object) return common::fail(object.error());
    const auto* member = (*object)->if_contains(key);
    if (member == nullptr || (member->is_null() && !std::is_same_v<T, boost::json::value>)) {
      return common::fail(argument_error(key, "missing required key"));
    }
    auto out = convert<T>(*member);
    if (!out) return common::fail(argument_error(key, out.error()));
    return out;
  }

  // An optional argument: absent or null gives nothing.
  template <class T>
  common::Result<std::optional<T>> optional(std::string_view key) {
    auto object = args();
    if (!object) return common::fail(object.error());
    const auto* member = (*object)->if_contains(key);
    if (member == nullptr || member->is_null()) return std::optional<T>();
    auto out = convert<T>(*member);
    if (!out) return common::fail(argument_error(key, out.error()));
    return std::optional<T>(std::move(*out));
  }

  // A channel argument ("__CHANNEL__:<id>") bound to the calling web view.
  common::Result<Channel> channel(std::string_view key);

  // The request body as bytes: a raw body as it is, or a JSON array of byte values.
  common::Result<std::string> bytes(std::string_view error_text);

  // Moves the request body out as it arrived; the body is empty afterwards. For commands
  // that read the body themselves (off the io threads).
  std::string take_body();

  std::string argument_error(std::string_view key, std::string_view reason) const;

  // Answers the page. Only the first answer counts.
  void resolve(const boost::json::value& value);
  void resolve_raw(std::string bytes);
  // Answers with JSON text serialised elsewhere, sent unchanged.
  void resolve_json_text(std::string text);
  void reject(std::string_view text);
  void answer(const common::Result<boost::json::value>& result);

 private:
  Request request_;
  std::shared_ptr<ScriptSink> sink_;
  Resolver resolver_;
  std::optional<boost::json::object> parsed_;
};

class Router {
 public:
  // Takes the call when it knows the command (and answers it, now or later); returns false
  // and leaves the call untouched otherwise.
  using AppHandler = std::function<bool(Invocation&)>;
  using PluginHandler = std::function<void(Invocation, context::Admission)>;

  explicit Router(std::shared_ptr<const context::Authority> authority);

  void set_app_handler(AppHandler handler);
  // `command` is the whole name ("plugin:http|fetch").
  void add_plugin_command(std::string command, PluginHandler handler);

  // Decides and dispatches one call. Refused calls get "Command <name> not allowed by ACL";
  // admitted names that no handler takes get "Command <name> not found".
  void handle(Request request, std::shared_ptr<ScriptSink> sink, Resolver resolver) const;

 private:
  std::shared_ptr<const context::Authority> authority_;
  AppHandler app_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
};

// The page's event listeners ("plugin:event|listen"/"unlisten"/"emit"/"emit_to") and the
// host's emit(). Thread-safe.
class EventHub {
 public:
  // Registers the four event commands on `router`.
  void install(Router& router);

  std::uint64_t listen(std::shared_ptr<ScriptSink> sink, std::string event, std::uint64_t handler);
  void unlisten(std::string_view event, std::uint64_t id);
  // Delivers {"event": name, "id": listener id, "payload": payload} to every listener of the
  // event.
  void emit(std::string_view event, const boost::json::value& payload);
  // Drops every listener.
  void clear();
  std::size_t listeners() const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::uint64_t handler;
    std::shared_ptr<ScriptSink> sink;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Listener> listeners_;
};

}  // namespace desktop::ipc
