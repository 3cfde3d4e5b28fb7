// The one GET the plugin sends to its upstreams (Grafana, the analytics server, InfluxDB).
//
// An `upstreamEndpoint` names an upstream and says which identity a request to it carries.
// `exchangeWithUpstream` sends one GET and records it in the upstream metrics (upstream_metrics.h)
// whatever the outcome; `upstreamFailure` reads the exchange as the analytics server's and
// InfluxDB's clients and the diagnostics route do; `getFromUpstream` is the two in one. The
// Grafana client reads its exchanges its own way (grafana_client.h), since its errors carry the
// status to the routes.
//
// An endpoint is read only once made; every function here is thread-safe.
//
//   upstreamEndpoint to{.baseURL = base, .http = client, .config = cfg, .name = "lumeno",
//                       .shownAs = "Lumeno API"};
//   base::result<host::httpResponse> resp = co_await getFromUpstream(to, ctx, url, auth, nullptr);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/settings.h"

namespace plugin {

// An upstream the plugin GETs from: its base address, the HTTP client that reaches it, the
// settings that say which identity a request carries to it (`target`), its name in the metrics
// ("lumeno") and in error texts ("Lumeno API"), and the messages of the failures it logs at Error
// (none when empty).
struct upstreamEndpoint {
  std::string baseURL;
  std::shared_ptr<host::httpClient> http;
  devConfig config;
  authTarget target = authTarget::lumeno;
  std::string_view name;
  std::string_view shownAs;
  std::string_view statusLog;       // an answer that is not a 200, with its URL and status
  std::string_view readFailureLog;  // a body that could not be read, with the cause
};

// One GET as it went: the status of its answer (0 when none arrived), its duration as the event
// loop measured it, and the answer, or why there is none (a body that could not be read after
// the headers came keeps their status in `status`).
struct upstreamExchange {
  int status = 0;
  std::chrono::steady_clock::duration elapsed{};
  base::result<host::httpResponse> response;
};

// GETs `url` (an address under `to` that parses) with the caller's identity as the settings say,
// and records the call under the endpoint's name: the status as the outcome, "error" when no
// answer arrived.
host::task<upstreamExchange> exchangeWithUpstream(const upstreamEndpoint& to,
                                                  const host::context& ctx, const std::string& url,
                                                  const requestAuth& auth);

// Why `got` is no readable 200 answer, or no error when it is one: "request failed: <cause>",
// "<shownAs> returned status <n>" (logged as `statusLog` with the URL) or
// "failed to read response: <cause>" (logged as `readFailureLog`).
base::error upstreamFailure(const upstreamEndpoint& to, const std::string& url,
                            const upstreamExchange& got);

// `exchangeWithUpstream`, then `upstreamFailure`: a 200 answer or the failure.
// `elapsed`, when given, receives the request's duration as the event loop measured it.
host::task<base::result<host::httpResponse>> getFromUpstream(
    const upstreamEndpoint& to, const host::context& ctx, const std::string& url,
    const requestAuth& auth, std::chrono::steady_clock::duration* elapsed);

}  // namespace plugin
