/*
 * Counts each reported upstream call and observes its duration in seconds with the fraction kept,
 * so 1500 ms is recorded as 1.5.
 */
#include "plugin/upstream_metrics.h"

#include <string>

#include "host/metrics.h"

namespace plugin {

void recordUpstreamCall(std::string_view upstream, int status,
                        std::chrono::steady_clock::duration elapsed) {
  // Both families are looked up once, on the first call. C++ makes this initialization
  // thread-safe, and later calls reuse the references.
  static host::counterFamily& calls =
      host::metrics().counter("lumeno_upstream_requests_total",
                              "Requests to upstream servers, by outcome.", {"upstream", "outcome"});
  static host::histogramFamily& durations =
      host::metrics().histogram("lumeno_upstream_request_duration_seconds",
                                "Duration of requests to upstream servers.", {"upstream"});
  const std::string outcome = status == 0 ? std::string("error") : std::to_string(status);
  calls.with({std::string(upstream), outcome}).inc();
  durations.with({std::string(upstream)}).observe(std::chrono::duration<double>(elapsed).count());
}

}  // namespace plugin
