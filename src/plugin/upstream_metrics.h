// Upstream call counts and durations, shared by the clients of Grafana, the analytics server and
// InfluxDB. Recorded in host::metrics() as
//   lumeno_upstream_requests_total{upstream, outcome}
//   lumeno_upstream_request_duration_seconds{upstream}
// where outcome is the HTTP status code as text, or "error" when no answer arrived; and the GET
// that the analytics server and InfluxDB clients send, counted and timed that way.
// Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "host/async.h"
#include "host/context.h"
#include "host/http_client.h"
#include "plugin/resources.h"
#include "plugin/settings.h"

namespace plugin {

void recordUpstreamCall(std::string_view upstream, std::string_view outcome,
                        std::chrono::steady_clock::duration elapsed);

// The status code of an exchange's answer, also when reading its body failed afterwards; 0 when no
// answer arrived.
int answerStatus(const base::result<host::httpResponse>& resp);

// Records a call with the outcome `status` (0: no answer) that took `elapsed` (as the event loop
// measured it).
void recordUpstreamCall(std::string_view upstream, int status,
                        std::chrono::steady_clock::duration elapsed);

// What a GET to an upstream brought: the exchange as the event loop finished it, and its
// answerStatus (0: no answer).
struct upstreamAnswer {
  host::exchangeOutcome got;
  int status = 0;
};

// GETs `url` through `client`, with the caller's identity forwarded to `target` as the settings
// say, and records the call under `upstream`. `url` must outlive the call.
host::task<upstreamAnswer> getFromUpstream(host::httpClient& client, const host::context& ctx,
                                           const std::string& url, const devConfig& cfg,
                                           const requestAuth& auth, authTarget target,
                                           std::string_view upstream);

// Whole milliseconds of a duration, the fraction cut off.
inline long long wholeMS(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Whole milliseconds, the fraction cut off (the "ms" value of duration logs).
inline long long elapsedMS(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace plugin
