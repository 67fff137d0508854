// The methods of a bridge connection: one table that gives, for each method name, where its
// requests run and what handles them.
//
// - Runs::reader: answered at once by the reader and never queued ("ping", the cancels), so
//   they never wait behind the session loop.
// - Runs::loop: queued and awaited in the session loop, which replies with the outcome.
//   Requests are taken one at a time in arrival order: a slow one delays the next.
// - Runs::job: queued; the session loop admits the request (or answers a refusal) and starts a
//   job task that answers by itself while the loop goes on ("mcp_call_tool", "browser").
//
// A queued method may have a step on arrival, run by the reader before it queues the request:
// it may answer the request there instead ("skill_prepare" whose transfer is refused,
// "skill_remove" of a bad or uncancellable skill, a "browser" "stop"), or act at once and let
// it go on (a "runtime" request of an action that its port says closes the client cancels
// the client's scope first; "browser" requests are stamped with their agent session's epoch).
//
// Any other name, the empty one included, is a loop method answered "未知的本地服务方法".
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "bridge/detail/frames.hpp"
#include "bridge/requests.hpp"
#include "common/json.hpp"
#include "common/json_request.hpp"
#include "common/result.hpp"

namespace bridge::detail {

struct Connection;
using Json = boost::json::value;
// A share of a byte budget (ByteBudget::Share, budget.hpp).
using Share = std::shared_ptr<const void>;

enum class Runs { reader, loop, job };
enum class Arrival { queue, answered };

// One entry of the table (common::commands): the reader of the method's parameters and its
// handlers, which take the typed request the reader made.
struct Method {
  // Reads "params" into the method's request, once, when the frame arrives.
  using Parse = requests::Params (*)(Json params);
  // The reader's step: answers the request (answered) or lets it go on, the request possibly
  // changed (queue). Reader methods always answer here. Never waits. Work it leaves running
  // for the request (a browser stop) keeps the frame's share of the parse budget (`share`)
  // until it has answered.
  using Arrive = Arrival (*)(Connection& c, const RequestId& id, requests::Params& request,
                             const Share& share);
  // A loop method: the outcome the session loop replies with. It sees the id's value only: the
  // loop writes the reply.
  using Serve = boost::asio::awaitable<common::Result<common::json::Answer>> (*)(
      Connection& c, const Json& id, requests::Params request);
  // A job method: admits the request and starts its job, or answers a refusal. The job holds
  // the frame's share of the parse budget (Request::share) until it has answered.
  using Admit = boost::asio::awaitable<void> (*)(Connection& c, const RequestId& id,
                                                 requests::Params request, Share share);

  Runs runs = Runs::loop;
  Parse parse = nullptr;
  Arrive arrive = nullptr;  // reader methods; a queued method's step on arrival
  Serve serve = nullptr;    // loop methods
  Admit admit = nullptr;    // job methods
};

// The entry of `name`; the unknown-method entry when the table has none.
const Method& method_named(std::string_view name);

// A request frame taken apart once, by the reader.
struct Request {
  const Method* method = nullptr;
  RequestId id;             // "id"
  requests::Params params;  // "params" as the method's request
  // The share of the parse budget a large frame holds until its request has been served (a
  // job's: until the job has answered).
  Share share;
};

// The request of a frame: its "method" when that is a string (else the empty name), "id", and
// "params" read by the method's reader. A value that is no object is a request of the empty
// method.
Request read_request(common::json::Request frame);

// The teardown's end of what the skills and runtime ports keep for the connection (their
// stop_connection, which block), on the blocking pool, once no request of it is served any
// more; a failure of one is ignored and the other still runs.
boost::asio::awaitable<void> stop_module_state(Connection& c);

}  // namespace bridge::detail
