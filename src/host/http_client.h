// Outbound HTTP on libcurl.
//
// One process-wide event loop thread drives a curl multi handle; every request of every client
// runs on it, so a fan-out of N requests from one incoming call costs N easy handles, not N
// threads. The routes `co_await client.fetch(ctx, req)`, which holds no thread while the request
// runs and reports the duration the loop measured; `startWithCallback` is the same without a
// coroutine. Nothing blocks on an exchange: a thread that must have the answer in line (a test)
// waits on the task that awaits it (`syncWait`, async.h). Every request is bound to a `context`:
// when the context is done the transfer is aborted within a few milliseconds and fails with the
// context's error.
//
// A client is made from `httpClientOptions` and is safe for concurrent use. Nothing is retried.
// Responses are read whole into memory, up to `maxResponseBytes`: reading stops there, the
// connection is dropped and the exchange fails with "response body larger than 32 MiB". Header
// names and values are checked before anything is sent, as Go's client does: a value holding a
// control character other than tab fails the request with
// `Get "...": net/http: invalid header field value for "X-Name"`.
//
// The answer reported is the one Go's client stops at: a 1xx other than 101 is skipped, and a
// 301, 302, 303, 307 or 308 is followed when its first Location is not empty; any other answer
// (a redirect without a Location, a 101 nobody asked for) is the response, with its status. A 101
// or a 3xx that is not followed ends with its header section, its body unread. A redirect to a
// scheme other than http and https fails with `Get "file:///etc/passwd": unsupported protocol
// scheme "file"`, naming the redirect's target as Go does.
//
//   auto client = host::httpClient::create({.timeout = 10s, .tlsSkipVerify = cfg.TLSSkipVerify});
//   host::outboundRequest req{.url = base + "/api/search?type=dash-db"};
//   host::exchangeOutcome got = co_await (*client)->fetch(ctx, std::move(req));
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http.h"

namespace host {

struct httpClientOptions {
  // Overall limit per request: connect, redirects and the whole body. 0 = none.
  std::chrono::milliseconds timeout{0};
  // Limit on connecting only. 0 = libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // TCP keep-alive idle period. 0 = off.
  std::chrono::seconds keepAlive{0};
  bool tlsSkipVerify = false;
  // When set, headers of this incoming call are added to each outgoing request for every name
  // whose first outgoing value is absent or empty (all incoming values of that name), except
  // hop-by-hop and framing headers (Host, Connection, Content-Length, Transfer-Encoding,
  // Keep-Alive, TE, Trailer, Upgrade, Proxy-*). Shared, unchanged, by every client made for one
  // incoming call.
  std::shared_ptr<const headerMap> forwardHeaders;
  // Largest response body read; a longer one fails the exchange. 0 = the default.
  std::size_t maxResponseBytes = 0;
  // Only a 200 answer's body is read: any other status ends the exchange once its header section
  // is in, with an empty body, and its connection is closed rather than drained.
  bool only200Bodies = false;
};

// The response cap of a client whose options leave it at 0.
inline constexpr std::size_t defaultMaxResponseBytes = std::size_t{32} << 20;

struct basicAuth {
  std::string user;
  std::string password;
};

struct outboundRequest {
  std::string method = "GET";
  std::string url;
  headerMap headers;  // sent in map order; no header of the client's own is added
  std::string body;
  std::optional<basicAuth> auth;
};

struct httpResponse {
  int status = 0;
  headerMap headers;  // canonical keys
  std::string body;
  // When the client's overall limit for this exchange runs out, counted from its start (max()
  // without a limit). Decoding the body is meant to end by then too.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// The error of a response body cut off at the client's cap.
class responseTooLargeError final : public base::errorNode {
 public:
  explicit responseTooLargeError(std::size_t l) : limit(l) {}
  std::string text() const override;
  std::size_t limit;
};

// The error of a failed exchange. `gotHeaders` tells a failure while reading the body (the
// status line had arrived) from a failure to get an answer at all. Its text is Go-like:
//   Get "http://127.0.0.1:3000/api/search?type=dash-db": dial tcp 127.0.0.1:3000: connect:
//   connection refused Get "...": context canceled Get "...": context deadline exceeded
//   (Client.Timeout exceeded while awaiting headers)
// (user-info is never part of the text).
class httpTransportError final : public base::errorNode {
 public:
  httpTransportError(std::string text, bool headersArrived, int statusCode, base::error cause)
      : gotHeaders(headersArrived),
        status(statusCode),
        text_(std::move(text)),
        cause_(std::move(cause)) {}
  std::string text() const override { return text_; }
  const base::errorNode* unwrap() const override { return cause_.node().get(); }

  bool gotHeaders;
  int status;  // the status line's code when gotHeaders, else 0

 private:
  std::string text_;
  base::error cause_;
};

class httpClient {
 public:
  virtual ~httpClient() = default;

  // Fails only when the options cannot be honoured ("failed to set up TLS: ..." and the like).
  static base::result<std::shared_ptr<httpClient>> create(httpClientOptions options);

  // Starts the exchange; `done` runs once on the event loop thread when it ends (on the calling
  // thread only once the loop has stopped at process exit). `done` must not block.
  virtual void startWithCallback(const context& ctx, const outboundRequest& req,
                                 std::function<void(base::result<httpResponse>)> done) = 0;

  // The exchange as an awaitable: `co_await client.fetch(ctx, req)` starts it, frees the
  // thread while it runs, and resumes the coroutine on the worker pool once it has ended.
  class fetchAwaiter;
  fetchAwaiter fetch(const context& ctx, outboundRequest req);
};

// What an awaited exchange gives: its outcome, and its duration as the event loop saw it, from
// the start to the moment the answer (or the failure) was complete.
struct exchangeOutcome {
  base::result<httpResponse> response;
  std::chrono::steady_clock::duration elapsed{};
};

class httpClient::fetchAwaiter {
 public:
  fetchAwaiter(httpClient& client, const context& ctx, outboundRequest req)
      : client_(client), ctx_(ctx), req_(std::move(req)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    const auto start = std::chrono::steady_clock::now();
    // The callback runs on the event loop thread, which must not run the coroutine: it stamps
    // the end and hands the coroutine to the pool. Nothing here is touched after the start.
    client_.startWithCallback(ctx_, req_, [this, h, start](base::result<httpResponse> r) {
      outcome_.emplace(exchangeOutcome{std::move(r), std::chrono::steady_clock::now() - start});
      workerPool::cpu().post([h] { h.resume(); });
    });
  }
  exchangeOutcome await_resume() { return std::move(*outcome_); }

 private:
  httpClient& client_;
  context ctx_;
  outboundRequest req_;
  std::optional<exchangeOutcome> outcome_;
};

inline httpClient::fetchAwaiter httpClient::fetch(const context& ctx, outboundRequest req) {
  return fetchAwaiter(*this, ctx, std::move(req));
}

}  // namespace host
