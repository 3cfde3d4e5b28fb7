// Upstream call counts and durations, shared by the clients of Grafana, the analytics server and
// InfluxDB. Recorded in host::metrics() as
//   lumeno_upstream_requests_total{upstream, outcome}
//   lumeno_upstream_request_duration_seconds{upstream}
// where outcome is the HTTP status code as text, or "error" when no answer arrived; and the GET
// that the analytics server and InfluxDB clients send, counted and timed that way.
// Thread-safe.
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

void recordUpstreamCall(std::string_view upstream, std::string_view outcome,
                        std::chrono::steady_clock::duration elapsed);

// The status code of an exchange's answer, also when reading its body failed afterwards; 0 when no
// answer arrived.
int answerStatus(const base::result<host::httpResponse>& resp);

// Records a call with the outcome `status` (0: no answer) that took `elapsed` (as the event loop
// measured it).
void recordUpstreamCall(std::string_view upstream, int status,
                        std::chrono::steady_clock::duration elapsed);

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

// GETs `url` (an address under `to`) with the caller's identity as the settings say, and records
// the call under the endpoint's name. A 200 answer, or "request failed: <cause>",
// "<shownAs> returned status <n>" or "failed to read response: <cause>".
// `elapsed`, when given, receives the request's duration as the event loop measured it.
host::task<base::result<host::httpResponse>> getFromUpstream(
    const upstreamEndpoint& to, const host::context& ctx, const std::string& url,
    const requestAuth& auth, std::chrono::steady_clock::duration* elapsed);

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
