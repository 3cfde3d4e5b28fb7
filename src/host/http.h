// The HTTP side of resource calls: the request value a handler sees, the response writer it
// writes to, the exact-path router and the groups of routes registered on it, and the adapter
// between gRPC resource calls and handlers.
//
// Grafana hands each resource call over as a `callResourceRequest`; `httpAdapter` turns it into a
// `request` ("/" + path, the raw query taken from the call's url, headers, body, and a context
// carrying the call's cancellation and plugin context), runs the handler, and sends what the
// handler wrote back through a `callResourceSender`: status and headers in the first message.
// A handler that throws is logged at Error and answered 500.
//
// Handlers are coroutines (`host::task<void>`): one that needs no upstream runs to its end on the
// calling thread; one that waits on an upstream suspends and holds no thread meanwhile.
//
// Thread-safety: a `router` is filled once, then only read, so many calls may use it at once.
// A `request` and a `responseWriter` belong to one call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.h"
#include "host/context.h"

namespace host {

// Header names in Go's canonical form ("X-Grafana-User-Id"), each with its values in order.
using headerMap = std::map<std::string, std::vector<std::string>>;

// Go's textproto canonical form of a header name: the first letter and each letter after a
// hyphen upper-cased, the rest lower-cased. Names holding a space or other invalid byte are
// returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when `name` is a non-empty run of token characters, the names Go's client sends.
bool validHeaderName(std::string_view name);

// First value of a header (looked up in canonical form), or "" when absent.
std::string headerValue(const headerMap& headers, std::string_view name);

// One incoming resource call, as a handler sees it.
struct request {
  std::string method;
  std::string path;      // "/" + the call's path, e.g. "/v2/search"
  std::string rawQuery;  // text after "?" in the call's url, without the "?"
  headerMap headers;     // canonical keys
  std::string body;
  host::context ctx;  // cancellation + plugin context

  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

// What a handler writes. Status defaults to 200; the first writeHeader wins; headers changed after
// the first write are ignored. The body is buffered and sent when the handler returns.
class responseWriter {
 public:
  virtual ~responseWriter() = default;
  virtual headerMap& header() = 0;
  virtual void writeHeader(int status) = 0;
  virtual void write(std::string_view data) = 0;
  // The same, taking the buffer over where it can (an answer written in one piece is not
  // copied on its way out).
  virtual void write(std::string&& data) { write(std::string_view(data)); }
  void write(const char* data) { write(std::string_view(data)); }
  // Sends what was written so far as one part of the answer (with the status and headers when it
  // is the first) and waits until the transport has taken it, so that a large answer written in
  // parts keeps about one part in memory. False when the caller is gone: stop writing. Writers
  // that only collect the answer send nothing and return true.
  virtual task<bool> flush() { co_return true; }
};

// Size of the parts a large answer is written and sent in.
inline constexpr size_t answerPartBytes = size_t{512} * 1024;

// The writer and the request outlive the handler's task.
using handlerFunc = std::function<task<void>(responseWriter&, const request&)>;

// A handler that never waits (it writes its answer and returns) as a handlerFunc.
handlerFunc syncHandler(std::function<void(responseWriter&, const request&)> fn);

// Where a route's handler starts. A cheap answer is written on the thread that received the
// call; a route that does real CPU work (a search) goes to the worker pool, so that the threads
// which move every call's bytes stay free for the calls behind it.
enum class runsOn { receivingThread, workerPool };

// Exact-path router. Paths not registered get Go's NotFound answer: 404,
// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options: nosniff",
// body "404 page not found\n". The query string plays no part in matching.
class router {
 public:
  // REQUIRES: path not registered yet.
  void handle(std::string path, handlerFunc fn, runsOn where = runsOn::receivingThread);
  // A call given to the worker pool whose caller left while it waited for a worker is not
  // handled at all: it writes nothing.
  task<void> serve(responseWriter& w, const request& r) const;

 private:
  struct entry {
    handlerFunc fn;
    runsOn where;
  };
  std::map<std::string, entry, std::less<>> routes_;
};

// A group of routes that adds its paths to a router. The router keeps references to it, so it must
// outlive the router.
class routeSet {
 public:
  virtual ~routeSet() = default;
  virtual void RegisterRoutes(router& router) = 0;
};

// Plain-text error answer, like Go's http.Error: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, then message + "\n".
void writePlainError(responseWriter& w, std::string_view message, int status);

// A resource call as it comes off the wire.
struct callResourceRequest {
  std::shared_ptr<const pluginContext> plugin;  // may be null
  std::string path;                             // no leading "/"
  std::string method;
  std::string url;  // path + "?" + raw query
  headerMap headers;
  std::string body;
};

// One response message. Status and headers count in the first message only.
struct callResourceResponse {
  int status = 0;
  headerMap headers;
  std::string body;
};

class callResourceSender {
 public:
  virtual ~callResourceSender() = default;
  // Returns false when the peer is gone. A further message waits until the one before was
  // written, which the thread that receives calls cannot do: handlers that may run there send
  // several messages with sendPart.
  virtual bool send(const callResourceResponse& msg) = 0;
  // The same, taking the body over where it can.
  virtual bool send(callResourceResponse&& msg) {
    return send(static_cast<const callResourceResponse&>(msg));
  }
  // One message of an answer sent in parts: completes once the message before it has been
  // written, so at most one message waits in the sender. False when the peer is gone.
  virtual task<bool> sendPart(callResourceResponse&& msg) { co_return send(std::move(msg)); }
};

// Turns resource calls into requests for a handler and the handler's answer into messages.
class httpAdapter {
 public:
  explicit httpAdapter(handlerFunc handler) : handler_(std::move(handler)) {}

  // Runs the handler for one call with the call's context `ctx` (its cancellation), and sends
  // its answer: one message, or one per part when the handler flushes. Returns an error only
  // when sending failed. `req` and `sender` outlive the task.
  task<base::error> callResource(const context& ctx, const callResourceRequest& req,
                                 callResourceSender& sender) const;

 private:
  handlerFunc handler_;
};

// The raw query of a resource call's url ("search?q=a" -> "q=a"; "" when there is none).
std::string rawQueryOf(std::string_view url);

}  // namespace host
