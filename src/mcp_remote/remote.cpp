/*
 * Calls one tool on a remote MCP server over HTTP. run() checks the address and the call on the
 * caller's coroutine, then queues a job for a separate thread and races its answer against the
 * total time limit. On that thread exchange() makes the blocking requests in protocol order, each
 * through post(), which builds the headers and decodes the body, and parse() picks the answer with
 * the expected id. The two sides share a cancel flag and a one-place channel, held by a shared
 * pointer because the thread may finish after the coroutine.
 */
#include "mcp_remote/remote.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <memory>
#include <variant>

#include "common/json.hpp"
#include "common/runtime.hpp"
#include "common/utf8.hpp"
#include "common/workers.hpp"
#include "mcp/exchange.hpp"

namespace mcp_remote {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::size_t kStatusBodyChars = 300;
// Names a custom header may not use, because they describe the connection or how the body is
// delimited, and a second opinion there could contradict the request really sent. They are
// compared without regard to case.
constexpr std::string_view kFramingHeaders[] = {"content-length", "transfer-encoding", "host",
                                                "connection",     "upgrade",           "te",
                                                "trailer",        "keep-alive"};

// Changes ASCII letters only and does not depend on the locale, so bytes of 128 and above stay as
// they are.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 token characters.
bool token(std::string_view name) {
  if (name.empty()) return false;
  for (const unsigned char c : name) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab, or at least 32 and not 127 (bytes of 128 and above are allowed).
bool header_value(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

// Stricter than header_value(): bytes of 128 and above are refused too. post() ignores a session
// id that fails this, as if the server had sent none.
bool visible_ascii(std::string_view value) {
  for (const unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Keeps one entry per name by storing names in lower case and replacing the value of an existing
// one. The last put wins: a custom "Accept" replaces the default "accept". The search compares
// exactly, so it relies on the list being filled through this function.
void put(sys::http::Headers& headers, std::string_view name, std::string value) {
  const auto key = lowered(name);
  for (auto& [existing, current] : headers) {
    if (existing == key) {
      current = std::move(value);
      return;
    }
  }
  headers.emplace_back(key, std::move(value));
}

common::Result<std::string> read_string(const json::value& v) {
  if (!v.is_string())
    return common::fail("invalid type: " + mcp::describe(v) + ", expected a string");
  return std::string(v.get_string());
}

common::Result<std::optional<std::string>> read_optional_string(const json::value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto text = read_string(v);
  if (!text) return common::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Null means no headers at all, but a null inside the map is an error, since each value must be a
// string.
common::Result<std::optional<HeaderList>> read_optional_headers(const json::value& v) {
  if (v.is_null()) return std::optional<HeaderList>();
  if (!v.is_object()) return common::fail("invalid type: " + mcp::describe(v) + ", expected a map");
  HeaderList out;
  for (const auto& member : v.get_object()) {
    auto text = read_string(member.value());
    if (!text) return common::fail(text.error());
    out.emplace_back(std::string(member.key()), std::move(*text));
  }
  return std::optional<HeaderList>(std::move(out));
}

// ---- body decoding ------------------------------------------------------------------------

constexpr char16_t kWindows1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes below 0x80 are copied, 0x80 to 0x9F go through the table (0x80 gives U+20AC), and from
// 0xA0 on the byte is its own code point (0xE9 gives U+00E9). Every byte has a result, so this
// cannot fail.
std::string decode_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      common::utf8::append(out, c < 0xA0 ? kWindows1252High[c - 0x80] : static_cast<char32_t>(c));
    }
  }
  return out;
}

// Turns UTF-16 units into UTF-8 and never fails: a surrogate without its partner and an odd last
// byte each become U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? static_cast<char16_t>((a << 8) | b) : static_cast<char16_t>((b << 8) | a);
  };
  std::size_t i = 0;
  while (i + 1 < bytes.size()) {
    const char16_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < bytes.size()) {
        const char16_t low = unit(i);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 2;
          // Each half carries 10 bits above 0x10000. For D83D DE00 the high half gives 0x3D << 10
          // = 0xF400 and the low half 0x200, together U+1F600.
          common::utf8::append(
              out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
          continue;
        }
      }
      // The unit after a lone high surrogate was looked at but not consumed, so the next round
      // decodes it on its own.
      common::utf8::append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      common::utf8::append(out, 0xFFFD);
    } else {
      common::utf8::append(out, u);
    }
  }
  if (i < bytes.size()) common::utf8::append(out, 0xFFFD);
  return out;
}

// Returns the charset in lower case without blanks and quotes, or an empty string when there is
// none. From text/html; Charset="UTF-8" ; x=1 it cuts at the semicolon, trims, drops the quotes
// and returns utf-8.
std::string charset_of(std::string_view content_type) {
  const auto type = lowered(content_type);
  auto at = type.find("charset=");
  if (at == std::string::npos) return {};
  std::string_view value = std::string_view(type).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  // Copied, because the view points into the local lowered text.
  return std::string(value);
}

}  // namespace

// Accepts two shapes. An array must have exactly four elements in the order url, auth_type,
// auth_key, custom_headers, with null for the absent ones. An object needs only "url"; its other
// fields may be missing or null, and unknown keys are ignored. The first bad field ends the
// reading with its error.
common::Result<RemoteConfig> read_remote_config(const json::value& value) {
  RemoteConfig config;
  if (const auto* array = value.if_array()) {
    if (array->size() < 4) {
      return common::fail("invalid length " + std::to_string(array->size()) +
                          ", expected struct RemoteConfig with 4 elements");
    }
    if (array->size() > 4) {
      return common::fail("invalid length " + std::to_string(array->size()) +
                          ", expected fewer elements in array");
    }
    auto url = read_string((*array)[0]);
    if (!url) return common::fail(url.error());
    auto type = read_optional_string((*array)[1]);
    if (!type) return common::fail(type.error());
    auto key = read_optional_string((*array)[2]);
    if (!key) return common::fail(key.error());
    auto custom = read_optional_headers((*array)[3]);
    if (!custom) return common::fail(custom.error());
    return RemoteConfig{std::move(*url), std::move(*type), std::move(*key), std::move(*custom)};
  }
  const auto* object = value.if_object();
  if (object == nullptr) {
    return common::fail("invalid type: " + mcp::describe(value) + ", expected struct RemoteConfig");
  }
  // Tells a missing url from an empty one: an empty string is accepted here and refused later,
  // when run() parses it.
  bool have_url = false;
  for (const auto& member : *object) {
    const auto key = member.key();
    if (key == "url") {
      auto url = read_string(member.value());
      if (!url) return common::fail(url.error());
      config.url = std::move(*url);
      have_url = true;
    } else if (key == "auth_type") {
      auto type = read_optional_string(member.value());
      if (!type) return common::fail(type.error());
      config.auth_type = std::move(*type);
    } else if (key == "auth_key") {
      auto auth_key = read_optional_string(member.value());
      if (!auth_key) return common::fail(auth_key.error());
      config.auth_key = std::move(*auth_key);
    } else if (key == "custom_headers") {
      auto custom = read_optional_headers(member.value());
      if (!custom) return common::fail(custom.error());
      config.custom_headers = std::move(*custom);
    }
  }
  if (!have_url) return common::fail("missing field `url`");
  return config;
}

// Builds the headers for one request. auth_type must match "auth" or "headers" exactly; with
// another value, or none, no credentials or custom headers are added and no error is given. The
// order of the steps matters, since put() lets later values replace earlier ones.
common::Result<sys::http::Headers> headers(const RemoteConfig& config,
                                           const std::optional<std::string>& session) {
  sys::http::Headers out;
  put(out, "accept", "application/json, text/event-stream");
  put(out, "content-type", "application/json");
  if (config.auth_type == "auth") {
    // Trimmed before the test for emptiness, so a key made only of blanks counts as missing.
    const std::string key(common::utf8::trim(common::utf8::lossy(config.auth_key.value_or(""))));
    if (key.empty()) return common::fail(std::string(kMissingKey));
    // A key that already names the scheme is sent unchanged: "bearer abc" stays, while "abc"
    // becomes "Bearer abc". The blank is part of the test, so a key that is just "bearer" becomes
    // "Bearer bearer".
    std::string value = lowered(key).starts_with("bearer ") ? key : "Bearer " + key;
    // Catches control characters inside the key; a line break there would otherwise end the header
    // early.
    if (!header_value(value)) return common::fail(std::string(kBadKey));
    put(out, "authorization", std::move(value));
  } else if (config.auth_type == "headers" && config.custom_headers) {
    for (const auto& [name, value] : *config.custom_headers) {
      bool framing = false;
      for (const auto reserved : kFramingHeaders)
        framing = framing || equals_ignoring_case(name, reserved);
      if (!token(name) || framing) return common::fail(std::string(kBadHeaderName) + name);
      if (!header_value(value)) return common::fail(std::string(kBadHeaderValue));
      put(out, name, value);
    }
  }
  // Put last, so the session's own headers replace custom ones of the same name.
  if (session) {
    if (!header_value(*session)) return common::fail(std::string(kBadSession));
    put(out, "mcp-session-id", *session);
    put(out, "mcp-protocol-version", std::string(mcp::kProtocolVersion));
  }
  return out;
}

// A byte order mark at the start outranks the declared charset and is not part of the result.
// Without one, plain "utf-16" is read as little-endian, and the Latin and ASCII names share the
// windows-1252 decoder. A missing or unknown charset is read as UTF-8 with bad bytes replaced.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return common::utf8::lossy(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE")) return decode_utf16(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return decode_utf16(bytes.substr(2), true);
  const auto charset = charset_of(content_type);
  if (charset == "utf-16le" || charset == "utf-16") return decode_utf16(bytes, false);
  if (charset == "utf-16be") return decode_utf16(bytes, true);
  for (const std::string_view latin :
       {"iso-8859-1", "latin1", "l1", "iso_8859-1", "iso8859-1", "us-ascii", "ascii",
        "windows-1252", "cp1252", "x-cp1252", "cp819", "ibm819"}) {
    if (charset == latin) return decode_windows_1252(bytes);
  }
  return common::utf8::lossy(bytes);
}

// Sends one POST and returns the decoded body with the session id, if the server gave a usable
// one. It blocks until the client is done. A status outside 200 to 299 is a failure carrying the
// status and up to 300 characters of the body.
common::Result<Answer> post(const sys::http::Client& client, const RemoteConfig& config,
                            const std::string& body, const std::optional<std::string>& session) {
  auto built = headers(config, session);
  if (!built) return common::fail(built.error());
  sys::http::Request request{
      .method = "POST", .url = config.url, .headers = std::move(*built), .body = body};
  // Set once the response head has arrived. It chooses the error prefix: before that the request
  // failed, after it the reading did.
  bool head_seen = false;
  std::string bytes;
  sys::http::Handlers handlers{
      .head = [&](const sys::http::Head& head) -> common::Status {
        head_seen = true;
        // Refuses an answer that announces too much before its body is collected.
        if (head.length && *head.length > kBodyLimit)
          return common::fail(std::string(sys::http::kTooLarge));
        return {};
      },
      .piece = [&](std::string_view piece) -> common::Status {
        // Needed besides the check on the announced length, which may be absent. The test comes
        // before the append, so the buffer never grows past kBodyLimit, and a body of exactly that
        // size is accepted.
        if (bytes.size() + piece.size() > kBodyLimit)
          return common::fail(std::string(sys::http::kTooLarge));
        bytes.append(piece);
        return {};
      },
  };
  auto head = client.send(request, handlers);
  if (!head) {
    return common::fail(std::string(head_seen ? kReadFailed : kRequestFailed) + head.error());
  }
  Answer answer;
  if (const auto id = head->header("mcp-session-id"); id && visible_ascii(*id))
    answer.session = std::string(*id);
  const auto content_type = head->header("content-type").value_or("");
  answer.body = decode_body(bytes, content_type);
  // Checked only now because the error text quotes the decoded body.
  if (head->status < 200 || head->status > 299) {
    return common::fail(std::string(kHttpStatus) + std::to_string(head->status) + ": " +
                        std::string(common::utf8::prefix_chars(answer.body, kStatusBodyChars)));
  }
  return answer;
}

// Finds the answer to request `id` in a body that is either JSON (one message or an array) or an
// event stream. The body is first tried as JSON; if that fails, it is read line by line. The first
// message with the right id decides the outcome, and kNoMatch is returned when there is none.
common::Result<json::value> parse(std::string_view body, std::uint64_t id) {
  std::vector<json::value> messages;
  boost::system::error_code ec;
  json::value whole = json::parse(common::utf8::trim(body), ec);
  if (!ec) {
    if (auto* array = whole.if_array()) {
      messages.assign(std::make_move_iterator(array->begin()),
                      std::make_move_iterator(array->end()));
    } else {
      messages.push_back(std::move(whole));
    }
  } else {
    std::size_t begin = 0;
    while (begin < body.size()) {
      auto end = body.find('\n', begin);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = body.substr(begin, end - begin);
      begin = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Only data lines matter; event names, comments and blank lines are passed over. From the
      // lines "event: message" and data:{"id":2,"result":{}} only the second yields a message.
      if (line.size() < 5 || !line.starts_with("data:")) continue;
      boost::system::error_code data_ec;
      json::value data = json::parse(common::utf8::trim(line.substr(5)), data_ec);
      // Each data line is parsed on its own, and one that is not valid JSON is skipped without
      // failing the call.
      if (!data_ec) messages.push_back(std::move(data));
    }
  }
  for (auto& message : messages) {
    auto* object = message.if_object();
    // A message with "method" is a request or notification from the server. Its ids are the
    // server's own, so one that happens to equal ours must not be taken for the answer.
    if (object == nullptr || object->contains("method")) continue;
    const auto* message_id = object->if_contains("id");
    // Boost.JSON stores a parsed whole number as int64 when it fits and as uint64 only above that,
    // so both kinds are compared. The sign is checked before the cast, because a negative id would
    // turn into a large positive one. An id sent as the string "2" does not match.
    const bool same =
        message_id != nullptr && ((message_id->is_uint64() && message_id->get_uint64() == id) ||
                                  (message_id->is_int64() && message_id->get_int64() >= 0 &&
                                   static_cast<std::uint64_t>(message_id->get_int64()) == id));
    if (!same) continue;
    // Looked at before "result", so an answer holding both counts as a failure.
    if (const auto* error = object->if_contains("error"))
      return common::fail(mcp::error_text(*error));
    if (auto* result = object->if_contains("result")) return std::move(*result);
    return common::fail(std::string(mcp::kNoResult));
  }
  return common::fail(std::string(kNoMatch));
}

// Runs initialize, the initialized notification and tools/call in that order, each only after the
// one before succeeded. The ids 1 and 2 are fixed, as each exchange starts afresh.
common::Result<json::value> exchange(const sys::http::Client& client, const RemoteConfig& config,
                                     const mcp::ToolCall& call) {
  const json::value initialize = json::object{{"id", 1},
                                              {"jsonrpc", "2.0"},
                                              {"method", "initialize"},
                                              {"params", mcp::initialize_params()}};
  auto first = post(client, config, common::json::write(initialize), std::nullopt);
  if (!first) return common::fail(first.error());
  // Later requests repeat this id; a session id in their answers is not picked up.
  const auto session = first->session;
  auto initialized = parse(first->body, 1);
  if (!initialized) return common::fail(initialized.error());
  if (!mcp::accepted_version(*initialized))
    return common::fail(std::string(mcp::kUnsupportedVersion));

  const json::value notification =
      json::object{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  // A notification has no answer to match, so only the transport and the status count here, and an
  // empty body is fine.
  if (auto sent = post(client, config, common::json::write(notification), session); !sent) {
    return common::fail(sent.error());
  }

  const json::value message =
      json::object{{"id", 2},
                   {"jsonrpc", "2.0"},
                   {"method", "tools/call"},
                   {"params", json::object{{"arguments", call.arguments}, {"name", call.name}}}};
  // The outcome is kept rather than returned at once, so that the session is also ended after a
  // failed call.
  common::Result<json::value> outcome = common::fail(std::string());
  if (auto answer = post(client, config, common::json::write(message), session); answer) {
    outcome = parse(answer->body, 2);
  } else {
    outcome = common::fail(answer.error());
  }

  const auto* cancel = client.options().cancel;
  // Without a session there is nothing to end, and after a cancellation no further request is
  // started.
  if (session && (cancel == nullptr || !cancel->load())) {
    if (auto built = headers(config, session)) {
      const sys::http::Request end{
          .method = "DELETE", .url = config.url, .headers = std::move(*built)};
      (void)client.send(end, {});
    }
  }
  return outcome;
}

namespace {

// The threads that run remote calls, at most; further calls wait for a free one.
constexpr std::size_t kCallThreads = 64;

// The workers are created by the first remote call and shared by all later ones in the process.
common::Workers& call_threads() {
  // Never destroyed: a call's thread may outlive its caller (see run()).
  static auto* workers = new common::Workers("mcp-remote", kCallThreads);
  return *workers;
}

}  // namespace

// Checks the input, queues the exchange and waits for its answer or the time limit. Invalid input
// is refused before a thread is used or anything is sent. The caller's executor is never blocked
// by the HTTP work.
asio::awaitable<common::Result<json::value>> run(RemoteConfig config, mcp::ToolCall call,
                                                 RunLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  auto parsed = boost::urls::parse_uri(config.url);
  if (!parsed) co_return common::fail(std::string(kInvalidUrl));
  const auto scheme = lowered(parsed->scheme());
  if (scheme != "http" && scheme != "https") co_return common::fail(std::string(kNotHttp));
  if (!parsed->has_authority() || parsed->host().empty())
    co_return common::fail(std::string(kInvalidUrl));
  if (!mcp::callable(call)) co_return common::fail(std::string(mcp::kInvalidArguments));

  const auto ex = co_await asio::this_coro::executor;
  // Shared with the thread that runs the exchange, which may outlive this coroutine by the
  // moment it takes the client to notice the cancellation.
  struct Shared {
    // With room for one result, the thread's try_send() succeeds even if nobody is receiving, so
    // an abandoned job never blocks its thread.
    explicit Shared(asio::any_io_executor ex) : done(std::move(ex), 1) {}
    std::atomic<bool> cancel{false};
    asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                common::Result<json::value>)>
        done;
  };
  auto shared = std::make_shared<Shared>(ex);
  // Sets the flag whenever the coroutine ends: by return, by exception or by being destroyed while
  // it waits. After a normal answer this has no effect, since the exchange is already over.
  struct Abandon {
    std::shared_ptr<Shared> shared;
    ~Abandon() { shared->cancel.store(true); }
  };
  const Abandon abandon{shared};

  sys::http::Options options;
  options.connect_timeout = limits.connect;
  options.redirects = sys::http::RedirectPolicy::refuse();
  // The client gets a bare pointer to the flag. It stays valid because the job holds `shared` as
  // well as the client.
  options.cancel = &shared->cancel;
  // The exchange blocks for as long as the server takes (up to the limit), so it runs on the
  // calls' own threads rather than on the shared blocking pool. A call abandoned while it
  // waits for a thread sends nothing.
  auto job = [shared, client = std::make_shared<const sys::http::Client>(std::move(options)),
              config = std::move(config), call = std::move(call)] {
    // Covers a call given up while still queued.
    if (shared->cancel.load()) return;
    auto outcome = exchange(*client, config, call);
    shared->done.try_send(boost::system::error_code{}, std::move(outcome));
  };
  if (auto queued = call_threads().post(std::move(job)); !queued) co_return common::fail(queued.error());

  // Started after the job is queued, so time spent waiting for a free thread counts towards the
  // limit too.
  asio::steady_timer limit(ex, limits.total);
  // Index 0 is the exchange's result and index 1 the timer. When the limit wins, returning
  // destroys `abandon`, which tells the thread to stop.
  auto raced = co_await common::runtime::on_one_strand(
      shared->done.async_receive(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 1) co_return common::fail(std::string(kTimedOut));
  co_return std::get<0>(std::move(raced));
}

// Not a coroutine itself: it moves both arguments into the other run() with default limits and
// returns that awaitable.
asio::awaitable<common::Result<json::value>> run(RemoteConfig config, mcp::ToolCall call) {
  return run(std::move(config), std::move(call), RunLimits());
}

}  // namespace mcp_remote
