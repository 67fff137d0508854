/*
 * Turns page requests into handler calls and sends results back, either through a one-shot
 * resolver or as scripts evaluated in the page. A request first gets an access decision, is then
 * wrapped in an Invocation and goes to a plug-in handler or the application handler, which decodes
 * arguments through the convert specialisations. Channels and events share one way out: a JSON
 * payload is wrapped into a callback script and handed to a ScriptSink. Channel copies share one
 * locked state, and the event hub guards its listener list with its own mutex.
 */
#include "desktop/ipc.hpp"

#include <charconv>
#include <limits>

#include <boost/json/array.hpp>

#include "common/json.hpp"

namespace desktop::ipc {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

std::string found(const boost::json::value& v) {
  auto text = common::json::write(v);
  // Keeps error texts short: a 70-byte value is cut to its first 61 bytes plus three dots, so at
  // most 64 bytes are quoted.
  if (text.size() > 64) text = text.substr(0, 61) + "...";
  return "found " + text;
}

}  // namespace

namespace {

// The payload is pasted into the script as it stands, so callers must pass complete JSON text. The
// && guard makes the script do nothing in a page where the internals object does not exist.
std::string callback_script(std::uint64_t id, std::string_view payload) {
  return "window.__QVX_INTERNALS__&&window.__QVX_INTERNALS__.runCallback(" + std::to_string(id) +
         "," + std::string(payload) + ")";
}

}  // namespace

std::string run_callback_script(std::uint64_t id, const boost::json::value& payload) {
  return callback_script(id, common::json::write(payload));
}

// ---- conversions ----

template <>
common::Result<std::string> convert<std::string>(const boost::json::value& v) {
  // Copies by pointer and size, so a string with an embedded NUL keeps its full length.
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  return common::fail("expected a string, " + found(v));
}

template <>
common::Result<bool> convert<bool>(const boost::json::value& v) {
  if (const auto* b = v.if_bool()) return *b;
  return common::fail("expected a boolean, " + found(v));
}

template <>
common::Result<std::uint64_t> convert<std::uint64_t>(const boost::json::value& v) {
  // boost::json can hold an integer as uint64 or int64, so both kinds are tried. A 5 held as int64
  // passes, while -1 and a 5.0 held as double fail.
  if (const auto* u = v.if_uint64()) return *u;
  if (const auto* i = v.if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return common::fail("expected an unsigned 64-bit integer, " + found(v));
}

template <>
common::Result<std::uint32_t> convert<std::uint32_t>(const boost::json::value& v) {
  // Widens either integer kind to 64 bits first, so a single range check covers both: 4294967295
  // passes, 4294967296 fails instead of wrapping to 0.
  std::optional<std::uint64_t> n;
  if (const auto* u = v.if_uint64()) n = *u;
  if (const auto* i = v.if_int64(); i != nullptr && *i >= 0) n = static_cast<std::uint64_t>(*i);
  if (n && *n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*n);
  return common::fail("expected an unsigned 32-bit integer, " + found(v));
}

template <>
common::Result<double> convert<double>(const boost::json::value& v) {
  // Accepts integers as well as doubles; integers beyond 2^53 may be rounded.
  if (v.is_number()) return v.to_number<double>();
  return common::fail("expected a number, " + found(v));
}

template <>
common::Result<boost::json::value> convert<boost::json::value>(const boost::json::value& v) {
  // Accepts JSON null too, which is why Invocation::get lets null through for this type alone.
  return v;
}

template <>
common::Result<boost::json::object> convert<boost::json::object>(const boost::json::value& v) {
  if (const auto* o = v.if_object()) return *o;
  return common::fail("expected an object, " + found(v));
}

template <>
common::Result<std::vector<std::string>> convert<std::vector<std::string>>(const boost::json::value& v) {
  const auto* a = v.if_array();
  if (a == nullptr) return common::fail("expected a list of strings, " + found(v));
  std::vector<std::string> out;
  for (const auto& item : *a) {
    const auto* s = item.if_string();
    // One wrong element fails the whole list, and the error quotes the list rather than the
    // element.
    if (s == nullptr) return common::fail("expected a list of strings, " + found(v));
    out.emplace_back(s->data(), s->size());
  }
  return out;
}

template <>
common::Result<std::vector<boost::json::value>> convert<std::vector<boost::json::value>>(
    const boost::json::value& v) {
  const auto* a = v.if_array();
  if (a == nullptr) return common::fail("expected a list, " + found(v));
  return std::vector<boost::json::value>(a->begin(), a->end());
}

// ---- channels ----

Channel::Channel(std::uint64_t id, std::shared_ptr<ScriptSink> sink)
    : state_(std::make_shared<State>()) {
  state_->id = id;
  state_->sink = std::move(sink);
}

std::optional<Channel> Channel::parse(std::string_view text, std::shared_ptr<ScriptSink> sink) {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  text.remove_prefix(kChannelPrefix.size());
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The number must fill the rest of the text. "__CHANNEL__:7" gives id 7, while "__CHANNEL__:7x"
  // stops early, an empty or signed number does not parse, and one above 64 bits reports out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return Channel(id, std::move(sink));
}

common::Status Channel::send(const boost::json::value& message) const {
  // The lock is held until the sink has been called, so scripts reach the sink in index order and
  // none can follow the end mark. A sink must therefore not call back into the same channel from
  // evaluate, since the mutex is not recursive.
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return common::fail("channel " + std::to_string(state_->id) + " is closed");
  boost::json::object payload;
  payload["index"] = state_->next++;
  payload["message"] = message;
  // Without a sink the message is dropped, yet its index is used up and the call still succeeds.
  if (state_->sink) state_->sink->evaluate(run_callback_script(state_->id, payload));
  return {};
}

common::Status Channel::send_record(const boost::json::object& record) const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return common::fail("channel " + std::to_string(state_->id) + " is closed");
  // {"index":i,"message":<record>}: the keys of the envelope are in order already.
  std::string payload = "{\"index\":" + std::to_string(state_->next++) + ",\"message\":";
  // Appends the record straight to the envelope text, which then goes to callback_script and
  // bypasses the serialiser used by send().
  common::json::write_record_to(payload, record);
  payload += '}';
  if (state_->sink) state_->sink->evaluate(callback_script(state_->id, payload));
  return {};
}

void Channel::close() const {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return;
  state_->closed = true;
  boost::json::object payload;
  // The end mark takes the next index without advancing it, so it equals the number of messages
  // numbered before: after messages 0, 1 and 2 it carries 3.
  payload["index"] = state_->next;
  payload["end"] = true;
  if (state_->sink) state_->sink->evaluate(run_callback_script(state_->id, payload));
}

// ---- invocation ----

Invocation::Invocation(Request request, std::shared_ptr<ScriptSink> sink, Resolver resolver)
    : request_(std::move(request)), sink_(std::move(sink)), resolver_(std::move(resolver)) {}

bool Invocation::raw() const { return request_.content_type.starts_with(kOctets); }

// The returned pointer refers to parsed_ inside this Invocation, so it must not be kept once the
// call is moved or destroyed. Only success is cached; a failed parse is repeated on the next use.
// Calling take_body() before the first args() leaves an empty body, which a non-raw call then
// reads as an object without keys.
common::Result<const boost::json::object*> Invocation::args() {
  if (parsed_) return &*parsed_;
  if (raw()) {
    return common::fail("invalid arguments of command `" + command() +
                        "`: expected a JSON object, found raw bytes");
  }
  // A body of nothing but whitespace counts as empty as well.
  if (request_.body.find_first_not_of(" \t\r\n") == std::string::npos) {
    parsed_.emplace();
    return &*parsed_;
  }
  auto value = common::json::parse(request_.body);
  if (!value) {
    return common::fail("invalid arguments of command `" + command() + "`: " + value.error());
  }
  auto* object = value->if_object();
  if (object == nullptr) {
    return common::fail("invalid arguments of command `" + command() + "`: expected a JSON object");
  }
  parsed_.emplace(std::move(*object));
  return &*parsed_;
}

common::Result<Channel> Invocation::channel(std::string_view key) {
  auto text = get<std::string>(key);
  if (!text) return common::fail(text.error());
  auto channel = Channel::parse(*text, sink_);
  if (!channel) return common::fail(argument_error(key, "expected a channel, found \"" + *text + "\""));
  return *channel;
}

common::Result<std::string> Invocation::bytes(std::string_view error_text) {
  if (raw()) return request_.body;
  auto value = common::json::parse(request_.body);
  if (!value || !value->is_array()) return common::fail(std::string(error_text));
  std::string out;
  out.reserve(value->get_array().size());
  for (const auto& item : value->get_array()) {
    std::int64_t n = -1;
    if (const auto* i = item.if_int64()) n = *i;
    // Values above 255 become -1 before the cast, so a huge unsigned number cannot wrap into
    // range. Non-integers leave n at -1 and fail below. For example, [72,105] gives "Hi" and [256]
    // gives the caller's error text.
    if (const auto* u = item.if_uint64()) n = *u <= 255 ? static_cast<std::int64_t>(*u) : -1;
    if (n < 0 || n > 255) return common::fail(std::string(error_text));
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// Uses exchange rather than a plain move because a moved-from string has no guaranteed content,
// while later readers rely on it being empty.
std::string Invocation::take_body() { return std::exchange(request_.body, std::string()); }

std::string Invocation::argument_error(std::string_view key, std::string_view reason) const {
  return "invalid argument `" + std::string(key) + "` of command `" + command() + "`: " +
         std::string(reason);
}

void Invocation::resolve(const boost::json::value& value) {
  // The resolver is taken out before it runs, so any later answer finds it null and does nothing,
  // even one made from inside the resolver. The other answering methods work the same way.
  if (auto r = std::exchange(resolver_, nullptr)) r(Response::json(value));
}

void Invocation::resolve_raw(std::string bytes) {
  if (auto r = std::exchange(resolver_, nullptr)) r(Response::raw(std::move(bytes)));
}

void Invocation::resolve_json_text(std::string text) {
  if (auto r = std::exchange(resolver_, nullptr)) r(Response::json_text(std::move(text)));
}

void Invocation::reject(std::string_view text) {
  if (auto r = std::exchange(resolver_, nullptr)) r(Response::error(text));
}

void Invocation::answer(const common::Result<boost::json::value>& result) {
  if (result) {
    resolve(*result);
  } else {
    reject(result.error());
  }
}

// ---- router ----

Router::Router(std::shared_ptr<const context::Authority> authority)
    : authority_(std::move(authority)) {}

void Router::set_app_handler(AppHandler handler) { app_ = std::move(handler); }

void Router::add_plugin_command(std::string command, PluginHandler handler) {
  // A second registration under the same name replaces the first. The map has no lock, so
  // registration must not overlap with handle() on another thread.
  plugins_[std::move(command)] = std::move(handler);
}

void Router::handle(Request request, std::shared_ptr<ScriptSink> sink, Resolver resolver) const {
  // Built and used before the request is moved into the Invocation below.
  const context::Caller caller{.window = request.window_label,
                               .webview = request.webview_label,
                               .origin = request.origin};
  auto admission = authority_->decide(request.command, caller);
  if (!admission) {
    // No Invocation exists yet, so the refusal goes directly to the resolver.
    resolver(Response::error(admission.error()));
    return;
  }
  Invocation call(std::move(request), std::move(sink), std::move(resolver));
  if (call.command().starts_with("plugin:")) {
    if (const auto it = plugins_.find(call.command()); it != plugins_.end()) {
      // The handler now owns the call and must answer it; nothing here may touch it afterwards. An
      // unregistered "plugin:" name skips the application handler and ends in the rejection below.
      it->second(std::move(call), std::move(*admission));
      return;
    }
  } else if (app_ && app_(call)) {
    return;
  }
  call.reject(context::not_found_text(call.command()));
}

// ---- events ----

void EventHub::install(Router& router) {
  // The handlers capture this, so the hub must outlive every use of the router's handlers.
  router.add_plugin_command("plugin:event|listen", [this](Invocation call, context::Admission) {
    auto event = call.get<std::string>("event");
    if (!event) return call.reject(event.error());
    auto handler = call.get<std::uint64_t>("handler");
    if (!handler) return call.reject(handler.error());
    call.resolve(listen(call.sink(), std::move(*event), *handler));
  });
  router.add_plugin_command("plugin:event|unlisten", [this](Invocation call, context::Admission) {
    auto event = call.get<std::string>("event");
    if (!event) return call.reject(event.error());
    auto id = call.get<std::uint64_t>("eventId");
    if (!id) return call.reject(id.error());
    unlisten(*event, *id);
    call.resolve(nullptr);
  });
  // Serves both emit commands and reads only the event and payload arguments.
  const auto emit_command = [this](Invocation call, context::Admission) {
    auto event = call.get<std::string>("event");
    if (!event) return call.reject(event.error());
    auto payload = call.optional<boost::json::value>("payload");
    if (!payload) return call.reject(payload.error());
    // A missing payload is delivered as JSON null.
    emit(*event, payload->value_or(nullptr));
    call.resolve(nullptr);
  };
  router.add_plugin_command("plugin:event|emit", emit_command);
  router.add_plugin_command("plugin:event|emit_to", emit_command);
}

std::uint64_t EventHub::listen(std::shared_ptr<ScriptSink> sink, std::string event,
                               std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  // Ids come from one counter for all events and are not reused, not even after clear(), so a late
  // unlisten cannot remove a newer listener.
  const auto id = next_id_++;
  listeners_.push_back(Listener{id, std::move(event), handler, std::move(sink)});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // Both id and event must match; otherwise nothing is removed and no error is raised.
  std::erase_if(listeners_, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void EventHub::emit(std::string_view event, const boost::json::value& payload) {
  // Matching listeners are copied under the lock and called after its release, so a sink may call
  // back into the hub. The copies keep their sinks alive, and a listener removed in between can
  // still receive this event.
  std::vector<Listener> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& l : listeners_) {
      if (l.event == event) targets.push_back(l);
    }
  }
  for (const auto& l : targets) {
    if (!l.sink) continue;
    boost::json::object message;
    message["event"] = l.event;
    message["id"] = l.id;
    message["payload"] = payload;
    l.sink->evaluate(run_callback_script(l.handler, message));
  }
}

void EventHub::clear() {
  std::lock_guard lock(mutex_);
  listeners_.clear();
}

std::size_t EventHub::listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

}  // namespace desktop::ipc
