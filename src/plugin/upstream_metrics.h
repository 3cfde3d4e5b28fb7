// Upstream call counts and durations, shared by the clients of Grafana, the analytics server and
// InfluxDB (through upstream_endpoint.h). Recorded in host::metrics() as
//   lumeno_upstream_requests_total{upstream, outcome}
//   lumeno_upstream_request_duration_seconds{upstream}
// where outcome is the HTTP status code as text, or "error" when no answer arrived. Also the
// whole milliseconds that duration logs show. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

namespace plugin {

// Records a call with the outcome `status` (0: no answer) that took `elapsed` (as the event loop
// measured it).
void recordUpstreamCall(std::string_view upstream, int status,
                        std::chrono::steady_clock::duration elapsed);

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
